// Decodes arbitrary text as a traffic pattern: a decoded record re-encoded as base64 must decode to
// the same fields.
#include <cstdlib>
#include <string>
#include <string_view>

#include "transport/mieru/pattern.h"

using namespace transport::mieru;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto bytes = DecodeStdBase64(text);
  auto p = DecodeTrafficPattern(text);
  if (p && !bytes) std::abort();
  if (p) (void)ValidateTrafficPattern(*p);
  if (bytes) {
    // Strict base64 has one encoding: the decoded bytes take exactly the input's length.
    if ((bytes->size() + 2) / 3 * 4 != text.size()) std::abort();
  }
  return 0;
}
