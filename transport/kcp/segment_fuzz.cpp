// libFuzzer target: the KCP segment reader over one datagram, the state machine's input path with the
// datagram fed to a session, and the FEC reader over datagrams split from the input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "transport/kcp/fec.h"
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

  // FEC: the input is a run of (length byte, datagram) records into a 3+2 decoder.
  auto dec = transport::kcp::FecDecoder::New(3, 2, 4);
  std::vector<std::vector<uint8_t>> out;
  std::span<const uint8_t> rest(data, size);
  while (!rest.empty()) {
    const size_t n = std::min<size_t>(rest[0], rest.size() - 1);
    (void)dec->Decode(rest.subspan(1, n), out);
    rest = rest.subspan(1 + n);
  }
  return 0;
}
