# Installs the build into PREFIX, builds examples/c/acquire.c against the installed header and
# library through pkg-config (as a user would, with CC and the build's sanitizer FLAGS), and runs
# it against the simulated bus.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX}
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
set(ENV{PKG_CONFIG_PATH} ${PREFIX}/${LIBDIR}/pkgconfig)
execute_process(COMMAND pkg-config --cflags --libs quarloc OUTPUT_VARIABLE flags
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
separate_arguments(flags UNIX_COMMAND "${flags}")
separate_arguments(extra UNIX_COMMAND "${FLAGS}")
execute_process(COMMAND ${CC} ${extra} ${SOURCE} ${flags} -o ${PREFIX}/acquire
                COMMAND_ERROR_IS_FATAL ANY)
set(ENV{LD_LIBRARY_PATH} ${PREFIX}/${LIBDIR})
set(CMD ${PREFIX}/acquire ${FIRMWARE})
include(${CMAKE_CURRENT_LIST_DIR}/run_example.cmake)
