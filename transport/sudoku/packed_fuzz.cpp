// Drives the packed downlink reader with raw wire bytes, and checks that the input written in pieces the
// first byte picks comes back whole.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "transport/sudoku/codec.h"

using namespace transport::sudoku;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const TablePtr tables[] = {*NewTableWithCustom("fuzz", "prefer_entropy", ""),
                                    *NewTableWithCustom("fuzz", "prefer_ascii", ""),
                                    *NewTableWithCustom("fuzz", "prefer_entropy", "xpxvvpvv")};
  if (size < 1) return 0;
  const Table& t = *tables[data[0] % 3];
  const size_t step = (data[0] >> 2) + 1;
  const std::span<const uint8_t> in(data + 1, size - 1);
  PackedDecoder d(t);
  std::vector<uint8_t> out;
  d.Feed(in, out);
  PackedEncoder e(t, data[0] % 101, 100, SudokuRand(size));
  std::vector<uint8_t> wire, back;
  for (size_t i = 0; i < in.size(); i += step) e.Encode(in.subspan(i, std::min(step, in.size() - i)), wire);
  e.Flush(wire);
  PackedDecoder d2(t);
  d2.Feed(wire, back);
  if (back != std::vector<uint8_t>(in.begin(), in.end())) std::abort();
  return 0;
}
