# libFuzzer target of the ShadowTLS server's first-record reader and the frame checks.
korvex_fuzz_target(transport_shadowtls_codec_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/codec_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/codec.cpp
          ${CMAKE_SOURCE_DIR}/common/error.cpp
  LIBS OpenSSL::Crypto)
