/*
 * Drives the REALITY client against one end of an in-memory pipe and inspects the ClientHello it
 * writes. Capture runs the handshake call and a reader side by side, and returns the hello
 * together with the call's result. The first test then plays the server: it derives the key from
 * its own private key and the hello's key share, and opens the session id with it. The second
 * checks key share choices that must fail without a hello.
 */
#include "component/reality/client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "common/net/pipe.h"
#include "lib/crypto/ecdh.h"
#include "lib/tls/messages.h"
#include "ntp/offset.h"
#include "test/kit/run.h"

namespace component::reality {
namespace {

using common::net::ConnPtr;
using common::net::Task;

struct Captured {
  std::vector<uint8_t> message;  // the ClientHello handshake message as sent
  // Unset until GetRealityConn returns, so a call that never ended can be told from one that
  // failed.
  std::optional<common::Result<std::shared_ptr<lib::tls::Stream>>> result;
};

// Runs the client until its ClientHello is out, then ends the connection; what it sent and how the
// call ended.
Captured Capture(lib::tls::ClientConfig cfg, component::tls::RealityConfigPtr settings) {
  Captured out;
  testkit::RunCo([&]() -> Task<void> {
    auto [client, server] = common::net::Pipe();
    auto ex = co_await boost::asio::this_coro::executor;
    // The lambda captures nothing and takes its inputs as parameters, because a coroutine copies
    // parameters into its frame while captures would die with the temporary lambda.
    boost::asio::co_spawn(
        ex,
        [](ConnPtr c, lib::tls::ClientConfig cfg, component::tls::RealityConfigPtr s,
           Captured* out) -> Task<void> {
          const common::Context background = common::Context::Background();
          auto r = co_await GetRealityConn(background, c, std::move(cfg), "Chrome", s);
          out->result = std::move(r);
          (void)c->Close();
        }(client, std::move(cfg), settings, &out),
        boost::asio::detached);
    std::vector<uint8_t> raw;
    std::vector<uint8_t> buf(4096);
    while (true) {
      // Nine bytes are the 5-byte record header plus the 4-byte handshake header, whose last three
      // bytes hold the big-endian body length. With 00 00 F8 the body is 248 bytes, so 257 are
      // awaited and 252 kept, without the record header.
      if (raw.size() >= 9) {
        const size_t len = size_t{raw[6]} << 16 | size_t{raw[7]} << 8 | raw[8];
        if (raw.size() >= 9 + len) {
          out.message.assign(raw.begin() + 5, raw.begin() + 9 + len);
          break;
        }
      }
      auto n = co_await server->Read(buf);
      // A client that fails early closes its end, which ends the loop here with message still
      // empty.
      if (!n || *n == 0) break;
      raw.insert(raw.end(), buf.begin(), buf.begin() + *n);
    }
    (void)server->Close();
  });
  return out;
}

// The server's long-term pair: the public half goes into the client settings, the private half
// stays with the test.
struct Keys {
  lib::crypto::Secret<32> priv;
  std::array<uint8_t, 32> pub{};
};

Keys NewKeys() {
  Keys k;
  k.priv = *lib::crypto::X25519GeneratePrivateKey();
  k.pub = *lib::crypto::X25519PublicKey(k.priv);
  return k;
}

TEST(RealityClient, SessionIdCarriesTheSealedToken) {
  const Keys server = NewKeys();
  auto settings = std::make_shared<component::tls::RealityConfig>();
  settings->PublicKey = server.pub;
  settings->ShortID = {0x01, 0x23, 0xab, 0xcd, 0, 0, 0, 0};
  lib::tls::ClientConfig cfg;
  cfg.server_name = "dest.test";
  cfg.groups = {lib::tls::group::kX25519, token::kGroupX25519MLKEM768, lib::tls::group::kSecp256r1};
  cfg.signature_schemes = {lib::tls::sig::kEcdsaSecp256r1Sha256, lib::tls::sig::kRsaPssRsaeSha256};
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(ntp::Now().time_since_epoch()).count();
  Captured c = Capture(cfg, settings);
  ASSERT_GT(c.message.size(), 4u);
  ASSERT_TRUE(c.result.has_value());
  EXPECT_FALSE(*c.result);

  auto hello = lib::tls::ParseClientHello(std::span<const uint8_t>(c.message).subspan(4));
  ASSERT_TRUE(hello);
  ASSERT_EQ(hello->session_id.size(), 32u);
  // The offset counts from the start of the message with its 4-byte header, so it applies to
  // c.message and not to the subspan parsed above.
  EXPECT_TRUE(std::equal(hello->session_id.begin(), hello->session_id.end(),
                         c.message.begin() + lib::tls::kClientHelloSessionIdOffset));
  // Without hybrid support the group is not offered.
  auto groups = lib::tls::read::U16List(hello->Find(lib::tls::ext::kSupportedGroups)->data);
  ASSERT_TRUE(groups);
  EXPECT_EQ(std::count(groups->begin(), groups->end(), token::kGroupX25519MLKEM768), 0);

  // The Ed25519 the proof check accepts is not offered in the hello.
  auto schemes = lib::tls::read::U16List(hello->Find(lib::tls::ext::kSignatureAlgorithms)->data);
  ASSERT_TRUE(schemes);
  EXPECT_EQ(*schemes, cfg.signature_schemes);

  auto shares = lib::tls::read::KeyShares(hello->Find(lib::tls::ext::kKeyShare)->data);
  ASSERT_TRUE(shares);
  ASSERT_EQ(shares->size(), 1u);
  ASSERT_EQ((*shares)[0].group, lib::tls::group::kX25519);
  // Yields the secret the client computed from its ephemeral key and server.pub.
  auto shared = lib::crypto::X25519(server.priv, (*shares)[0].key_exchange);
  ASSERT_TRUE(shared);
  auto key = token::AuthKey(shared->Span(), hello->random);
  ASSERT_TRUE(key);

  // Sealed over the hello with a zero session id, not over the hello as sent.
  std::vector<uint8_t> aad = c.message;
  EXPECT_FALSE(token::Open(*key, hello->random, hello->session_id, aad));
  // The session id is itself the sealed output, so it cannot be part of its own additional data;
  // both sides put 32 zero bytes in its place.
  std::fill_n(aad.begin() + lib::tls::kClientHelloSessionIdOffset, 32, 0);
  auto plain = token::Open(*key, hello->random, hello->session_id, aad);
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)[0], 1);
  EXPECT_EQ((*plain)[1], 8);
  EXPECT_EQ((*plain)[2], 2);
  EXPECT_EQ((*plain)[3], 0);
  uint64_t t = 0;
  // Bytes 4 to 7 are the time in big-endian order; 00 00 01 02 would read as 258.
  for (int i = 4; i < 8; ++i) t = t << 8 | (*plain)[i];
  EXPECT_GE(static_cast<int64_t>(t), before);
  EXPECT_LT(static_cast<int64_t>(t), before + 3600);
  EXPECT_TRUE(std::equal(plain->begin() + 8, plain->end(), settings->ShortID.begin()));
}

TEST(RealityClient, HellosWithoutAUsableKeyFailBeforeSending) {
  const Keys server = NewKeys();
  auto settings = std::make_shared<component::tls::RealityConfig>();
  settings->PublicKey = server.pub;
  struct Case {
    std::vector<uint16_t> key_share_groups;
    std::string err;
  } cases[] = {
      {{}, "nil keyShareKeys"},
      {{lib::tls::group::kSecp256r1}, "REALITY: the key share of group 23 is not X25519"},
  };
  // An explicitly empty share list differs from the untouched field of the first test, which
  // produced one X25519 share.
  for (const auto& c : cases) {
    lib::tls::ClientConfig cfg;
    cfg.server_name = "dest.test";
    cfg.key_share_groups = c.key_share_groups;
    Captured got = Capture(cfg, settings);
    // Capture fills message only after a whole hello has arrived, so empty means none did.
    EXPECT_TRUE(got.message.empty()) << c.err;
    ASSERT_TRUE(got.result.has_value());
    ASSERT_FALSE(*got.result);
    EXPECT_EQ(got.result->error().Text(), c.err);
  }
}

}  // namespace
}  // namespace component::reality
