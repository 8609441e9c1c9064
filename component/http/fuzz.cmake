# libFuzzer target of the chunked request-body decoder (CC=clang-16 CXX=clang++-16 cmake -DKORVEX_FUZZ=ON ...).
# It compiles its few sources itself so that nothing else of the tree needs to build with clang.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "KORVEX_FUZZ needs clang 16 or later")
endif()
set(http_dir ${CMAKE_CURRENT_LIST_DIR})
add_executable(component_http_chunked_fuzz ${http_dir}/chunked_fuzz.cpp ${http_dir}/chunked.cpp
               ${CMAKE_SOURCE_DIR}/common/error.cpp)
target_include_directories(component_http_chunked_fuzz PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(component_http_chunked_fuzz PRIVATE fmt::fmt Threads::Threads)
# libstdc++ 12 offers <expected> only to compilers announcing C++20 concepts in full.
target_compile_options(component_http_chunked_fuzz PRIVATE -U__cpp_concepts -D__cpp_concepts=202002L
                       -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer)
target_link_options(component_http_chunked_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
