# korvex_module(<dir> [DEPS <targets>...])
#
# Builds the static library of one top-level module directory from every .cpp below it, except
# tests (*_test.cpp), fuzz targets (*_fuzz.cpp) and benchmarks (*_bench.cpp). The tests below it form
# one GoogleTest binary, <dir>_test, linked with the shared test kit (test/kit/). The library is named
# korvex_<dir>.
# One precompiled header serves every target: each target building its own would cost a quarter of a
# gigabyte of disk and half a minute of processor time per target and build type. It is made with the
# flags every target shares (korvex_options and the libraries cmake/pch.h includes); a target whose
# flags differ would have it refused by the compiler (-Winvalid-pch says so) and compile without it.
add_library(korvex_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
target_link_libraries(korvex_pch PUBLIC korvex_options Boost::headers fmt::fmt nlohmann_json::nlohmann_json)
target_precompile_headers(korvex_pch PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch.h)

function(korvex_use_pch target)
  target_precompile_headers(${target} REUSE_FROM korvex_pch)
endfunction()

function(korvex_module dir)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(sources ${all_sources})
  list(FILTER sources EXCLUDE REGEX "_(test|fuzz|bench)\\.cpp$")
  set(tests ${all_sources})
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")

  set(lib korvex_${dir})
  if(sources)
    add_library(${lib} STATIC ${sources})
    target_link_libraries(${lib} PUBLIC korvex_options ${ARG_DEPS})
    korvex_use_pch(${lib})
  else()
    add_library(${lib} INTERFACE)
    target_link_libraries(${lib} INTERFACE korvex_options ${ARG_DEPS})
  endif()

  if(tests)
    add_executable(${dir}_test ${tests})
    # Every module's tests link the shared test kit (test/kit/).
    target_link_libraries(${dir}_test PRIVATE ${lib} ${ARG_TEST_DEPS} korvex_testkit GTest::gmock
                                               korvex_testkit_main)
    korvex_use_pch(${dir}_test)
    gtest_discover_tests(${dir}_test
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      PROPERTIES ENVIRONMENT "KORVEX_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# korvex_fuzz_target(<name> SOURCES <files>... [LIBS <targets>...])
#
# A libFuzzer target (configured with CC=clang-16 CXX=clang++-16 -DKORVEX_FUZZ=ON). It compiles its few
# sources itself, so nothing else of the tree needs to build with clang; fmt and threads are always
# linked, anything else the sources need goes in LIBS.
function(korvex_fuzz_target name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "KORVEX_FUZZ needs clang 16 or later")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE fmt::fmt Threads::Threads ${ARG_LIBS})
  # libstdc++ 12 offers <expected> only to compilers announcing C++20 concepts in full.
  target_compile_options(${name} PRIVATE -U__cpp_concepts -D__cpp_concepts=202002L
                         -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
endfunction()
