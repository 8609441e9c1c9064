// Drives the mux frame reader with raw bytes fed in pieces whose size the first byte picks. Every frame
// handed out must be one the limits allow, and the same bytes fed whole must give the same frames.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "transport/sudoku/multiplex/frame.h"

using namespace transport::sudoku::multiplex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t step = (data[0] % 32) + 1;
  const std::span<const uint8_t> in(data + 1, size - 1);
  FrameReader split, whole;
  std::vector<Frame> a, b;
  bool split_ok = true;
  for (size_t i = 0; i < in.size() && split_ok; i += step) {
    split_ok = split.Feed(in.subspan(i, std::min(step, in.size() - i)), a).has_value();
  }
  const bool whole_ok = whole.Feed(in, b).has_value();
  if (split_ok != whole_ok || a.size() != b.size()) std::abort();
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].type < kFrameOpen || a[i].type > kFrameReset || a[i].payload.size() > kMaxFramePayload)
      std::abort();
    if (a[i].type != b[i].type || a[i].id != b[i].id || a[i].payload != b[i].payload) std::abort();
  }
  return 0;
}
