// Drives the KIP frame decoder and the two hello decoders; whatever decodes must encode back the same.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "transport/sudoku/kip.h"

using namespace transport::sudoku;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  auto m = DecodeKIPMessage(in);
  if (m && *m) {
    auto frame = EncodeKIPMessage((*m)->first.Type, (*m)->first.Payload);
    if (!frame || !std::equal(frame->begin(), frame->end(), in.begin())) std::abort();
  }
  if (auto c = DecodeKIPClientHelloPayload(in)) {
    auto again = c->EncodePayload();
    if (!std::equal(again.begin(), again.end(), in.begin())) std::abort();
  }
  if (auto s = DecodeKIPServerHelloPayload(in)) {
    auto again = s->EncodePayload();
    if (again != std::vector<uint8_t>(in.begin(), in.end())) std::abort();
  }
  return 0;
}
