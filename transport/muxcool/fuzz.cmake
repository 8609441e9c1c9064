# libFuzzer targets of the multiplexing and compression codecs: the Mux.Cool and smux frame readers and
# the Snappy framing reader.
set(mux_fuzz_common ${CMAKE_SOURCE_DIR}/common/error.cpp ${CMAKE_SOURCE_DIR}/common/netip.cpp
    ${CMAKE_SOURCE_DIR}/common/net/addr.cpp ${CMAKE_SOURCE_DIR}/common/quote.cpp ${CMAKE_SOURCE_DIR}/log/quote.cpp)
korvex_fuzz_target(transport_muxcool_codec_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/codec_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/codec.cpp ${mux_fuzz_common})
korvex_fuzz_target(transport_smux_frame_fuzz
  SOURCES ${CMAKE_SOURCE_DIR}/transport/smux/frame_fuzz.cpp ${CMAKE_SOURCE_DIR}/transport/smux/frame.cpp
          ${mux_fuzz_common})
korvex_fuzz_target(transport_snappy_framing_fuzz
  SOURCES ${CMAKE_SOURCE_DIR}/transport/snappy/framing_fuzz.cpp ${CMAKE_SOURCE_DIR}/transport/snappy/framing.cpp
          ${CMAKE_SOURCE_DIR}/transport/snappy/crc32c.cpp ${mux_fuzz_common}
  LIBS Snappy::snappy)
