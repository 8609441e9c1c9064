korvex_fuzz_target(hub_archive_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/archive_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/archive.cpp
          ${CMAKE_CURRENT_LIST_DIR}/files.cpp ${CMAKE_SOURCE_DIR}/constant/path.cpp
          ${CMAKE_SOURCE_DIR}/common/utils/hash.cpp ${CMAKE_SOURCE_DIR}/common/quote.cpp
          ${CMAKE_SOURCE_DIR}/log/quote.cpp ${CMAKE_SOURCE_DIR}/common/error.cpp
  LIBS PkgConfig::ARCHIVE OpenSSL::Crypto)
