// Drives the simple-obfs readers with arbitrary server bytes. The first byte picks the reader and how
// it is fed, the second the size of the pieces the stream arrives in; the rest is the stream. Fed in
// pieces, each reader must find what it finds in the stream read whole.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "transport/simple_obfs/codec.h"

using namespace transport::simple_obfs;

namespace {

// The payload of `in` arriving in pieces of `piece` bytes, read with buffers of `max` bytes; with
// `direct`, record payload is taken past the reader as a caller's buffer would receive it.
std::string Records(std::span<const uint8_t> in, size_t piece, size_t max, bool direct) {
  RecordReader r;
  std::string out;
  for (size_t at = 0; at < in.size();) {
    auto p = in.subspan(at, std::min(piece, in.size() - at));
    at += p.size();
    while (!p.empty()) {
      if (direct && r.Remain() > 0) {
        const size_t n = std::min<size_t>({r.Remain(), p.size(), max});
        out.append(reinterpret_cast<const char*>(p.data()), n);
        r.Took(n);
        p = p.subspan(n);
        continue;
      }
      const auto step = r.Next(p, max);
      if (step.used == 0 || step.used > p.size() || step.payload.size() > max) std::abort();
      if (!step.payload.empty() && (step.payload.data() < p.data() || step.payload.end() > p.end()))
        std::abort();
      out.append(reinterpret_cast<const char*>(step.payload.data()), step.payload.size());
      p = p.subspan(step.used);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  const size_t piece = data[1] + 1;
  const std::span<const uint8_t> in(data + 2, size - 2);
  if (mode & 1) {
    const std::string whole = Records(in, in.size() + 1, SIZE_MAX, false);
    const size_t max = (mode >> 2) + 1;
    if (Records(in, piece, max, (mode & 2) != 0) != whole) std::abort();
    if (whole.size() > in.size()) std::abort();
    return 0;
  }
  // The response head gathered piece by piece, as the http wrapper does, up to its limit.
  const auto limit = in.first(std::min(in.size(), kResponseHeadLimit));
  const auto whole = FindHeadEnd(limit);
  std::optional<size_t> found;
  for (size_t filled = 0; filled < limit.size() && !found;) {
    const size_t searched = filled;
    filled = std::min(limit.size(), filled + piece);
    found = FindHeadEnd(limit.first(filled), searched);
  }
  if (found != whole) std::abort();
  if (found && (*found < 4 || *found > limit.size())) std::abort();
  return 0;
}
