# Installs the build into PREFIX (or, with INSTALLED=ON, takes the tree already installed there),
# builds examples/c/acquire.c (SOURCE) against the installed header and library through
# pkg-config (as a user would, with CC and the build's sanitizer FLAGS), and runs it against the
# simulated bus with the firmware image FIRMWARE.
if(NOT INSTALLED)
  file(REMOVE_RECURSE ${PREFIX})
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX}
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
endif()
set(ENV{PKG_CONFIG_PATH} ${PREFIX}/${LIBDIR}/pkgconfig)
execute_process(COMMAND pkg-config --cflags --libs quarloc OUTPUT_VARIABLE flags
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
separate_arguments(flags UNIX_COMMAND "${flags}")
separate_arguments(extra UNIX_COMMAND "${FLAGS}")
file(MAKE_DIRECTORY ${OUT})
execute_process(COMMAND ${CC} ${extra} ${SOURCE} ${flags} -o ${OUT}/acquire
                COMMAND_ERROR_IS_FATAL ANY)
set(ENV{LD_LIBRARY_PATH} ${PREFIX}/${LIBDIR})
set(CMD ${OUT}/acquire ${FIRMWARE})
include(${CMAKE_CURRENT_LIST_DIR}/run_example.cmake)
