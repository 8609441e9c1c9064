// libFuzzer target of the share-link converter: any bytes, no crash and bounded work.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/convert/converter.h"
#include "log/log.h"

// Rejected links are logged as warnings; the fuzzer would print every one.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logging::SetLevel(logging::LogLevel::Error);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)common::convert::ConvertsV2Ray(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
