# The Ed25519 public key that signs the program's update packages: a setting of the build, 64
# hexadecimal digits, empty by default. A build without it refuses every self-update.
set(KORVEX_UPDATE_PUBKEY "" CACHE STRING "Ed25519 public key of update packages (64 hexadecimal digits)")
# The version addresses of the two release channels; each ends in "version.txt".
set(KORVEX_UPDATE_ALPHA_URL "https://github.com/korvex/core/releases/download/prerelease-alpha/version.txt"
    CACHE STRING "Version address of the alpha channel")
set(KORVEX_UPDATE_RELEASE_URL "https://github.com/korvex/core/releases/latest/download/version.txt"
    CACHE STRING "Version address of the release channel")
mark_as_advanced(KORVEX_UPDATE_PUBKEY KORVEX_UPDATE_ALPHA_URL KORVEX_UPDATE_RELEASE_URL)

string(LENGTH "${KORVEX_UPDATE_PUBKEY}" korvex_pubkey_len)
if(NOT "${KORVEX_UPDATE_PUBKEY}" MATCHES "^[0-9a-fA-F]*$" OR NOT (korvex_pubkey_len EQUAL 0 OR korvex_pubkey_len EQUAL 64))
  message(FATAL_ERROR "KORVEX_UPDATE_PUBKEY has the wrong form")
endif()
foreach(name ALPHA RELEASE)
  if(NOT "${KORVEX_UPDATE_${name}_URL}" MATCHES "^https://[^\"\\\\ ]*/version\\.txt$")
    message(FATAL_ERROR "KORVEX_UPDATE_${name}_URL must be an https address ending in /version.txt")
  endif()
endforeach()
set(KORVEX_UPDATE_SETTINGS_CPP ${CMAKE_CURRENT_BINARY_DIR}/updater/build_settings.cpp)
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.cpp.in ${KORVEX_UPDATE_SETTINGS_CPP} @ONLY)
