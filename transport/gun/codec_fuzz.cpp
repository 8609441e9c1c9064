// The gun download reader on hostile bytes, fed whole and split in two.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "transport/gun/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  transport::gun::FrameReader whole;
  std::vector<uint8_t> a;
  bool ok_a = whole.Feed(in, a).has_value();
  transport::gun::FrameReader split;
  std::vector<uint8_t> b;
  size_t cut = size / 2;
  bool ok_b = split.Feed(in.first(cut), b).has_value() && split.Feed(in.subspan(cut), b).has_value();
  if (ok_a && ok_b && a != b) __builtin_trap();
  return 0;
}
