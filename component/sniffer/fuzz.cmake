# libFuzzer targets of the sniffers.
set(sniffer_dir ${CMAKE_CURRENT_LIST_DIR})
set(sniffer_fuzz_common ${sniffer_dir}/errors.cpp ${CMAKE_SOURCE_DIR}/common/error.cpp)
set(sniffer_fuzz_http ${sniffer_dir}/http.cpp ${CMAKE_SOURCE_DIR}/common/netip.cpp
    ${CMAKE_SOURCE_DIR}/common/quote.cpp ${CMAKE_SOURCE_DIR}/log/quote.cpp)
set(sniffer_fuzz_tls ${sniffer_dir}/tls.cpp)
set(sniffer_fuzz_quic ${sniffer_dir}/tls.cpp ${sniffer_dir}/quic_initial.cpp
    ${CMAKE_SOURCE_DIR}/lib/crypto/aes.cpp ${CMAKE_SOURCE_DIR}/lib/crypto/hkdf.cpp
    ${CMAKE_SOURCE_DIR}/common/buf/allocator.cpp)
foreach(name http tls quic)
  korvex_fuzz_target(component_sniffer_${name}_fuzz
    SOURCES ${sniffer_dir}/${name}_fuzz.cpp ${sniffer_fuzz_${name}} ${sniffer_fuzz_common} LIBS OpenSSL::Crypto)
endforeach()
