find_package(Threads REQUIRED)
# Boost.URL has no compiled library in Debian 1.81: one source file includes <boost/url/src.hpp>.
find_package(Boost 1.81 REQUIRED CONFIG)
find_package(OpenSSL 3.0 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(fmt REQUIRED)
find_package(GTest REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LMDB REQUIRED IMPORTED_TARGET lmdb)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(MAXMINDDB REQUIRED IMPORTED_TARGET libmaxminddb)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
if(KORVEX_BENCH)
  find_package(benchmark REQUIRED)
endif()

add_library(korvex_options INTERFACE)
# GCC 12 warns falsely about the frame allocator of Asio coroutines.
# -pthread on every compile: pkg-config hands it to some targets (re2), and the shared precompiled
# header needs the same macros (_REENTRANT) in every target.
target_compile_options(korvex_options INTERFACE -pthread -Wall -Wextra -Winvalid-pch
                                         $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
target_compile_definitions(korvex_options INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE)
target_include_directories(korvex_options INTERFACE ${CMAKE_SOURCE_DIR})
target_link_libraries(korvex_options INTERFACE Threads::Threads)
if(KORVEX_SANITIZE)
  target_compile_options(korvex_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                  -fno-sanitize-recover=undefined)
  target_link_options(korvex_options INTERFACE -fsanitize=address,undefined)
endif()
if(KORVEX_FUZZ)
  # The fuzz build compiles the module libraries only for the fuzz targets that link them (the whole
  # configuration parse), with the fuzzer's coverage and the sanitizers. libstdc++ 12 offers <expected>
  # only to compilers announcing C++20 concepts in full.
  target_compile_options(korvex_options INTERFACE -U__cpp_concepts -D__cpp_concepts=202002L
                         -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                         -fno-omit-frame-pointer)
  target_link_options(korvex_options INTERFACE -fsanitize=address,undefined)
endif()
if(KORVEX_TSAN)
  # Asio's fences draw -Wtsan notes from GCC; they say nothing about our code.
  target_compile_options(korvex_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  target_link_options(korvex_options INTERFACE -fsanitize=thread)
endif()
