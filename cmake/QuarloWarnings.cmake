# Flags every target of the project gets.
add_compile_options(-Wall -Wextra)
if(QUARLO_WERROR)
  add_compile_options(-Werror)
endif()

if(QUARLO_SANITIZE AND QUARLO_TSAN)
  message(FATAL_ERROR "QUARLO_SANITIZE and QUARLO_TSAN cannot be combined")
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
