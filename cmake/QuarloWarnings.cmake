# Flags every target of the project gets.
add_compile_options(-Wall -Wextra)
# `clear <module>` in Octave must really unload a module: a GNU-unique symbol (g++ makes them for
# some inline variables of the standard library) in the module or in a library it binds to keeps
# the module, and its state, mapped for the life of the process.
add_compile_options($<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>)
if(QUARLO_WERROR)
  add_compile_options(-Werror)
endif()

if((QUARLO_SANITIZE AND QUARLO_TSAN) OR (QUARLO_FUZZ AND (QUARLO_SANITIZE OR QUARLO_TSAN)))
  message(FATAL_ERROR "QUARLO_SANITIZE, QUARLO_TSAN and QUARLO_FUZZ exclude each other")
endif()
if(QUARLO_SANITIZE)
  set(QUARLO_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer
                             -fno-sanitize-recover=undefined)
elseif(QUARLO_TSAN)
  set(QUARLO_SANITIZER_FLAGS -fsanitize=thread)
endif()
if(QUARLO_SANITIZER_FLAGS)
  add_compile_options(${QUARLO_SANITIZER_FLAGS})
  add_link_options(${QUARLO_SANITIZER_FLAGS})
endif()

# The fuzz tree (clang): every library under test carries libFuzzer's coverage counters and the
# sanitizers, so the fuzzer is guided by the code it tests, not only by its harness. The fuzz
# targets add libFuzzer itself at their link (fuzz/CMakeLists.txt).
if(QUARLO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QUARLO_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined -O1)
  add_link_options(-fsanitize=address,undefined)
endif()
