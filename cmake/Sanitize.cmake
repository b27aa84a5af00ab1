# -DVANTORY_SANITIZE=ON (build dir build-asan/): every target of the build with AddressSanitizer
# and UndefinedBehaviorSanitizer, so that the C++ suites run against a program that stops at the
# first use of freed memory, overflow or undefined behaviour. Not combined with VANTORY_FUZZ,
# which brings its own.
option(VANTORY_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(VANTORY_SANITIZE)
  if(VANTORY_FUZZ)
    message(FATAL_ERROR "VANTORY_SANITIZE and VANTORY_FUZZ are separate builds")
  endif()
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
