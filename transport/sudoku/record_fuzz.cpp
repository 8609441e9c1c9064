// Drives the record receiver with raw bytes, or with records sealed here from the input and damaged at
// one byte when the first byte says so. Intact records must come back byte for byte.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "transport/sudoku/record.h"

using namespace transport::sudoku;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<uint8_t> key(32, 0x42);
  if (size < 2) return 0;
  const char* method = (data[0] & 1) ? "aes-128-gcm" : "chacha20-poly1305";
  const std::span<const uint8_t> in(data + 2, size - 2);
  auto rx = RecordReceiver::Create(method, key);
  if (!rx) std::abort();
  std::vector<uint8_t> out;
  if ((data[0] & 2) == 0) {
    (void)rx->Feed(in, out);
    return 0;
  }
  auto tx = RecordSender::Create(method, key);
  std::vector<uint8_t> wire;
  if (!tx || !tx->Seal(in, wire)) std::abort();
  const bool damage = (data[0] & 4) != 0 && !wire.empty();
  if (damage) wire[data[1] % wire.size()] ^= 0x80;
  const size_t step = (data[1] % 64) + 1;
  bool ok = true;
  for (size_t i = 0; i < wire.size() && ok; i += step) {
    ok = rx->Feed(std::span(wire).subspan(i, std::min(step, wire.size() - i)), out).has_value();
  }
  if (!damage && (!ok || out != std::vector<uint8_t>(in.begin(), in.end()))) std::abort();
  return 0;
}
