# Fuzz targets shared by the shell and the sandbox.
#
#   vantory_fuzzer(<name> SOURCES <files...> [LIBS <targets...>] [INCLUDES <dirs...>])
#
# The source defines LLVMFuzzerTestOneInput (and, if it needs one, LLVMFuzzerInitialize).
# - With -DVANTORY_FUZZ=ON and clang (build-fuzz/, see scripts/fuzz): the libFuzzer executable
#   fuzz_<name>, built with -fsanitize=fuzzer,address,undefined; every other target of that build
#   gets the coverage instrumentation and the sanitizers too, so the fuzzer sees into the code it
#   calls. The aggregate target `fuzzers` builds them all.
# - Otherwise (the normal build): fuzz_replay_<name>, the same source with fuzz/replay_main.cpp,
#   and the CTest test fuzz.replay.<name>, which runs every file of fuzz/corpus/<name>/ once, so
#   that an input that once crashed stays in the corpus and stays fixed.
option(VANTORY_FUZZ "Build the libFuzzer targets (needs clang) instead of the corpus replays" OFF)

set(VANTORY_FUZZ_DIR ${CMAKE_SOURCE_DIR}/fuzz)

if(VANTORY_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VANTORY_FUZZ=ON needs clang (scripts/fuzz configures clang-14)")
  endif()
  # UB is a crash here, not a line on stderr: libFuzzer then keeps the input.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(fuzzers)
endif()

function(vantory_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  if(NOT F_SOURCES)
    message(FATAL_ERROR "vantory_fuzzer(${name}) needs SOURCES")
  endif()
  if(VANTORY_FUZZ)
    set(target fuzz_${name})
    add_executable(${target} ${F_SOURCES})
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzzers ${target})
  else()
    set(target fuzz_replay_${name})
    add_executable(${target} ${F_SOURCES} ${VANTORY_FUZZ_DIR}/replay_main.cpp)
    set(corpus ${VANTORY_FUZZ_DIR}/corpus/${name})
    if(NOT IS_DIRECTORY ${corpus})
      message(FATAL_ERROR "vantory_fuzzer(${name}): no seed corpus at ${corpus}")
    endif()
    add_test(NAME fuzz.replay.${name} COMMAND ${target} ${corpus})
    set_tests_properties(fuzz.replay.${name} PROPERTIES TIMEOUT 120)
  endif()
  target_link_libraries(${target} PRIVATE ${F_LIBS})
  if(F_INCLUDES)
    target_include_directories(${target} PRIVATE ${F_INCLUDES})
  endif()
endfunction()
