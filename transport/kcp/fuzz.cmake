# libFuzzer target of the KCP segment reader and the session's input path.
korvex_fuzz_target(transport_kcp_segment_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/segment_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/segment.cpp
          ${CMAKE_CURRENT_LIST_DIR}/session.cpp ${CMAKE_SOURCE_DIR}/common/error.cpp)
