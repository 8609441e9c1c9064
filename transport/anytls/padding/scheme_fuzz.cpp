// Parses arbitrary scheme texts and draws every packet's sizes, checking the drawn entries' bounds.
#include <cstdlib>

#include "transport/anytls/padding/padding.h"

using namespace transport::anytls::padding;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto f = PaddingFactory::New(std::span(data, size));
  if (!f) return 0;
  if (f->Md5().size() != 32 || f->RawScheme().size() != size) std::abort();
  for (uint32_t pkt = 0; pkt < 16; ++pkt) {
    for (int64_t n : f->GenerateRecordPayloadSizes(pkt)) {
      if (n != kCheckMark && (n <= 0 || n > kMaxRecordSize)) std::abort();
    }
  }
  return 0;
}
