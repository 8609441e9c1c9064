// Drives Snell's readers with arbitrary server bytes: the reply reader fed the amounts it asks
// for, and the server packet decoder; a decoded source sent back as a client target must keep its
// address.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "transport/snell/codec.h"

using namespace transport::snell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  ReplyReader reply;
  size_t at = 0;
  while (size_t want = reply.Want()) {
    if (want > 255) std::abort();
    if (size - at < want) break;
    reply.Feed(in.subspan(at, want));
    at += want;
  }
  if (reply.Done() && reply.Err() && !reply.Err()->Is(ErrCommandNotSupport) &&
      !reply.Err()->As<ServerError>())
    std::abort();

  auto packet = DecodeServerPacket(in);
  if (!packet) return 0;
  if (packet->payload.data() < data || packet->payload.data() + packet->payload.size() != data + size)
    std::abort();
  const auto& ip = packet->from.Addr();
  if (!ip.IsValid()) std::abort();
  const auto target = transport::socks5::AddrFromStdAddrPort(ip, packet->from.Port());
  std::array<uint8_t, kMaxUDPHeader> header;
  const auto n = UDPPacketHeader(target, header);
  if (!n || *n != (ip.Is4() ? 9u : 21u)) std::abort();
  return 0;
}
