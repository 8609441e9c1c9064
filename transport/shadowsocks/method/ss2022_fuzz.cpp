// Drives the 2022 readers with arbitrary bytes. The first byte picks the method (single-user AES,
// ChaCha, or AES with an identity key and two users, one of whom seals) and the reader: the rest is parsed as
// a request's variable header and as the plaintext of both datagram bodies, opened as a client's datagram the
// way a server opens it, and sealed as a datagram payload that must open to itself.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "transport/shadowsocks/method/ss2022_codec.h"

using namespace transport::shadowsocks::method;
using namespace transport::shadowsocks::method::ss2022;

namespace {

// A server's method and a client's that it serves.
struct Pair {
  const Config& server;
  const Config& client;
};

Pair Pick(uint8_t b) {
  static const common::SystemClock clock = [] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  };
  static const std::string k16a = common::convert::EncodeBase64(std::string(16, 'a'));
  static const std::string k16b = common::convert::EncodeBase64(std::string(16, 'b'));
  static const std::string k32 = common::convert::EncodeBase64(std::string(32, 'c'));
  static const auto aes = *ParseConfig(kSpecs[0], k16a, clock);
  static const auto chacha = *ParseConfig(kSpecs[2], k32, clock);
  static const auto multi = *ParseConfig(kSpecs[0], k16a + ":" + k16b + ":" + k16a, clock);
  static const auto user = *ParseConfig(kSpecs[0], k16a + ":" + k16b, clock);
  switch (b % 3) {
    case 0:
      return {*aes, *aes};
    case 1:
      return {*chacha, *chacha};
    default:
      return {*multi, *user};
  }
}

// What a server does with a client's datagram, without its session table.
Result<Datagram> OpenAsServer(const Config& cfg, std::span<uint8_t> pkt) {
  std::array<uint8_t, 16> header{};
  std::span<uint8_t> body = pkt;
  Bytes key = cfg.UserKey();
  if (IsAes(cfg.spec.kind)) {
    const size_t ids = cfg.MultiUser() ? 16 : 0;
    if (pkt.size() < 16 + ids + kTag) return common::Fail(ErrBadHeader);
    if (!lib::crypto::AesDecryptBlock(cfg.keys.front(), pkt.first(16), header)) std::abort();
    if (cfg.MultiUser()) {
      std::array<uint8_t, 16> hash;
      if (!lib::crypto::AesDecryptBlock(cfg.keys.front(), pkt.subspan(16, 16), hash)) std::abort();
      for (size_t j = 0; j < 16; ++j) hash[j] ^= header[j];
      auto it = cfg.users.find(hash);
      if (it == cfg.users.end()) return common::Fail(ErrUnknownUser);
      key = it->second;
    }
    body = pkt.subspan(16 + ids);
  }
  return OpenBody(cfg, kTypeClient, header, body, key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto [cfg, client] = Pick(data[0]);
  const std::vector<uint8_t> in(data + 1, data + size);

  std::vector<uint8_t> work = in;
  if (auto v = ParseVariable(work);
      v && (v->first.data() < work.data() || v->first.data() + v->first.size() > work.data() + work.size())) {
    std::abort();
  }
  for (uint8_t type : {kTypeClient, kTypeServer}) {
    work = in;
    if (auto d = ParseBody(cfg, type, work);
        d && d->payload.data() + d->payload.size() > work.data() + work.size()) {
      std::abort();
    }
  }
  work = in;
  (void)OpenAsServer(cfg, work);

  const auto dest = common::net::Socksaddr::FromFqdn("fuzz.test", 443);
  std::vector<uint8_t> sealed(in.size() + 1024);
  auto pkt = SealPacket(client, sealed, kTypeClient, 7, 9, 0, dest, in, client.UserKey(), true);
  if (!pkt) std::abort();
  auto opened = OpenAsServer(cfg, *pkt);
  if (!opened || opened->session != 7 || opened->packet != 9 || !(opened->addr == dest) ||
      opened->payload.size() != in.size() || !std::equal(in.begin(), in.end(), opened->payload.begin())) {
    std::abort();
  }
  return 0;
}
