# libFuzzer targets of the sudoku codecs: the byte codec and packed readers, the record layer, KIP, the
# address decoder and the multiplexer's frame reader (CC=clang-16 CXX=clang++-16 cmake -DKORVEX_FUZZ=ON
# ...). They compile their sources themselves.
set(sudoku_dir ${CMAKE_CURRENT_LIST_DIR})
file(GLOB sudoku_crypto ${CMAKE_SOURCE_DIR}/lib/crypto/*.cpp)
list(FILTER sudoku_crypto EXCLUDE REGEX "_(test|fuzz|bench)\\.cpp$")
set(sudoku_common error.cpp netip.cpp quote.cpp)
list(TRANSFORM sudoku_common PREPEND ${CMAKE_SOURCE_DIR}/common/)
set(sudoku_sources table.cpp seed.cpp codec.cpp packed_simd.cpp record.cpp kip.cpp address.cpp)
list(TRANSFORM sudoku_sources PREPEND ${sudoku_dir}/)
list(APPEND sudoku_sources ${sudoku_crypto} ${sudoku_common} ${CMAKE_SOURCE_DIR}/log/quote.cpp)
foreach(name codec packed record kip address)
  set(target transport_sudoku_${name}_fuzz)
  add_executable(${target} ${sudoku_dir}/${name}_fuzz.cpp ${sudoku_sources})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE fmt::fmt Boost::headers OpenSSL::Crypto PkgConfig::SODIUM PkgConfig::ARGON2
                                          Threads::Threads)
  # libstdc++ 12 offers <expected> only to compilers announcing C++20 concepts in full.
  target_compile_options(${target} PRIVATE -U__cpp_concepts -D__cpp_concepts=202002L
                         -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
endforeach()
# The multiplexer's frame reader.
add_executable(transport_sudoku_mux_frame_fuzz ${sudoku_dir}/multiplex/frame_fuzz.cpp ${sudoku_dir}/multiplex/frame.cpp
               ${sudoku_common} ${CMAKE_SOURCE_DIR}/log/quote.cpp)
target_include_directories(transport_sudoku_mux_frame_fuzz PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(transport_sudoku_mux_frame_fuzz PRIVATE fmt::fmt Boost::headers)
target_compile_options(transport_sudoku_mux_frame_fuzz PRIVATE -U__cpp_concepts -D__cpp_concepts=202002L
                       -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer)
target_link_options(transport_sudoku_mux_frame_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
