# libFuzzer target of the ECHConfigList parser (CC=clang-16 CXX=clang++-16 cmake -DKORVEX_FUZZ=ON ...).
# It compiles its few sources itself so that nothing else of the tree needs to build with clang.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "KORVEX_FUZZ needs clang 16 or later")
endif()
set(echparser_dir ${CMAKE_CURRENT_LIST_DIR})
add_executable(component_echparser_fuzz ${echparser_dir}/echparser_fuzz.cpp ${echparser_dir}/echparser.cpp
               ${CMAKE_SOURCE_DIR}/common/error.cpp)
target_include_directories(component_echparser_fuzz PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(component_echparser_fuzz PRIVATE fmt::fmt Threads::Threads)
# libstdc++ 12 offers <expected> only to compilers announcing C++20 concepts in full.
target_compile_options(component_echparser_fuzz PRIVATE -U__cpp_concepts -D__cpp_concepts=202002L
                       -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer)
target_link_options(component_echparser_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
