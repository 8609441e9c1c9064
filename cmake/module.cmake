# korvex_module(<dir> [DEPS <targets>...])
#
# Builds the static library of one top-level module directory from every .cpp below it, except
# tests (*_test.cpp), fuzz targets (*_fuzz.cpp) and benchmarks (*_bench.cpp). The tests below it form
# one GoogleTest binary, <dir>_test, linked with the shared test kit (test/kit/). The library is named
# korvex_<dir>.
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
    target_precompile_headers(${lib} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch.h)
  else()
    add_library(${lib} INTERFACE)
    target_link_libraries(${lib} INTERFACE korvex_options ${ARG_DEPS})
  endif()

  if(tests)
    add_executable(${dir}_test ${tests})
    # Every module's tests link the shared test kit (test/kit/).
    target_link_libraries(${dir}_test PRIVATE ${lib} ${ARG_TEST_DEPS} korvex_testkit GTest::gmock
                                               GTest::gtest_main)
    target_precompile_headers(${dir}_test PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch.h)
    gtest_discover_tests(${dir}_test
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      PROPERTIES ENVIRONMENT "KORVEX_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
