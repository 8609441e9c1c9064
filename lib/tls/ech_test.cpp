// ECH between the engine's client and server, in memory: acceptance, a HelloRetryRequest, the
// rejection by a server with other keys or none, and the inner hello's wire form.
#include "lib/tls/ech.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string_view>

#include "lib/tls/ech_testutil.h"
#include "lib/tls/session.h"
#include "lib/tls/tls_testutil.h"

namespace lib::tls {
namespace {

using testutil::MakeCert;
using testutil::MakeEchKey;

constexpr std::string_view kSecret = "secret.example";
constexpr std::string_view kPublic = "public.example";

bool Holds(const std::vector<uint8_t>& wire, std::string_view text) {
  return std::search(wire.begin(), wire.end(), text.begin(), text.end()) != wire.end();
}

struct Run {
  common::Result<void> result;
  std::unique_ptr<Session> client, server;
  std::vector<uint8_t> wire;  // every byte the client sent
  std::vector<std::string> names_checked;
};

// The client offers `list`; the server holds `keys` (none: no ECH at all).
Run Handshake(std::vector<uint8_t> list, std::optional<std::vector<EchServerKey>> keys,
              std::vector<uint16_t> server_groups = {group::kX25519}) {
  Run run;
  // The callback goes into the client's config and may outlive this function, so the list is
  // shared rather than captured by reference.
  auto names = std::make_shared<std::vector<std::string>>();
  ClientConfig cc;
  cc.server_name = std::string(kSecret);
  cc.alpn = {"h2"};
  cc.ech_config_list = std::move(list);
  cc.verify_certificate = [names](std::span<const std::vector<uint8_t>>, std::string_view name) {
    names->emplace_back(name);
    return common::Result<void>{};
  };
  ServerConfig sc;
  sc.certificate = MakeCert().credential;
  sc.groups = std::move(server_groups);
  sc.select_alpn = [](std::span<const std::string> offered) {
    return std::optional<std::string>(offered[0]);
  };
  // Without keys the callback stays unset, which is what makes a server without ECH.
  if (keys) sc.ech_keys = [k = *keys]() -> common::Result<std::vector<EchServerKey>> { return k; };
  run.client = std::move(*Session::NewClient(cc));
  run.server = std::move(*Session::NewServer(sc));
  run.result = run.client->Start();
  // An error from Start skips the loop and leaves wire empty. Otherwise the loop ends at the first
  // failure, when both sides fall silent, or after 16 rounds, so that a stuck handshake can't hang
  // the test.
  for (int i = 0; i < 16 && run.result; ++i) {
    // Both outputs are taken before either side is fed, so a reply travels in the next round.
    auto up = run.client->TakeOutput();
    auto down = run.server->TakeOutput();
    if (up.empty() && down.empty()) break;
    run.wire.insert(run.wire.end(), up.begin(), up.end());
    run.server->Feed(up);
    if (auto r = run.server->Advance(); !r) run.result = r;
    run.client->Feed(down);
    if (auto r = run.client->Advance(); !r && run.result) run.result = r;
  }
  run.names_checked = *names;
  return run;
}

TEST(EchTest, AcceptedHidesTheInnerName) {
  for (bool retry : {false, true}) {
    SCOPED_TRACE(retry ? "after a HelloRetryRequest" : "first flight");
    auto k = MakeEchKey(std::string(kPublic));
    // The client sends no P-256 key share in its first hello, so a server limited to that group
    // has to ask for another hello.
    std::vector<uint16_t> groups = {retry ? group::kSecp256r1 : group::kX25519};
    auto run = Handshake(k.config_list, std::vector<EchServerKey>{k.key}, groups);
    ASSERT_TRUE(run.result) << run.result.error().Text();
    ASSERT_TRUE(run.client->HandshakeDone());
    EXPECT_TRUE(run.client->Info().ech_accepted);
    EXPECT_TRUE(run.server->Info().ech_accepted);
    EXPECT_EQ(run.client->Info().hello_retry, retry);
    EXPECT_EQ(run.server->Info().server_name, kSecret);
    EXPECT_EQ(run.client->Info().alpn, "h2");
    EXPECT_EQ(run.names_checked, std::vector<std::string>{std::string(kSecret)});
    // Finding the public name shows that Holds can see a name sent in the clear, which gives the
    // absence of the secret one its meaning.
    EXPECT_TRUE(Holds(run.wire, kPublic));
    EXPECT_FALSE(Holds(run.wire, kSecret));
    // The connection carries data both ways.
    ASSERT_TRUE(run.client->Write(std::vector<uint8_t>{'p', 'i', 'n', 'g'}));
    run.server->Feed(run.client->TakeOutput());
    ASSERT_TRUE(run.server->Advance());
    uint8_t buf[8];
    EXPECT_EQ(run.server->Read(buf), 4u);
  }
}

TEST(EchTest, RejectionFailsAfterTheOuterHandshakeIsVerified) {
  auto offered = MakeEchKey(std::string(kPublic));
  auto other = MakeEchKey(std::string(kPublic));  // the same config id, another key
  struct Case {
    std::string name;
    std::optional<std::vector<EchServerKey>> keys;
    std::vector<uint16_t> groups = {group::kX25519};
  };
  // A server with the wrong key can't open the payload, and one without ECH has no key to try;
  // both answer the outer hello, so the client ends with the same error. The P-256 cases repeat
  // this with a second hello.
  const std::vector<Case> cases = {
      {"wrong key", std::vector<EchServerKey>{other.key}},
      {"wrong key, HelloRetryRequest", std::vector<EchServerKey>{other.key}, {group::kSecp256r1}},
      {"server without ECH", std::nullopt},
      {"server without ECH, HelloRetryRequest", std::nullopt, {group::kSecp256r1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = Handshake(offered.config_list, c.keys, c.groups);
    ASSERT_FALSE(run.result);
    EXPECT_TRUE(run.result.error().Is(ErrEchRejected)) << run.result.error().Text();
    EXPECT_EQ(AlertOf(run.result.error()), Alert::kEchRequired);
    // Asserted, since the next line dereferences it; the detail is attached even when there are no
    // retry configurations.
    ASSERT_NE(run.result.error().As<EchRejection>(), nullptr);
    EXPECT_TRUE(run.result.error().As<EchRejection>()->retry_configs.empty());
    EXPECT_FALSE(run.client->HandshakeDone());
    EXPECT_FALSE(run.server->Info().ech_accepted);
    EXPECT_EQ(run.server->Info().server_name, kPublic);
    // The server's certificate was checked for the public name only.
    EXPECT_EQ(run.names_checked, std::vector<std::string>{std::string(kPublic)});
    EXPECT_FALSE(Holds(run.wire, kSecret));
  }
}

// The server facing outer hellos whose ECH extension was changed on the way.
TEST(EchTest, ServerOnTamperedOuterHellos) {
  auto k = MakeEchKey(std::string(kPublic));
  ClientConfig cc;
  cc.server_name = std::string(kSecret);
  cc.ech_config_list = k.config_list;
  cc.verify_certificate = testutil::AcceptAny();
  auto client = Session::NewClient(cc);
  ASSERT_TRUE(client && (*client)->Start());
  const auto flight = (*client)->TakeOutput();
  // Skips the 5-byte record header and the 4-byte handshake header, as ParseClientHello takes the
  // body. This relies on the hello filling a single record.
  auto hello = ParseClientHello(std::span<const uint8_t>(flight).subspan(5 + 4));
  ASSERT_TRUE(hello);
  struct Case {
    std::string name;
    std::function<void(std::vector<uint8_t>&)> edit;
    bool fails;  // else served as the outer hello
  };
  // A flipped last byte makes decryption fail, and the inner marker holds nothing to decrypt, so
  // both fall back to the outer hello. Truncated data leaves the payload one byte short of its
  // stated length and empty data has no type byte, so those two can't be parsed.
  const std::vector<Case> cases = {
      {"payload changed", [](std::vector<uint8_t>& d) { d.back() ^= 1; }, false},
      {"inner type in the outer hello", [](std::vector<uint8_t>& d) { d = {kEchInner}; }, false},
      {"truncated", [](std::vector<uint8_t>& d) { d.resize(d.size() - 1); }, true},
      {"empty", [](std::vector<uint8_t>& d) { d.clear(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits its own copy; encoding it again makes the enclosing lengths fit the changed
    // extension.
    ClientHello h = *hello;
    c.edit(h.Find(ext::kEncryptedClientHello)->data);
    const auto msg = EncodeClientHello(h);
    // A handshake record (22) with version bytes 3, 1 and a two-byte length; msg already starts
    // with its handshake header.
    std::vector<uint8_t> record = {22, 3, 1, static_cast<uint8_t>(msg.size() >> 8),
                                   static_cast<uint8_t>(msg.size())};
    record.insert(record.end(), msg.begin(), msg.end());
    ServerConfig sc;
    sc.certificate = MakeCert().credential;
    sc.ech_keys = [key = k.key]() -> common::Result<std::vector<EchServerKey>> {
      return std::vector<EchServerKey>{key};
    };
    auto server = Session::NewServer(sc);
    ASSERT_TRUE(server);
    (*server)->Feed(record);
    auto r = (*server)->Advance();
    EXPECT_EQ(!r, c.fails);
    EXPECT_FALSE((*server)->Info().ech_accepted);
    if (!c.fails) {
      EXPECT_EQ((*server)->Info().server_name, kPublic);
    }
  }
}

TEST(EchTest, ConfigListsTheClientCannotUse) {
  auto k = MakeEchKey(std::string(kPublic));
  std::vector<uint8_t> unsupported_kem = k.config_list;
  // Before kem_id come 2 bytes of list length, 4 of version and config length and 1 of config_id,
  // so it sits at offsets 7 and 8.
  unsupported_kem[2 + 4 + 1] = 0x00;  // kem_id 0x0020 becomes 0x0000
  unsupported_kem[2 + 4 + 2] = 0x00;
  // The first list promises one byte more than it has, the second parses but names no usable KEM,
  // and the third is well formed and holds nothing.
  const std::vector<std::pair<std::string, std::vector<uint8_t>>> cases = {
      {"truncated", std::vector<uint8_t>(k.config_list.begin(), k.config_list.end() - 1)},
      {"unsupported KEM", unsupported_kem},
      {"no configs", {0, 0}},
  };
  for (const auto& [name, list] : cases) {
    SCOPED_TRACE(name);
    auto run = Handshake(list, std::vector<EchServerKey>{k.key});
    ASSERT_FALSE(run.result);
    EXPECT_TRUE(run.wire.empty());  // nothing goes out without ECH
  }
}

TEST(EchTest, InnerEncodingRoundTrip) {
  auto k = MakeEchKey(std::string(kPublic), 1, 40);
  auto config = ParseEchConfig(k.key.config);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->public_name, kPublic);
  ClientHello inner;
  // Encoding drops this id, so the comparison below holds only if decoding takes it back from the
  // outer hello.
  inner.session_id.assign(32, 9);
  inner.cipher_suites = {suite::kAes128GcmSha256};
  inner.extensions = {build::ServerName("a.example"), Extension{ext::kEncryptedClientHello, {kEchInner}},
                      build::Alpn(std::vector<std::string>{"h2"})};
  // One name for each padding rule, with a maximum of 40: 9 bytes give 31, an empty name gives 49
  // and 47 bytes give 0, before the rounding to 32.
  for (std::string_view name : {"a.example", "", "a-much-longer-name-than-forty-bytes.example.com"}) {
    SCOPED_TRACE(name);
    const auto encoded = ech::EncodeInner(inner, *config, name);
    EXPECT_EQ(encoded.size() % 32, 0u);
    ClientHello outer = inner;
    auto back = ech::DecodeInner(encoded, outer);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, inner);
  }
  // ech_outer_extensions pulls extensions from the outer hello in its order.
  ClientHello compressed = inner;
  compressed.session_id.clear();
  // The list is 4 bytes long and names types 0 and 16, server_name and ALPN.
  compressed.extensions = {Extension{kEchOuterExtensions, {4, 0, 0, 0, 16}},
                           Extension{ext::kEncryptedClientHello, {kEchInner}}};
  auto enc = EncodeClientHello(compressed);
  enc.erase(enc.begin(), enc.begin() + 4);
  auto back = ech::DecodeInner(enc, inner);
  ASSERT_TRUE(back) << back.error().Text();
  // inner serves as the outer hello here. Its ECH extension lies between the two wanted ones and
  // is passed over, so items 0 and 2 come out side by side where the list stood.
  EXPECT_EQ(back->extensions[0], inner.extensions[0]);
  EXPECT_EQ(back->extensions[1], inner.extensions[2]);
  // Bad forms: padding that is not zero, an outer reference to ECH itself, one out of order.
  auto nonzero = ech::EncodeInner(inner, *config, "a.example");
  // The last byte is padding, as this name gets at least 31 bytes of it.
  nonzero.back() = 1;
  EXPECT_FALSE(ech::DecodeInner(nonzero, inner));
  // fe 0d is the ECH type itself. In the second list 16 matches the last outer extension, so the
  // search for 0 has nothing left to look at.
  for (std::vector<uint8_t> list :
       {std::vector<uint8_t>{2, 0xfe, 0x0d}, std::vector<uint8_t>{4, 0, 16, 0, 0}}) {
    compressed.extensions[0].data = list;
    auto e = EncodeClientHello(compressed);
    e.erase(e.begin(), e.begin() + 4);
    EXPECT_FALSE(ech::DecodeInner(e, inner));
  }
}

}  // namespace
}  // namespace lib::tls
