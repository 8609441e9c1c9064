// Drives the tunnel server's head reader, the target parser and the poll download's line decoder.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "transport/sudoku/tunnel_head.h"

using namespace transport::sudoku::tunnel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  for (bool response : {false, true}) {
    auto scan = ScanHead(in, kMaxHeadBytes, response);
    // ScanHead must not claim more bytes than it was given, nor report a finished head together
    // with an error; aborting makes either visible to the fuzzer.
    if (scan.length > size || (scan.length > 0 && scan.error)) std::abort();
    if (scan.length > 0 && !response) (void)ParseTarget(scan.head.target);
  }
  std::string pending(reinterpret_cast<const char*>(data), size);
  std::vector<std::vector<uint8_t>> out;
  const size_t before = pending.size();
  // A successful decode only erases from pending, so the string can shrink or stay the same.
  if (DecodePollLines(pending, out) && pending.size() > before) std::abort();
  return 0;
}
