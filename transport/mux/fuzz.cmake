# libFuzzer target of the multiplex wrapper's preface and stream request readers.
korvex_fuzz_target(transport_mux_codec_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/codec_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/codec.cpp
          ${CMAKE_SOURCE_DIR}/transport/socks5/addr.cpp ${CMAKE_SOURCE_DIR}/common/error.cpp
          ${CMAKE_SOURCE_DIR}/common/netip.cpp ${CMAKE_SOURCE_DIR}/common/net/addr.cpp
          ${CMAKE_SOURCE_DIR}/common/quote.cpp ${CMAKE_SOURCE_DIR}/log/quote.cpp)
