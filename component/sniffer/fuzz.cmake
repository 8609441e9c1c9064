# libFuzzer targets of the sniffers (CC=clang-16 CXX=clang++-16 cmake -DKORVEX_FUZZ=ON ...). Each
# compiles its few sources itself so that nothing else of the tree needs to build with clang.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "KORVEX_FUZZ needs clang 16 or later")
endif()
set(sniffer_dir ${CMAKE_CURRENT_LIST_DIR})
set(sniffer_fuzz_common ${sniffer_dir}/errors.cpp ${CMAKE_SOURCE_DIR}/common/error.cpp)
set(sniffer_fuzz_http ${sniffer_dir}/http.cpp ${CMAKE_SOURCE_DIR}/common/netip.cpp
    ${CMAKE_SOURCE_DIR}/common/quote.cpp ${CMAKE_SOURCE_DIR}/log/quote.cpp)
set(sniffer_fuzz_tls ${sniffer_dir}/tls.cpp)
set(sniffer_fuzz_quic ${sniffer_dir}/tls.cpp ${sniffer_dir}/quic_initial.cpp
    ${CMAKE_SOURCE_DIR}/lib/crypto/aes.cpp ${CMAKE_SOURCE_DIR}/lib/crypto/hkdf.cpp
    ${CMAKE_SOURCE_DIR}/common/buf/allocator.cpp)
foreach(name http tls quic)
  set(target component_sniffer_${name}_fuzz)
  add_executable(${target} ${sniffer_dir}/${name}_fuzz.cpp ${sniffer_fuzz_${name}} ${sniffer_fuzz_common})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE fmt::fmt OpenSSL::Crypto Threads::Threads)
  # libstdc++ 12 offers <expected> only to compilers announcing C++20 concepts in full.
  target_compile_options(${target} PRIVATE -U__cpp_concepts -D__cpp_concepts=202002L
                         -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
endforeach()
