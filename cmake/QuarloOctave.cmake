# Octave modules (.mex) are built with the flags Octave itself reports (mkoctfile -p).
find_program(MKOCTFILE mkoctfile REQUIRED)
find_program(OCTAVE_CLI octave-cli REQUIRED)

function(_quarlo_mkoctfile_var var out)
  execute_process(COMMAND ${MKOCTFILE} -p ${var} OUTPUT_VARIABLE value
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(value UNIX_COMMAND "${value}")
  set(${out} ${value} PARENT_SCOPE)
endfunction()

_quarlo_mkoctfile_var(INCFLAGS _oct_inc)
_quarlo_mkoctfile_var(OCTAVE_LIBS _oct_libs)
_quarlo_mkoctfile_var(OCTLIBDIR _oct_libdir)
set(_oct_include_dirs)
foreach(flag IN LISTS _oct_inc)
  string(REGEX REPLACE "^-I" "" dir "${flag}")
  list(APPEND _oct_include_dirs "${dir}")
endforeach()
set(QUARLO_OCTAVE_INCLUDE_DIRS ${_oct_include_dirs} CACHE INTERNAL "")
set(QUARLO_OCTAVE_LIBS -L${_oct_libdir} ${_oct_libs} CACHE INTERNAL "")

# quarlo_add_mex(<name> SOURCES ... [LIBS ...]) -> build/mex/<name>.mex
function(quarlo_add_mex name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name}_mex MODULE ${ARG_SOURCES})
  set_target_properties(${name}_mex PROPERTIES
    OUTPUT_NAME ${name} PREFIX "" SUFFIX ".mex"
    LIBRARY_OUTPUT_DIRECTORY ${QUARLO_MEX_DIR}
    CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden)
  target_include_directories(${name}_mex SYSTEM PRIVATE ${QUARLO_OCTAVE_INCLUDE_DIRS})
  target_compile_definitions(${name}_mex PRIVATE MEX_DEBUG=0)
  target_link_libraries(${name}_mex PRIVATE ${ARG_LIBS} ${QUARLO_OCTAVE_LIBS})
  target_link_options(${name}_mex PRIVATE -Wl,-Bsymbolic)
endfunction()

# The runner every Octave script goes through (tests and the demo): it puts build/mex on the
# path and, in a sanitizer build, preloads the sanitizer runtime that octave-cli itself lacks.
set(QUARLO_OCTAVE_PRELOAD "")
if(QUARLO_SANITIZE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                  OUTPUT_VARIABLE _asan OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libubsan.so
                  OUTPUT_VARIABLE _ubsan OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(QUARLO_OCTAVE_PRELOAD "${_asan}:${_ubsan}")
endif()
configure_file(${CMAKE_SOURCE_DIR}/scripts/octave-run.in ${CMAKE_BINARY_DIR}/octave-run @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE)
