# libFuzzer target of the controller's router (CC=clang-16 CXX=clang++-16 cmake -DKORVEX_FUZZ=ON ...).
# It compiles its few sources itself so that nothing else of the tree needs to build with clang.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "KORVEX_FUZZ needs clang 16 or later")
endif()
set(target hub_router_fuzz)
add_executable(${target} ${CMAKE_CURRENT_LIST_DIR}/route/router_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/route/router.cpp)
target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(${target} PRIVATE Boost::headers fmt::fmt Threads::Threads)
# libstdc++ 12 offers <expected> only to compilers announcing C++20 concepts in full.
target_compile_options(${target} PRIVATE -U__cpp_concepts -D__cpp_concepts=202002L
                       -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer)
target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
