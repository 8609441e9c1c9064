// The HTTP-header carrier's response head reader on hostile bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "transport/vmess/http_head.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)transport::vmess::ParseHTTPResponseHead(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
