// libFuzzer target of the configuration-file decoder, with a fixed key, IV and alphabet so that
// every step runs.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/convert/decrypt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const common::convert::ConfigSecrets secrets{
      {"00010203", "04050607", "08090a0b", "0c0d0e0f"},
      {"f0f1f2f3", "f4f5f6f7", "f8f9fafb", "fcfdfeff"},
      "a5a5a5a5",
      "zyxwvutsrqponmlkjihgfedcbaZYXWVUTSRQPONMLKJIHGFEDCBA9876543210+/"};
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)common::convert::DecryptConfig(in, secrets);
  (void)common::convert::DecryptConfig(in);
  return 0;
}
