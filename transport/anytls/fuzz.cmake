# libFuzzer targets of the AnyTLS transport: the frame splitter, the padding-scheme parser and the
# preamble reader. Pure byte code.
set(anytls_dir ${CMAKE_CURRENT_LIST_DIR})
set(anytls_fuzz_common ${CMAKE_SOURCE_DIR}/common/error.cpp ${CMAKE_SOURCE_DIR}/lib/crypto/digest.cpp)
foreach(pair "session/frame;session/frame.cpp" "padding/scheme;padding/padding.cpp"
             "preamble;preamble.cpp;padding/padding.cpp")
  list(GET pair 0 base)
  list(SUBLIST pair 1 -1 sources)
  list(TRANSFORM sources PREPEND ${anytls_dir}/)
  get_filename_component(name ${base} NAME)
  korvex_fuzz_target(transport_anytls_${name}_fuzz SOURCES ${anytls_dir}/${base}_fuzz.cpp ${sources}
                     ${anytls_fuzz_common} LIBS OpenSSL::Crypto)
endforeach()
