// Drives the server's handshake over an in-memory stream. The first byte picks the xor mode and the
// input's form: the client's bytes as they are, or a hello built here (key-exchange block and
// length field sealed correctly, for one X25519 hop or for three hops: X25519, ML-KEM-768, X25519)
// whose length value
// comes from the next two bytes and whose sealed body is the rest of the input (with a live ticket
// in front when asked), so that the fuzzer reaches what lies behind the ciphers.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/convert/base64.h"
#include "lib/crypto/ecdh.h"
#include "lib/crypto/mlkem.h"
#include "transport/vless/encryption/common_conn.h"
#include "transport/vless/encryption/hello.h"
#include "transport/vless/encryption/instance.h"

using namespace transport::vless::encryption;
using common::Result;
using common::net::Task;

namespace {

// The client's stream: fixed input, then EOF; writes are dropped.
class Feed final : public common::net::Conn {
 public:
  explicit Feed(std::vector<uint8_t> in) : in_(std::move(in)) {}
  Task<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (pos_ >= in_.size()) co_return common::Fail(common::errors::ErrEOF);
    const size_t n = std::min(buf.size(), in_.size() - pos_);
    std::copy_n(in_.begin() + static_cast<ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    co_return n;
  }
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override { co_return buf.size(); }
  Result<void> Close() override { return {}; }
  common::net::Addr LocalAddr() const override { return {}; }
  common::net::Addr RemoteAddr() const override { return {}; }
  Result<void> SetDeadline(common::net::Deadline) override { return {}; }
  Result<void> SetReadDeadline(common::net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(common::net::Deadline) override { return {}; }

 private:
  std::vector<uint8_t> in_;
  size_t pos_ = 0;
};

std::string B64(std::span<const uint8_t> b) {
  return common::convert::EncodeBase64({reinterpret_cast<const char*>(b.data()), b.size()},
                                       common::convert::Base64Alphabet::RawURL);
}

struct World {
  boost::asio::io_context purge;  // never run
  // [one hop, three hops][mode]
  std::shared_ptr<ServerInstance> servers[2][3];
  std::shared_ptr<ClientInstance> clients[2][3];
  PfsKey pfs;

  World() {
    std::vector<uint8_t> x1(32, 1), x2(32, 2), seed(64, 3);
    auto p1 = lib::crypto::X25519PublicKey(x1).value();
    auto p2 = lib::crypto::X25519PublicKey(x2).value();
    auto dk = lib::crypto::MlKem768DecapsulationKey::FromSeed(std::span(seed).first(32),
                                                              std::span(seed).subspan(32))
                  .value();
    const char* modes[] = {"native", "xorpub", "random"};
    for (int m = 0; m < 3; ++m) {
      const std::string head = std::string("mlkem768x25519plus.") + modes[m];
      servers[0][m] = NewServer(head + ".600." + B64(x1) + ".100-35-35", purge.get_executor()).value();
      clients[0][m] = NewClient(head + ".0rtt." + B64(p1)).value();
      servers[1][m] = NewServer(head + ".600." + B64(x1) + "." + B64(seed) + "." + B64(x2) + ".100-35-35",
                                purge.get_executor())
                          .value();
      clients[1][m] =
          NewClient(head + ".0rtt." + B64(p1) + "." + B64(dk.EncapsulationKey()) + "." + B64(p2)).value();
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World;
  if (size < 3) return 0;
  const int mode = data[0] % 3;
  const bool build = data[0] & 0x10;
  const bool with_ticket = data[0] & 0x20;
  const int hops = data[0] >> 7;
  auto& server = world->servers[hops][with_ticket ? 0 : mode];
  auto& client = world->clients[hops][with_ticket ? 0 : mode];
  std::span<const uint8_t> rest(data + 3, size - 3);

  // A live ticket of this run alone: every ticket is purged at the end, so that runs do not pile up
  // sessions.
  const Ticket ticket = with_ticket ? server->IssueTicket(world->pfs) : Ticket{};
  std::vector<uint8_t> in;
  if (!build) {
    in.assign(data + 1, data + size);
  } else {
    const size_t r = client->RelaysLength();
    in.resize(kIVSize + r + kLengthSize);
    std::span<uint8_t, kIVSize> iv(in.data(), kIVSize);
    FillRandom(iv);
    auto secret = BuildRelays(client->Keys(), client->Mode(), iv, std::span(in).subspan(kIVSize, r));
    if (!secret) std::abort();
    auto hs = HandshakeAEAD(iv, *secret, data[0] & 0x40).value();
    const uint16_t value = with_ticket ? kSealedTicketSize : static_cast<uint16_t>(data[1] << 8 | data[2]);
    if (!SealLength(hs, value, std::span(in).subspan(kIVSize + r))) std::abort();
    const std::span<const uint8_t> plain = with_ticket ? std::span<const uint8_t>(ticket) : rest;
    const std::vector<uint8_t> body(plain.begin(), plain.end());
    const size_t at = in.size();
    in.resize(at + body.size() + kTagSize);
    if (!hs.Seal(body, {}, std::span(in).subspan(at))) std::abort();
    if (with_ticket) in.insert(in.end(), rest.begin(), rest.end());
  }

  std::vector<uint8_t> sink;
  const size_t head = kIVSize + server->RelaysLength() + kLengthSize;
  bool done = false;
  boost::asio::io_context io;
  auto run = [&]() -> boost::asio::awaitable<void> {
    auto conn = std::make_shared<Feed>(std::move(in));
    auto r = co_await server->Handshake(conn, &sink);
    if (r) {
      std::vector<uint8_t> buf(4096);
      for (int i = 0; i < 8; ++i) {
        auto n = co_await (*r)->Read(buf);
        if (!n) break;
      }
    }
    done = true;
  };
  boost::asio::co_spawn(io, run(), boost::asio::detached);
  io.run();
  server->PurgeOnce(int64_t{1} << 50);  // and the tickets of full handshakes
  if (!done || sink.size() > head) std::abort();
  return 0;
}
