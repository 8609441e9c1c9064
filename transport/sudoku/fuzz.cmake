# libFuzzer targets of the sudoku codecs: the byte codec and packed readers, the record layer, KIP, the
# address decoder and the multiplexer's frame reader.
set(sudoku_dir ${CMAKE_CURRENT_LIST_DIR})
file(GLOB sudoku_crypto ${CMAKE_SOURCE_DIR}/lib/crypto/*.cpp)
list(FILTER sudoku_crypto EXCLUDE REGEX "_(test|fuzz|bench)\\.cpp$")
set(sudoku_common error.cpp netip.cpp quote.cpp)
list(TRANSFORM sudoku_common PREPEND ${CMAKE_SOURCE_DIR}/common/)
set(sudoku_sources table.cpp seed.cpp codec.cpp packed_simd.cpp record.cpp kip.cpp address.cpp)
list(TRANSFORM sudoku_sources PREPEND ${sudoku_dir}/)
list(APPEND sudoku_sources ${sudoku_crypto} ${sudoku_common} ${CMAKE_SOURCE_DIR}/log/quote.cpp)
foreach(name codec packed record kip address)
  korvex_fuzz_target(transport_sudoku_${name}_fuzz SOURCES ${sudoku_dir}/${name}_fuzz.cpp ${sudoku_sources}
                     LIBS Boost::headers OpenSSL::Crypto PkgConfig::SODIUM PkgConfig::ARGON2)
endforeach()
# The multiplexer's frame reader.
korvex_fuzz_target(transport_sudoku_mux_frame_fuzz
  SOURCES ${sudoku_dir}/multiplex/frame_fuzz.cpp ${sudoku_dir}/multiplex/frame.cpp ${sudoku_common}
          ${CMAKE_SOURCE_DIR}/log/quote.cpp
  LIBS Boost::headers)
# The HTTP tunnel's head reader and poll line decoder.
korvex_fuzz_target(transport_sudoku_tunnel_head_fuzz
  SOURCES ${sudoku_dir}/tunnel_head_fuzz.cpp ${sudoku_dir}/tunnel_head.cpp ${sudoku_common}
          ${CMAKE_SOURCE_DIR}/common/convert/base64.cpp ${CMAKE_SOURCE_DIR}/log/quote.cpp
  LIBS Boost::headers)
