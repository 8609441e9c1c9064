// Every obfs and protocol pair, stacked over a stream cipher on a loopback TCP pair as the outbound
// stacks them, against the test mirrors of the server's side.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>

#include "test/kit/run.h"
#include "test/kit/tcp_pair.h"
#include "test/kit/wire_conn.h"
#include "transport/shadowsocks/shadowstream/codec.h"
#include "transport/shadowsocks/shadowstream/packet.h"
#include "transport/shadowsocks/shadowstream/stream.h"
#include "transport/ssr/obfs/mirror_testutil.h"
#include "transport/ssr/obfs/obfs.h"
#include "transport/ssr/protocol/mirror_testutil.h"
#include "transport/ssr/protocol/protocol.h"
#include "transport/ssr/tools/rand_testutil.h"

namespace transport::ssr {
namespace {

using common::Result;
using common::net::Task;

constexpr const char* kObfs[] = {"plain", "http_simple", "http_post", "random_head", "tls1.2_ticket_auth"};
constexpr const char* kProtocols[] = {"origin",           "auth_sha1_v4", "auth_aes128_md5",
                                      "auth_aes128_sha1", "auth_chain_a", "auth_chain_b"};

std::vector<uint8_t> Seq(size_t n, uint8_t salt) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 31 + salt);
  return v;
}

// Runs one obfs and protocol pair over a loopback TCP pair against the mirrors: the client writes the
// address with a little data, then the rest, and reads the reply. A chunk the mirror refuses closes its
// end, so the client's read fails instead of waiting; the deadline ends a mirror that waits for bytes
// that never come.
void RunPair(const char* obfs_name, const char* protocol_name, tools::RandPtr obfs_rand = nullptr) {
  const std::vector<uint8_t> key(16, 0x5C);
  auto cipher = *shadowsocks::shadowstream::AESCFB(key);
  std::vector<uint8_t> request = {1, 127, 0, 0, 1, 0, 80};
  const auto body = Seq(6000, 3);
  request.insert(request.end(), body.begin(), body.end());
  const auto reply = Seq(9000, 5);
  obfs::Base ob{"example.com", 443, key, 16, "", std::move(obfs_rand), {}};
  auto picked = obfs::PickObfs(obfs_name, ob);
  ASSERT_TRUE(picked);
  protocol::Base pb{key, picked->overhead, "", nullptr, {}};
  auto proto = protocol::PickProtocol(protocol_name, pb);
  ASSERT_TRUE(proto);

  boost::asio::io_context io;
  auto [a, b] = testkit::ConnPair(io);
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  ASSERT_TRUE(a->SetDeadline(guard));
  ASSERT_TRUE(b->SetDeadline(guard));
  auto client_cipher = std::make_shared<shadowsocks::shadowstream::Conn>(picked->obfs->StreamConn(a), cipher);
  const auto iv = *client_cipher->ObtainWriteIV();
  auto client = (*proto)->StreamConn(client_cipher, iv);
  auto server_cipher = std::make_shared<shadowsocks::shadowstream::Conn>(
      std::make_shared<obfs::MirrorConn>(b, obfs_name, ob), cipher);

  std::vector<uint8_t> server_got;
  bool server_done = false;
  std::string server_error;
  boost::asio::co_spawn(
      io,
      [&]() -> Task<void> {
        auto client_iv = co_await server_cipher->ObtainReadIV();
        if (!client_iv) {
          server_error = client_iv.error().Text();
          b->Close();
          co_return;
        }
        auto mirror = protocol::NewMirror(protocol_name, pb, *client_iv, key);
        std::vector<uint8_t> src, buf(8192);
        while (server_got.size() < request.size()) {
          auto r = co_await server_cipher->Read(buf);
          if (!r) {
            server_error = r.error().Text();
            co_return;
          }
          src.insert(src.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*r));
          if (auto d = mirror->DecodeClient(server_got, src); !d) {
            server_error = d.error().Text();
            b->Close();
            co_return;
          }
        }
        std::vector<uint8_t> out;
        mirror->EncodeServer(out, reply);
        auto w = co_await server_cipher->Write(out);
        server_done = w.has_value();
      },
      boost::asio::detached);
  auto got = testkit::RunTask(io, [&]() -> Task<std::vector<uint8_t>> {
    std::vector<uint8_t> got, buf(4096);
    // The address and a little data first, then the rest, as the outbound and the relay write.
    auto w = co_await client->Write(std::span(request).first(40));
    if (!w) co_return got;
    w = co_await client->Write(std::span(request).subspan(40));
    if (!w) co_return got;
    while (got.size() < reply.size()) {
      auto r = co_await client->Read(buf);
      if (!r) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*r));
    }
    co_return got;
  }());
  EXPECT_EQ(server_error, "");
  EXPECT_EQ(server_got, request);
  EXPECT_TRUE(server_done);
  EXPECT_EQ(got, reply);
}

