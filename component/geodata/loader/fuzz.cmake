# libFuzzer target of the list-file loaders (CC=clang-16 CXX=clang++-16 cmake -DKORVEX_FUZZ=ON ...). It
# compiles its few sources itself so that nothing else of the tree needs to build with clang.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "KORVEX_FUZZ needs clang 16 or later")
endif()
set(geodata_loader_dir ${CMAKE_CURRENT_LIST_DIR})
set(target component_geodata_loader_fuzz)
add_executable(${target} ${geodata_loader_dir}/loader_fuzz.cpp ${geodata_loader_dir}/records.cpp
  ${geodata_loader_dir}/wire.cpp ${geodata_loader_dir}/scan.cpp ${CMAKE_SOURCE_DIR}/component/trie/text.cpp
  ${CMAKE_SOURCE_DIR}/common/error.cpp ${CMAKE_SOURCE_DIR}/common/quote.cpp ${CMAKE_SOURCE_DIR}/log/quote.cpp)
target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(${target} PRIVATE fmt::fmt Threads::Threads)
# libstdc++ 12 offers <expected> only to compilers announcing C++20 concepts in full.
target_compile_options(${target} PRIVATE -U__cpp_concepts -D__cpp_concepts=202002L
                       -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer)
target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
