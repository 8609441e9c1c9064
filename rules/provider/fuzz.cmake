# libFuzzer target of the binary rule-set reader.
set(provider_dir ${CMAKE_CURRENT_LIST_DIR})
korvex_fuzz_target(rules_provider_mrs_fuzz SOURCES ${provider_dir}/mrs_fuzz.cpp ${provider_dir}/mrs.cpp ${provider_dir}/domain_strategy.cpp
  ${provider_dir}/ipcidr_strategy.cpp ${CMAKE_SOURCE_DIR}/component/cidr/ipcidr_set.cpp
  ${CMAKE_SOURCE_DIR}/component/trie/domain.cpp ${CMAKE_SOURCE_DIR}/component/trie/domain_set.cpp
  ${CMAKE_SOURCE_DIR}/component/trie/text.cpp ${CMAKE_SOURCE_DIR}/constant/enums.cpp
  ${CMAKE_SOURCE_DIR}/constant/text_enum.cpp ${CMAKE_SOURCE_DIR}/constant/metadata.cpp
  ${CMAKE_SOURCE_DIR}/common/net/addr.cpp ${CMAKE_SOURCE_DIR}/common/error.cpp
  ${CMAKE_SOURCE_DIR}/common/netip.cpp ${CMAKE_SOURCE_DIR}/common/quote.cpp ${CMAKE_SOURCE_DIR}/log/quote.cpp
  ${CMAKE_SOURCE_DIR}/log/log.cpp ${CMAKE_SOURCE_DIR}/log/format.cpp
  LIBS nlohmann_json::nlohmann_json PkgConfig::ZSTD)
