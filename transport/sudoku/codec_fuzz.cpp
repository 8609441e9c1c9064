// Drives the byte codec's reader with raw wire bytes split at a size the first byte picks, and checks
// that what the writer encodes from the input comes back whole.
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
  Decoder d(t);
  std::vector<uint8_t> out;
  for (size_t i = 0; i < in.size(); i += step) {
    if (!d.Feed(in.subspan(i, std::min(step, in.size() - i)), out)) break;
  }
  std::vector<uint8_t> wire, back;
  Encoder(t, data[0] % 101, 100, SudokuRand(size)).Encode(in, wire);
  Decoder d2(t);
  if (!d2.Feed(wire, back) || back != std::vector<uint8_t>(in.begin(), in.end())) std::abort();
  return 0;
}
