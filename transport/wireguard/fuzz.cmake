# The receive-side message checks and the configuration text parser.
set(wireguard_fuzz_common ${CMAKE_SOURCE_DIR}/common/error.cpp ${CMAKE_SOURCE_DIR}/common/netip.cpp
    ${CMAKE_SOURCE_DIR}/common/quote.cpp ${CMAKE_SOURCE_DIR}/log/quote.cpp ${CMAKE_SOURCE_DIR}/lib/crypto/secret.cpp
    ${CMAKE_SOURCE_DIR}/lib/crypto/blake2s.cpp ${CMAKE_SOURCE_DIR}/lib/crypto/ecdh.cpp
    ${CMAKE_SOURCE_DIR}/lib/crypto/library_aead.cpp ${CMAKE_SOURCE_DIR}/lib/crypto/aes.cpp wireguard/codec.cpp wireguard/noise.cpp
    wireguard/amnezia.cpp)
korvex_fuzz_target(transport_wireguard_codec_fuzz SOURCES wireguard/codec_fuzz.cpp ${wireguard_fuzz_common}
  LIBS OpenSSL::Crypto PkgConfig::SODIUM)
korvex_fuzz_target(transport_wireguard_uapi_fuzz SOURCES wireguard/uapi_fuzz.cpp wireguard/uapi.cpp
  ${wireguard_fuzz_common} LIBS OpenSSL::Crypto PkgConfig::SODIUM)
