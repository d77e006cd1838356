# Fuzz targets: fuzz/<name>.cpp, each a libFuzzer entry point (LLVMFuzzerTestOneInput), with its
# seed corpus in fuzz/corpus/<name>/ and the inputs that once failed in fuzz/regressions/<name>/.
#
# The ordinary build links every target to a small replay main (g++) and the unit tests replay
# both folders. BC_FUZZ=ON (a build directory of its own, configured with clang 19: scripts/fuzz.sh)
# builds them as libFuzzer programs with ASan and UBSan, the parsers instrumented for coverage
# (fuzz/targets.cmake); only the `fuzz_targets` target is built there.
option(BC_FUZZ "Build the fuzz targets with libFuzzer (clang 19, its own build directory)" OFF)
if(BC_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "BC_FUZZ needs clang (clang-19): configure with -DCMAKE_CXX_COMPILER=clang++-19")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # Asio 1.22 recognises coroutines by g++'s macro only.
  add_compile_definitions(ASIO_HAS_CO_AWAIT ASIO_HAS_STD_COROUTINE)
endif()
# bc_core is defined after this file is read.
cmake_language(DEFER CALL include ${CMAKE_SOURCE_DIR}/fuzz/targets.cmake)