TEST(SsrStack, EveryObfsAndProtocolOverTcp) {
  for (const char* obfs_name : kObfs) {
    for (const char* protocol_name : kProtocols) {
      SCOPED_TRACE(std::string(obfs_name) + " + " + protocol_name);
      RunPair(obfs_name, protocol_name);
    }
  }
}

// One random head in 256 has a last random byte equal to the low byte of the CRC register over the bytes
// before it; that packet also checks out one byte short, and the server must still take all of it.
TEST(SsrStack, RandomHeadThatAlsoChecksOutOneByteShort) {
  for (int fill = 0; fill < 256; ++fill) {
    for (size_t n = 0; n < 96; ++n) {
      const std::vector<uint8_t> head(n + 4, uint8_t(fill));
      if ((~tools::Crc32(std::span(head).first(n + 3)) & 0xFF) != uint32_t(fill)) continue;
      auto rand = std::make_shared<tools::FakeRand>();
      rand->fill = fill;
      rand->draws = {n};
      RunPair("random_head", "auth_sha1_v4", rand);
      return;
    }
  }
  FAIL() << "no such head";
}

TEST(SsrStack, EveryProtocolDatagramOverStreamCipher) {
  const std::vector<uint8_t> key(32, 0x6D);
  auto cipher = *shadowsocks::shadowstream::Chacha20IETF(key);
  const auto to = common::net::Socksaddr::FromFqdn("example.com", 53);
  for (const char* protocol_name : kProtocols) {
    SCOPED_TRACE(protocol_name);
    protocol::Base pb{key, 0, "", nullptr, {}};
    auto proto = *protocol::PickProtocol(protocol_name, pb);
    auto wire = std::make_shared<testkit::WirePacketConn>();
    auto pc = proto->PacketConn(std::make_shared<shadowsocks::shadowstream::PacketConn>(wire, cipher));
    auto mirror = protocol::NewMirror(protocol_name, pb, {}, key);
    testkit::RunTask([&]() -> Task<void> {
      const auto query = Seq(700, 1);
      auto w = co_await pc->WriteTo(query, to);
      EXPECT_EQ(w.value_or(0), query.size());
      std::string sent = wire->sent.at(0).bytes;
      auto plain = shadowsocks::shadowstream::UnpackInplace(
          std::span(reinterpret_cast<uint8_t*>(sent.data()), sent.size()), *cipher);
      EXPECT_TRUE(plain);
      if (!plain) co_return;
      EXPECT_EQ(mirror->DecodeClientPacket(*plain).value_or(std::vector<uint8_t>{}), query);
      const auto answer = Seq(300, 9);
      const auto framed = mirror->EncodeServerPacket(answer);
      std::vector<uint8_t> packet(framed.size() + 64);
      auto packed = shadowsocks::shadowstream::Pack(packet, framed, *cipher);
      EXPECT_TRUE(packed);
      if (!packed) co_return;
      wire->inbox.push_back({std::string(packed->begin(), packed->end()), to});
      std::vector<uint8_t> buf(2048);
      auto r = co_await pc->ReadFrom(buf);
      EXPECT_TRUE(r);
      if (!r) co_return;
      EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r->n)), answer);
    }());
  }
}

}  // namespace
}  // namespace transport::ssr
