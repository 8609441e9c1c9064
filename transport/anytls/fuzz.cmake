# libFuzzer targets of the AnyTLS transport: the frame splitter, the padding-scheme parser and the
# preamble reader. Pure byte code; they compile their few sources themselves.
set(anytls_dir ${CMAKE_CURRENT_LIST_DIR})
set(anytls_fuzz_common ${CMAKE_SOURCE_DIR}/common/error.cpp ${CMAKE_SOURCE_DIR}/lib/crypto/digest.cpp)
foreach(pair "session/frame;session/frame.cpp" "padding/scheme;padding/padding.cpp"
             "preamble;preamble.cpp;padding/padding.cpp")
  list(GET pair 0 base)
  list(SUBLIST pair 1 -1 sources)
  list(TRANSFORM sources PREPEND ${anytls_dir}/)
  get_filename_component(name ${base} NAME)
  set(target transport_anytls_${name}_fuzz)
  add_executable(${target} ${anytls_dir}/${base}_fuzz.cpp ${sources} ${anytls_fuzz_common})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE fmt::fmt OpenSSL::Crypto)
  # libstdc++ 12 offers <expected> only to compilers announcing C++20 concepts in full.
  target_compile_options(${target} PRIVATE -U__cpp_concepts -D__cpp_concepts=202002L
                         -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
endforeach()
