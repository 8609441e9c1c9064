// Parses arbitrary configuration texts, with and without the AmneziaWG keys; whatever parses must hold
// well-formed values.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transport/wireguard/amnezia.h"
#include "transport/wireguard/uapi.h"

using namespace transport::wireguard;

// A refused text is a normal outcome and the loop goes on to the other mode; an abort is what the
// fuzzer records as a finding.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool amnezia : {false, true}) {
    auto r = ParseSet(text, amnezia);
    if (!r) continue;
    for (const auto& p : r->peers) {
      for (const auto& a : p.allowed_ips) {
        if (!a.IsValid()) std::abort();
      }
    }
    AmneziaSettings s;
    bool all = true;
    // Set is not called again after the first refusal. With no pairs, as when amnezia is false,
    // all stays true and the default settings are tested.
    for (const auto& [k, v] : r->amnezia) all = all && s.Set(k, v).has_value();
    if (all && s.Validate()) {
      const Framing f = s.MakeFraming();
      // Covers the 6 distinct pairs of the 4 headers.
      for (size_t a = 0; a < 4; ++a) {
        for (size_t b = a + 1; b < 4; ++b) {
          if (f.header[a].Overlaps(f.header[b])) std::abort();
        }
      }
    }
  }
  return 0;
}
