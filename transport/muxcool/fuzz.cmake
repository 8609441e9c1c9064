# libFuzzer targets of the multiplexing and compression codecs: the Mux.Cool and smux frame readers and
# the Snappy framing reader (CC=clang-16 CXX=clang++-16 cmake -DKORVEX_FUZZ=ON ...). They compile
# their sources themselves.
set(mux_fuzz_common ${CMAKE_SOURCE_DIR}/common/error.cpp ${CMAKE_SOURCE_DIR}/common/netip.cpp
    ${CMAKE_SOURCE_DIR}/common/net/addr.cpp ${CMAKE_SOURCE_DIR}/common/quote.cpp ${CMAKE_SOURCE_DIR}/log/quote.cpp)
add_executable(transport_muxcool_codec_fuzz ${CMAKE_CURRENT_LIST_DIR}/codec_fuzz.cpp
               ${CMAKE_CURRENT_LIST_DIR}/codec.cpp ${mux_fuzz_common})
add_executable(transport_smux_frame_fuzz ${CMAKE_SOURCE_DIR}/transport/smux/frame_fuzz.cpp
               ${CMAKE_SOURCE_DIR}/transport/smux/frame.cpp ${mux_fuzz_common})
add_executable(transport_snappy_framing_fuzz ${CMAKE_SOURCE_DIR}/transport/snappy/framing_fuzz.cpp
               ${CMAKE_SOURCE_DIR}/transport/snappy/framing.cpp ${CMAKE_SOURCE_DIR}/transport/snappy/crc32c.cpp
               ${mux_fuzz_common})
target_link_libraries(transport_snappy_framing_fuzz PRIVATE Snappy::snappy)
foreach(target transport_muxcool_codec_fuzz transport_smux_frame_fuzz transport_snappy_framing_fuzz)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE fmt::fmt)
  # libstdc++ 12 offers <expected> only to compilers announcing C++20 concepts in full.
  target_compile_options(${target} PRIVATE -U__cpp_concepts -D__cpp_concepts=202002L
                         -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
endforeach()
