// libFuzzer target: the smux frame reader over a stream of frames of either version (the first byte
// picks it).
#include <cstddef>
#include <cstdint>
#include <span>

#include "transport/smux/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t version = (data[0] & 1) + 1;
  std::span<const uint8_t> in(data + 1, size - 1);
  while (in.size() >= transport::smux::kHeaderSize) {
    auto h = transport::smux::ParseHeader(in.first<transport::smux::kHeaderSize>(), version);
    if (!h) return 0;
    in = in.subspan(transport::smux::kHeaderSize);
    if (in.size() < h->length) return 0;
    if (h->cmd == transport::smux::kCmdUPD)
      (void)transport::smux::ParseUpd(in.first<transport::smux::kUpdSize>());
    in = in.subspan(h->length);
  }
  return 0;
}
