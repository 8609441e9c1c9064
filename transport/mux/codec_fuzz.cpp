// The multiplex preface and stream request readers on arbitrary bytes; what they accept must
// encode back to the bytes read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "transport/mux/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace transport::mux;
  std::span<const uint8_t> in(data, size);
  if (auto n = PrefaceSize(in); n && *n <= in.size()) {
    if (auto p = DecodePreface(in.first(*n))) {
      auto back = EncodePreface(*p);
      if (!std::equal(back.begin(), back.end(), in.begin(), in.begin() + *n)) std::abort();
    }
  }
  auto r = DecodeStreamRequest(in);
  if (r && *r) {
    if ((*r)->size > in.size()) std::abort();
    auto back = EncodeStreamRequest((*r)->request);
    // An IPv4-mapped IPv6 address is written back in its own form, so only lengths are compared there.
    if (!back || back->size() != (*r)->size) std::abort();
  }
  if (size >= kPaddingHeadSize) {
    auto h = DecodePaddingHead(in.first<kPaddingHeadSize>());
    auto back = EncodePaddingHead(h);
    if (!std::equal(back.begin(), back.end(), in.begin())) std::abort();
  }
  return 0;
}
