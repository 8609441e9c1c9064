// libFuzzer target: the KCP segment reader over one datagram, then the whole state machine's input
// path with the datagram fed to a session.
#include <cstddef>
#include <cstdint>
#include <span>

#include "transport/kcp/session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  while (!in.empty()) {
    std::span<const uint8_t> payload;
    if (!transport::kcp::ReadSegment(in, payload)) break;
  }
  const uint32_t conv = size >= 4 ? (data[0] | data[1] << 8 | data[2] << 16 | uint32_t{data[3]} << 24) : 0;
  transport::kcp::Session s(conv, [](std::span<const uint8_t>) {});
  s.SetStreamMode(size % 2 == 0);
  s.Update(0);
  (void)s.Input(std::span<const uint8_t>(data, size));
  s.Update(100);
  uint8_t buf[4096];
  (void)s.Recv(buf);
  return 0;
}
