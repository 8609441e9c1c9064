# The built-in key, IV, mask and substitution alphabet of encoded configuration files. They are
# settings of the build, kept out of the repository and never printed: each of KORVEX_CONFIG_KEY and
# KORVEX_CONFIG_IV is 32 hexadecimal digits (four 4-byte pieces, each XORed with KORVEX_CONFIG_MASK,
# 8 hexadecimal digits); KORVEX_CONFIG_ALPHABET is a permutation of the 64 base64 characters. Empty
# values leave the matching decoding step out.
set(KORVEX_CONFIG_KEY "" CACHE STRING "Masked AES key pieces of encoded configuration files")
set(KORVEX_CONFIG_IV "" CACHE STRING "Masked AES IV pieces of encoded configuration files")
set(KORVEX_CONFIG_MASK "" CACHE STRING "Mask of the AES key and IV pieces")
set(KORVEX_CONFIG_ALPHABET "" CACHE STRING "Substitution alphabet of encoded configuration files")
mark_as_advanced(KORVEX_CONFIG_KEY KORVEX_CONFIG_IV KORVEX_CONFIG_MASK KORVEX_CONFIG_ALPHABET)

# Checked so that nothing but digits and base64 characters reaches the generated source (the values
# themselves are never shown).
# (CMake's regular expressions have no counted repetition: the length is checked apart.)
foreach(check "KEY;^[0-9a-fA-F]*$;32" "IV;^[0-9a-fA-F]*$;32" "MASK;^[0-9a-fA-F]*$;8" "ALPHABET;^[A-Za-z0-9+/]*$;64")
  list(GET check 0 name)
  list(GET check 1 pattern)
  list(GET check 2 size)
  string(LENGTH "${KORVEX_CONFIG_${name}}" len)
  if(NOT "${KORVEX_CONFIG_${name}}" MATCHES "${pattern}" OR NOT (len EQUAL 0 OR len EQUAL size))
    message(FATAL_ERROR "KORVEX_CONFIG_${name} has the wrong form")
  endif()
endforeach()

foreach(kind KEY IV)
  string(LENGTH "${KORVEX_CONFIG_${kind}}" len)
  foreach(i RANGE 3)
    if(len EQUAL 32)
      math(EXPR at "${i} * 8")
      string(SUBSTRING "${KORVEX_CONFIG_${kind}}" ${at} 8 KORVEX_CONFIG_${kind}_${i})
    else()
      set(KORVEX_CONFIG_${kind}_${i} "")
    endif()
  endforeach()
endforeach()
set(KORVEX_CONFIG_SECRETS_CPP ${CMAKE_CURRENT_BINARY_DIR}/convert/secrets.cpp)
configure_file(${CMAKE_CURRENT_LIST_DIR}/secrets.cpp.in ${KORVEX_CONFIG_SECRETS_CPP} @ONLY)
