/*
 * Bytes outside A to Z, UTF-8 sequences included, pass through unchanged.
 */
#include "constant/text_enum.h"

namespace constant {

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace constant
