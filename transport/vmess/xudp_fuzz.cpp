// libFuzzer target: the XUDP frame reader over a stream of frames.
#include <cstddef>
#include <cstdint>
#include <span>

#include "transport/vmess/xudp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  for (;;) {
    auto f = transport::vmess::xudp::DecodeFrame(in);
    if (!f || !*f || (*f)->size == 0 || (*f)->size > in.size()) return 0;
    in = in.subspan((*f)->size);
  }
}
