# libFuzzer targets of the VLESS encryption layer: the record reader and the server's handshake.
set(vlessenc_dir ${CMAKE_CURRENT_LIST_DIR})
set(vlessenc_crypto aes.cpp blake3.cpp ecdh.cpp library_aead.cpp mlkem.cpp secret.cpp)
list(TRANSFORM vlessenc_crypto PREPEND ${CMAKE_SOURCE_DIR}/lib/crypto/)
set(vlessenc_common error.cpp buf/allocator.cpp buf/buffer.cpp net/conn.cpp net/addr.cpp netip.cpp quote.cpp
    convert/base64.cpp)
list(TRANSFORM vlessenc_common PREPEND ${CMAKE_SOURCE_DIR}/common/)
set(vlessenc_sources cipher.cpp record_reader.cpp padding.cpp instance.cpp hello.cpp handshake.cpp common_conn.cpp
    xor_conn.cpp)
list(TRANSFORM vlessenc_sources PREPEND ${vlessenc_dir}/)
list(APPEND vlessenc_sources ${vlessenc_crypto} ${vlessenc_common} ${CMAKE_SOURCE_DIR}/component/tls/base64.cpp
     ${CMAKE_SOURCE_DIR}/log/quote.cpp)
foreach(name record server_hello)
  korvex_fuzz_target(transport_vless_encryption_${name}_fuzz SOURCES ${vlessenc_dir}/${name}_fuzz.cpp
                     ${vlessenc_sources} LIBS Boost::headers OpenSSL::Crypto PkgConfig::SODIUM)
endforeach()
