# libFuzzer target of the list-file loaders.
set(geodata_loader_dir ${CMAKE_CURRENT_LIST_DIR})
korvex_fuzz_target(component_geodata_loader_fuzz SOURCES ${geodata_loader_dir}/loader_fuzz.cpp ${geodata_loader_dir}/records.cpp
  ${geodata_loader_dir}/wire.cpp ${geodata_loader_dir}/scan.cpp ${CMAKE_SOURCE_DIR}/component/trie/text.cpp
  ${CMAKE_SOURCE_DIR}/common/error.cpp ${CMAKE_SOURCE_DIR}/common/quote.cpp ${CMAKE_SOURCE_DIR}/log/quote.cpp)
