# libFuzzer target of the chunked request-body decoder.
korvex_fuzz_target(component_http_chunked_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/chunked_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/chunked.cpp
          ${CMAKE_SOURCE_DIR}/common/error.cpp)
