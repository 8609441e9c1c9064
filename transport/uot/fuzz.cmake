# libFuzzer target of the UDP-over-TCP request and packet-header decoders.
add_executable(transport_uot_codec_fuzz ${CMAKE_CURRENT_LIST_DIR}/codec_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/codec.cpp
               ${CMAKE_SOURCE_DIR}/common/error.cpp ${CMAKE_SOURCE_DIR}/common/netip.cpp
               ${CMAKE_SOURCE_DIR}/common/net/addr.cpp ${CMAKE_SOURCE_DIR}/common/quote.cpp
               ${CMAKE_SOURCE_DIR}/log/quote.cpp)
target_include_directories(transport_uot_codec_fuzz PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(transport_uot_codec_fuzz PRIVATE fmt::fmt)
target_compile_options(transport_uot_codec_fuzz PRIVATE -U__cpp_concepts -D__cpp_concepts=202002L
                       -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer)
target_link_options(transport_uot_codec_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
