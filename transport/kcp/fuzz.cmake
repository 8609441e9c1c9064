# libFuzzer target of the KCP segment reader, the session's input path and the FEC reader.
korvex_fuzz_target(transport_kcp_segment_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/segment_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/segment.cpp
          ${CMAKE_CURRENT_LIST_DIR}/session.cpp ${CMAKE_CURRENT_LIST_DIR}/fec.cpp
          ${CMAKE_CURRENT_LIST_DIR}/reed_solomon.cpp ${CMAKE_SOURCE_DIR}/common/error.cpp)
