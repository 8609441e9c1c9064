# libFuzzer target of the UDP-over-TCP request and packet-header decoders.
korvex_fuzz_target(transport_uot_codec_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/codec_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/codec.cpp
          ${CMAKE_SOURCE_DIR}/common/error.cpp ${CMAKE_SOURCE_DIR}/common/netip.cpp
          ${CMAKE_SOURCE_DIR}/common/net/addr.cpp ${CMAKE_SOURCE_DIR}/common/quote.cpp
          ${CMAKE_SOURCE_DIR}/log/quote.cpp)
