// libFuzzer target: the Snappy framing reader, fed in two pieces (the first byte picks the split) so
// that chunks cut across calls are covered.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "transport/snappy/framing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  const size_t split = std::min<size_t>(data[0] * 7u, in.size());
  transport::snappy::Decoder d;
  std::vector<uint8_t> out;
  if (d.Feed(in.first(split), out) && d.Feed(in.subspan(split), out)) {
    // A chunk decodes to at most one block: output never runs ahead of input by more than that.
    if (out.size() > (in.size() / 4 + 1) * transport::snappy::kMaxBlockSize) __builtin_trap();
  }
  return 0;
}
