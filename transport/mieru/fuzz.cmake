# libFuzzer targets of the mieru transport: the segment reader over sealed segments, the UDP
# datagram opener and the traffic-pattern decoder. Pure byte code.
set(mieru_dir ${CMAKE_CURRENT_LIST_DIR})
set(mieru_fuzz_crypto aes.cpp chacha.cpp digest.cpp keystream.cpp library_aead.cpp nonce_counter.cpp poly1305.cpp
    sha256.cpp)
list(TRANSFORM mieru_fuzz_crypto PREPEND ${CMAKE_SOURCE_DIR}/lib/crypto/)
korvex_fuzz_target(transport_mieru_segment_fuzz SOURCES ${mieru_dir}/segment_fuzz.cpp ${mieru_dir}/protocol.cpp
                   ${mieru_fuzz_crypto} ${CMAKE_SOURCE_DIR}/common/error.cpp
                   LIBS OpenSSL::Crypto PkgConfig::SODIUM)
korvex_fuzz_target(transport_mieru_datagram_fuzz SOURCES ${mieru_dir}/datagram_fuzz.cpp ${mieru_dir}/protocol.cpp
                   ${mieru_fuzz_crypto} ${CMAKE_SOURCE_DIR}/common/error.cpp
                   LIBS OpenSSL::Crypto PkgConfig::SODIUM)
korvex_fuzz_target(transport_mieru_pattern_fuzz SOURCES ${mieru_dir}/pattern_fuzz.cpp ${mieru_dir}/pattern.cpp
                   ${CMAKE_SOURCE_DIR}/common/error.cpp)
