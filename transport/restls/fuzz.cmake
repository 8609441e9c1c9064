# libFuzzer target of the Restls record reader and application-record checks.
korvex_fuzz_target(transport_restls_codec_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/codec_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/codec.cpp
          ${CMAKE_SOURCE_DIR}/common/error.cpp ${CMAKE_SOURCE_DIR}/lib/crypto/sha256.cpp
          ${CMAKE_SOURCE_DIR}/lib/crypto/digest.cpp
  LIBS OpenSSL::Crypto)
