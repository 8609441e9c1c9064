# libFuzzer targets of the ShadowsocksR layers: the protocols' server-chunk and datagram decoders and
# the obfs response readers. They compile their sources themselves.
set(ssr_dir ${CMAKE_CURRENT_LIST_DIR})
set(ssr_crypto aes.cpp chacha.cpp digest.cpp keystream.cpp library_aead.cpp nonce_counter.cpp poly1305.cpp)
list(TRANSFORM ssr_crypto PREPEND ${CMAKE_SOURCE_DIR}/lib/crypto/)
set(ssr_common error.cpp buf/allocator.cpp buf/buffer.cpp net/conn.cpp net/addr.cpp netip.cpp quote.cpp)
list(TRANSFORM ssr_common PREPEND ${CMAKE_SOURCE_DIR}/common/)
set(ssr_ss core/cipher.cpp shadowaead/cipher.cpp shadowaead/codec.cpp shadowaead/named.cpp shadowaead/packet.cpp
    shadowaead/stream.cpp shadowstream/cipher.cpp shadowstream/codec.cpp shadowstream/packet.cpp
    shadowstream/stream.cpp)
list(TRANSFORM ssr_ss PREPEND ${CMAKE_SOURCE_DIR}/transport/shadowsocks/)
set(ssr_sources tools/tools.cpp obfs/codec.cpp protocol/protocol.cpp protocol/auth_sha1_v4.cpp
    protocol/auth_aes128.cpp protocol/auth_chain.cpp)
list(TRANSFORM ssr_sources PREPEND ${ssr_dir}/)
# The classic cipher registry holds the password derivation these layers key with, and brings the
# lib/crypto AEAD registry with it.
file(GLOB ssr_all_crypto ${CMAKE_SOURCE_DIR}/lib/crypto/*.cpp)
list(FILTER ssr_all_crypto EXCLUDE REGEX "_(test|fuzz|bench)\\.cpp$")
set(ssr_crypto ${ssr_all_crypto})
list(APPEND ssr_sources ${ssr_crypto} ${ssr_common} ${ssr_ss} ${CMAKE_SOURCE_DIR}/transport/socks5/stream.cpp
     ${CMAKE_SOURCE_DIR}/transport/socks5/addr.cpp ${CMAKE_SOURCE_DIR}/common/net/bufio.cpp
     ${CMAKE_SOURCE_DIR}/log/log.cpp
     ${CMAKE_SOURCE_DIR}/log/format.cpp ${CMAKE_SOURCE_DIR}/log/quote.cpp)
foreach(pair "protocol;decoder" "obfs;reader")
  list(GET pair 0 dir)
  list(GET pair 1 name)
  korvex_fuzz_target(transport_ssr_${dir}_${name}_fuzz SOURCES ${ssr_dir}/${dir}/${name}_fuzz.cpp ${ssr_sources}
                     LIBS Boost::headers nlohmann_json::nlohmann_json OpenSSL::Crypto PkgConfig::SODIUM
                          PkgConfig::ARGON2)
endforeach()
