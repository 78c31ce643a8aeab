# The Python that runs the package's tests and the Python example: one with numpy and pytest
# (Debian's python3 with python3-numpy and python3-pytest from scripts/setup-deps), which need not
# be the first python3 on PATH.
if(NOT QUARLO_PYTHON_NUMPY)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  foreach(_py ${Python3_EXECUTABLE} /usr/bin/python3)
    execute_process(COMMAND ${_py} -c "import numpy, pytest, venv; import sys; print(sys.executable)"
                    RESULT_VARIABLE _rc OUTPUT_VARIABLE _exe ERROR_QUIET
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(_rc EQUAL 0)
      set(QUARLO_PYTHON_NUMPY ${_exe} CACHE FILEPATH "python3 with numpy and pytest")
      break()
    endif()
  endforeach()
  if(NOT QUARLO_PYTHON_NUMPY)
    message(FATAL_ERROR "no python3 with numpy, pytest and venv: run scripts/setup-deps")
  endif()
endif()

# The environment of a Python process that loads the C API library of a sanitizer build: the
# sanitizer runtime preloaded (the interpreter lacks it), leak checks off for the interpreter's
# own allocations.
set(QUARLO_PYTHON_ENV "QUARLO_LIB=$<TARGET_FILE:quarloc32bc>" "PYTHONDONTWRITEBYTECODE=1")
if(QUARLO_OCTAVE_PRELOAD)
  list(APPEND QUARLO_PYTHON_ENV "LD_PRELOAD=${QUARLO_OCTAVE_PRELOAD}"
       "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"
       "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
endif()
