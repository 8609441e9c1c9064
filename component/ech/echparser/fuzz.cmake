# libFuzzer target of the ECHConfigList parser.
set(echparser_dir ${CMAKE_CURRENT_LIST_DIR})
korvex_fuzz_target(component_echparser_fuzz SOURCES ${echparser_dir}/echparser_fuzz.cpp ${echparser_dir}/echparser.cpp
                   ${CMAKE_SOURCE_DIR}/common/error.cpp)
