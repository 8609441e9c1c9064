// Splits arbitrary bytes into frames and checks that each frame re-encodes to the bytes it came from.
#include <cstdlib>
#include <vector>

#include "transport/anytls/session/frame.h"

using namespace transport::anytls::session;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> rest(data, size);
  for (;;) {
    const uint8_t* start = rest.data();
    auto f = SplitFrame(rest);
    if (!f) break;
    const size_t used = static_cast<size_t>(rest.data() - start);
    if (used != kHeaderSize + f->payload.size()) std::abort();
    if (!HeaderOnly(f->cmd)) {
      std::vector<uint8_t> again;
      AppendFrame(again, f->cmd, f->sid, f->payload);
      if (again.size() != used || !std::equal(again.begin(), again.end(), start)) std::abort();
    }
  }
  return 0;
}
