// Arbitrary bytes as an ECHConfigList: every parsed record must lie inside the input, with fields that
// fit in the record's declared length.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "component/ech/echparser/echparser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto list = component::ech::echparser::ParseECHConfigList(in);
  if (!list) return 0;
  for (const auto& c : *list) {
    if (c.raw.size() != size_t{c.Length} + 4) std::abort();
    if (std::search(in.begin(), in.end(), c.raw.begin(), c.raw.end()) == in.end()) std::abort();
    size_t fields = 1 + 2 + 2 + c.PublicKey.size() + 2 + 4 * c.SymmetricCipherSuite.size() + 1 + 1 +
                    c.PublicName.size() + 2;
    for (const auto& e : c.Extensions) fields += 4 + e.Data.size();
    if (fields > c.Length) std::abort();
  }
  return 0;
}
