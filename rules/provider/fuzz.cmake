# libFuzzer target of the binary rule-set reader (CC=clang-16 CXX=clang++-16 cmake -DKORVEX_FUZZ=ON ...).
# It compiles its few sources itself so that nothing else of the tree needs to build with clang.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "KORVEX_FUZZ needs clang 16 or later")
endif()
set(provider_dir ${CMAKE_CURRENT_LIST_DIR})
set(target rules_provider_mrs_fuzz)
add_executable(${target} ${provider_dir}/mrs_fuzz.cpp ${provider_dir}/mrs.cpp ${provider_dir}/domain_strategy.cpp
  ${provider_dir}/ipcidr_strategy.cpp ${CMAKE_SOURCE_DIR}/component/cidr/ipcidr_set.cpp
  ${CMAKE_SOURCE_DIR}/component/trie/domain.cpp ${CMAKE_SOURCE_DIR}/component/trie/domain_set.cpp
  ${CMAKE_SOURCE_DIR}/component/trie/text.cpp ${CMAKE_SOURCE_DIR}/constant/enums.cpp
  ${CMAKE_SOURCE_DIR}/constant/text_enum.cpp ${CMAKE_SOURCE_DIR}/constant/metadata.cpp
  ${CMAKE_SOURCE_DIR}/common/net/addr.cpp ${CMAKE_SOURCE_DIR}/common/error.cpp
  ${CMAKE_SOURCE_DIR}/common/netip.cpp ${CMAKE_SOURCE_DIR}/common/quote.cpp ${CMAKE_SOURCE_DIR}/log/quote.cpp
  ${CMAKE_SOURCE_DIR}/log/log.cpp ${CMAKE_SOURCE_DIR}/log/format.cpp)
target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(${target} PRIVATE fmt::fmt nlohmann_json::nlohmann_json PkgConfig::ZSTD Threads::Threads)
# libstdc++ 12 offers <expected> only to compilers announcing C++20 concepts in full.
target_compile_options(${target} PRIVATE -U__cpp_concepts -D__cpp_concepts=202002L
                       -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer)
target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
