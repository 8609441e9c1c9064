// libFuzzer target: the Mux.Cool frame reader over a stream of frames.
#include <cstddef>
#include <cstdint>
#include <span>

#include "transport/muxcool/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  for (;;) {
    auto f = transport::muxcool::DecodeFrame(in);
    if (!f || !*f) return 0;
    if ((*f)->size == 0 || (*f)->size > in.size()) __builtin_trap();
    in = in.subspan((*f)->size);
  }
}
