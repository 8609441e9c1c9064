// The engine against itself, in memory: suites, groups, HelloRetryRequest, ALPN, client
// certificates, KeyUpdate, the edited ClientHello, and hostile bytes.
#include "lib/tls/session.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <random>

#include "lib/tls/crypto.h"
#include "lib/tls/key_share.h"
#include "lib/tls/messages.h"
#include "lib/tls/tls_testutil.h"

namespace lib::tls {
namespace {

using testutil::AcceptAny;
using testutil::MakeCert;
using testutil::Pump;

struct Pair {
  std::unique_ptr<Session> client, server;
};

// Fills in an accepting verifier and a fresh certificate only where the test left them empty, so a
// test sets just the fields it is about. Both configs are taken by value, which leaves the
// caller's copies usable for later comparisons.
Pair MakePair(ClientConfig cc, ServerConfig sc) {
  if (!cc.verify_certificate) cc.verify_certificate = AcceptAny();
  if (!sc.certificate) sc.certificate = MakeCert().credential;
  auto c = Session::NewClient(std::move(cc));
  auto s = Session::NewServer(std::move(sc));
  EXPECT_TRUE(c && s);
  return {std::move(*c), std::move(*s)};
}

// Start is called on the client alone, because the client speaks first. The server reacts to the
// bytes it is fed.
common::Result<void> Connect(Pair& p) {
  if (auto r = p.client->Start(); !r) return r;
  return Pump(*p.client, *p.server);
}

// Sends text one way and returns what the other side could read. TakeOutput also carries anything
// queued earlier, such as a KeyUpdate, so that message reaches the receiver ahead of the text.
std::string Exchange(Session& from, Session& to, const std::string& text) {
  EXPECT_TRUE(from.Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()}));
  to.Feed(from.TakeOutput());
  EXPECT_TRUE(to.Advance());
  std::string got;
  uint8_t buf[4096];
  for (;;) {
    const size_t n = to.Read(buf);
    if (n == 0) {
      // Advance stops after the first record with plaintext, so a text that spans several records
      // needs another Advance each time the buffer runs dry. The loop ends on an error or when no
      // further plaintext appears.
      if (!to.Advance() || to.PendingPlaintext().empty()) break;
      continue;
    }
    got.append(reinterpret_cast<char*>(buf), n);
  }
  return got;
}

struct SuiteGroupCase {
  uint16_t suite;
  uint16_t group;
  std::string key;
};

// Each row leaves the client one suite and one key share, so the negotiated values are forced and
// can be compared exactly. The rows are a selection that touches each listed suite, group and key
// kind, not the full product.
TEST(SessionTest, HandshakesEverySuiteGroupAndKeyKind) {
  const std::vector<SuiteGroupCase> cases = {
      {suite::kAes128GcmSha256, group::kX25519, "ec256"},
      {suite::kAes256GcmSha384, group::kSecp256r1, "rsa"},
      {suite::kChacha20Poly1305Sha256, group::kSecp384r1, "ed25519"},
      {suite::kAes128GcmSha256, group::kSecp384r1, "ec384"},
      {suite::kAes256GcmSha384, group::kX25519MLKEM768, "ec256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("suite {:x} group {} key {}", c.suite, c.group, c.key));
    ClientConfig cc;
    cc.server_name = "localhost";
    cc.cipher_suites = {c.suite};
    // The default group list does not hold the hybrid group, so both sides add it for the last
    // row. For the other rows it is just one more choice.
    cc.groups.push_back(group::kX25519MLKEM768);
    cc.key_share_groups = {c.group};
    ServerConfig sc;
    sc.groups.push_back(group::kX25519MLKEM768);
    sc.certificate = MakeCert(c.key).credential;
    auto p = MakePair(cc, sc);
    ASSERT_TRUE(Connect(p));
    ASSERT_TRUE(p.client->HandshakeDone());
    ASSERT_TRUE(p.server->HandshakeDone());
    EXPECT_EQ(p.client->Info().cipher_suite, c.suite);
    EXPECT_EQ(p.client->Info().group, c.group);
    // The server supports the group of the single share that was sent, so it has no reason to ask
    // for another hello.
    EXPECT_FALSE(p.client->Info().hello_retry);
    EXPECT_EQ(p.server->Info().server_name, "localhost");
    EXPECT_EQ(Exchange(*p.client, *p.server, "ping"), "ping");
    EXPECT_EQ(Exchange(*p.server, *p.client, "pong"), "pong");
  }
}

TEST(SessionTest, HelloRetryWhenNoShareFits) {
  ClientConfig cc;
  // The client shares only X25519 but still lists P-256 among its default groups. A server that
  // takes only P-256 must therefore ask for a second hello instead of failing.
  cc.key_share_groups = {group::kX25519};
  ServerConfig sc;
  sc.groups = {group::kSecp256r1};
  auto p = MakePair(cc, sc);
  ASSERT_TRUE(Connect(p));
  EXPECT_TRUE(p.client->Info().hello_retry);
  EXPECT_EQ(p.client->Info().group, group::kSecp256r1);
  EXPECT_EQ(Exchange(*p.client, *p.server, "after retry"), "after retry");
}

TEST(SessionTest, HelloRetryToTheHybridGroup) {
  ClientConfig cc;
  // The hybrid group is listed but not shared, so its key pair has to be created for the second
  // hello. That checks the retry path with a share much larger than the X25519 one.
  cc.groups = {group::kX25519, group::kX25519MLKEM768};
  cc.key_share_groups = {group::kX25519};
  ServerConfig sc;
  sc.groups = {group::kX25519MLKEM768};
  auto p = MakePair(cc, sc);
  ASSERT_TRUE(Connect(p));
  EXPECT_TRUE(p.client->Info().hello_retry);
  EXPECT_EQ(p.client->Info().group, group::kX25519MLKEM768);
  EXPECT_EQ(Exchange(*p.client, *p.server, "after retry"), "after retry");
}

// The lists do not overlap, so a retry cannot help either. Only the failure is checked, not which
// side reports it.
TEST(SessionTest, NoCommonGroupFails) {
  ClientConfig cc;
  cc.groups = {group::kX25519};
  ServerConfig sc;
  sc.groups = {group::kSecp384r1};
  auto p = MakePair(cc, sc);
  EXPECT_FALSE(Connect(p));
}

TEST(SessionTest, CompressedCertificate) {
  struct Case {
    std::vector<uint16_t> client, server;
    uint16_t used;
  };
  // The last value is the algorithm both ends should report, and 0 means the certificate went
  // uncompressed. In the second row the server lists Brotli first but has to use zlib, the only
  // one the client offers. In the last two rows nothing is shared, and the handshake must still
  // succeed.
  const std::vector<Case> cases = {
      {{compress::kBrotli, compress::kZlib}, {compress::kBrotli, compress::kZlib}, compress::kBrotli},
      {{compress::kZlib}, {compress::kBrotli, compress::kZlib}, compress::kZlib},
      {{compress::kBrotli}, {compress::kZlib}, 0},
      {{}, {compress::kBrotli}, 0},
  };
  for (const auto& c : cases) {
    ClientConfig cc;
    cc.certificate_compression = c.client;
    testutil::RecordingVerifier v;
    cc.verify_certificate = v.Fn();
    ServerConfig sc;
    sc.certificate = MakeCert("rsa").credential;
    sc.certificate_compression = c.server;
    auto p = MakePair(cc, sc);
    ASSERT_TRUE(Connect(p));
    EXPECT_EQ(p.client->Info().certificate_compression, c.used);
    EXPECT_EQ(p.server->Info().certificate_compression, c.used);
    // The verifier must get the certificate as it was before compression, so a wrong decompression
    // shows here even if the handshake ends.
    EXPECT_EQ(v.seen->at(0), sc.certificate->chain[0]);
  }
}

TEST(SessionTest, AlpnSelection) {
  ClientConfig cc;
  cc.alpn = {"h2", "http/1.1"};
  ServerConfig sc;
  // The callback walks the client's list and takes http/1.1, passing over h2 although it comes
  // first. This shows that the server's choice decides and that both ends then report it.
  sc.select_alpn = [](std::span<const std::string> offered) -> std::optional<std::string> {
    for (const auto& p : offered) {
      if (p == "http/1.1") return p;
    }
    return std::nullopt;
  };
  auto p = MakePair(cc, sc);
  ASSERT_TRUE(Connect(p));
  EXPECT_EQ(p.client->Info().alpn, "http/1.1");
  EXPECT_EQ(p.server->Info().alpn, "http/1.1");
}

TEST(SessionTest, ClientCertificate) {
  const auto client_cert = MakeCert("ec256", "client");
  struct Case {
    bool give;
    bool require;
    bool ok;
  };
  // The rows are a certificate given and required, none given but merely requested, and none given
  // though required. Only the last may fail.
  for (const Case c : {Case{true, true, true}, Case{false, false, true}, Case{false, true, false}}) {
    SCOPED_TRACE(fmt::format("give {} require {}", c.give, c.require));
    ClientConfig cc;
    if (c.give) cc.certificate = client_cert.credential;
    ServerConfig sc;
    sc.request_client_certificate = true;
    sc.require_client_certificate = c.require;
    testutil::RecordingVerifier seen;
    sc.verify_client_certificate = seen.Fn();
    auto p = MakePair(cc, sc);
    // The client's start is asserted apart from the pumping, so an expected failure in r can only
    // come from the exchange itself.
    ASSERT_TRUE(p.client->Start());
    auto r = Pump(*p.client, *p.server);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Text());
    if (c.ok) {
      // Without a certificate the optional case still connects, and the server sees an empty chain
      // rather than an error.
      EXPECT_EQ(p.server->Info().peer_certificates.size(), c.give ? 1u : 0u);
      if (c.give) {
        EXPECT_EQ(seen.seen->at(0), client_cert.credential->chain[0]);
      }
    }
  }
}

TEST(SessionTest, CertificateCheckFailureAbortsWithAlert) {
  ClientConfig cc;
  cc.verify_certificate = [](std::span<const std::vector<uint8_t>>,
                             std::string_view) -> common::Result<void> {
    return common::Fail("x509: certificate signed by unknown authority");
  };
  auto p = MakePair(cc, {});
  auto r = Connect(p);
  ASSERT_FALSE(r);
  // The local caller gets the verifier's own text unchanged, while the peer learns no more than
  // the alert code.
  EXPECT_EQ(r.error().Text(), "x509: certificate signed by unknown authority");
  // The server hears the alert.
  p.server->Feed(p.client->TakeOutput());
  auto s = p.server->Advance();
  ASSERT_FALSE(s);
  // The server opened the client's alert record and RemoteAlert turned its code into this text.
  EXPECT_EQ(s.error().Text(), "remote error: tls: bad certificate");
}

TEST(SessionTest, KeyUpdateBothWays) {
  auto p = MakePair({}, {});
  ASSERT_TRUE(Connect(p));
  // Several rounds are needed because each new key is derived from the one before. A side that
  // skipped or repeated a step would fail to open the next record.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(p.client->KeyUpdate(/*request_peer=*/true));
    // The KeyUpdate is still in the client's output and travels in front of this text. The server
    // must switch its read key between the two records.
    EXPECT_EQ(Exchange(*p.client, *p.server, "c" + std::to_string(round)), "c" + std::to_string(round));
    EXPECT_TRUE(p.server->Core().KeyUpdatePending());
    // The answer goes out before the server's next data.
    EXPECT_EQ(Exchange(*p.server, *p.client, "s" + std::to_string(round)), "s" + std::to_string(round));
    EXPECT_FALSE(p.server->Core().KeyUpdatePending());
    // This update is not an answer and asks for none, so only the server's write direction
    // changes.
    ASSERT_TRUE(p.server->KeyUpdate(false));
    EXPECT_EQ(Exchange(*p.server, *p.client, "x"), "x");
  }
}

TEST(SessionTest, EditedClientHelloIsSentAsGivenAndParsesBack) {
  ClientHello sent;
  ClientConfig cc;
  cc.edit_hello = [&sent](ClientHelloState& st) -> common::Result<void> {
    ClientHello& h = st.hello;
    h.extensions.insert(h.extensions.begin(), build::Grease(0x1a1a));
    if (auto r = st.AddKeyShare(group::kSecp256r1); !r) return r;
    const uint8_t raw[] = {1, 2, 3};
    h.extensions.push_back(build::Raw(0x4469, raw));
    h.extensions.push_back(build::Padding(100));
    // The copy is taken after the last edit, so it holds exactly what should go on the wire.
    sent = h;
    return {};
  };
  auto p = MakePair(cc, {});
  ASSERT_TRUE(p.client->Start());
  // auto drops the reference, so this is a copy and the hello stays in the client's output for
  // Pump to deliver.
  auto out = p.client->Output();
  ASSERT_GT(out.size(), 9u);
  // Record header, then the handshake header.
  auto parsed = ParseClientHello(std::span<const uint8_t>(out).subspan(9));
  ASSERT_TRUE(parsed) << parsed.error().Text();
  // Equality of the whole message shows that nothing was added, dropped or reordered after the
  // hook ran.
  EXPECT_EQ(*parsed, sent);
  EXPECT_EQ(parsed->extensions.front().type, 0x1a1a);
  EXPECT_EQ(parsed->extensions.back().type, ext::kPadding);
  ASSERT_TRUE(Pump(*p.client, *p.server));
  // Both ends hash the hello into their keys, so finishing shows that the client hashed the edited
  // bytes and not its first draft.
  EXPECT_TRUE(p.client->HandshakeDone());
}

TEST(SessionTest, RemovedGroupLeavesHelloAndShares) {
  ClientConfig cc;
  cc.key_share_groups = {group::kX25519, group::kSecp256r1};
  cc.edit_hello = [](ClientHelloState& st) -> common::Result<void> {
    // Removing the group has to change two extensions: a share left behind for a group no longer
    // listed would make the hello invalid.
    st.RemoveGroup(group::kX25519);
    return {};
  };
  auto p = MakePair(cc, {});
  ASSERT_TRUE(p.client->Start());
  auto parsed = ParseClientHello(std::span<const uint8_t>(p.client->Output()).subspan(9));
  ASSERT_TRUE(parsed);
  auto groups = read::U16List(parsed->Find(ext::kSupportedGroups)->data);
  auto shares = read::KeyShares(parsed->Find(ext::kKeyShare)->data);
  ASSERT_TRUE(groups && shares);
  // These are the default groups without X25519, in their old order.
  EXPECT_EQ(*groups, (std::vector<uint16_t>{group::kSecp256r1, group::kSecp384r1}));
  ASSERT_EQ(shares->size(), 1u);
  EXPECT_EQ((*shares)[0].group, group::kSecp256r1);
  ASSERT_TRUE(Pump(*p.client, *p.server));
  EXPECT_EQ(p.client->Info().group, group::kSecp256r1);
}

TEST(SessionTest, TamperedRecordsFailWithBadRecordMac) {
  auto p = MakePair({}, {});
  ASSERT_TRUE(Connect(p));
  const std::string text = "secret";
  ASSERT_TRUE(p.client->Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()}));
  auto rec = p.client->TakeOutput();
  // The record ends with the 16-byte authentication tag, so the flipped bit lies in the tag and
  // the ciphertext itself is intact.
  rec[rec.size() - 3] ^= 1;
  p.server->Feed(rec);
  auto r = p.server->Advance();
  ASSERT_FALSE(r);
  // OpenRecord adds the alert to the error as a detail, and the original error must still be
  // recognisable beneath it.
  EXPECT_TRUE(r.error().Is(ErrBadRecordMac));
  // A failed session stays failed and says so again.
  EXPECT_FALSE(p.server->Advance());
}

TEST(SessionTest, HostileBytesNeverCrash) {
  const std::vector<std::vector<uint8_t>> inputs = {
      {0x16, 0x03, 0x01, 0x00},                                // short header
      {0x16, 0x03, 0x01, 0xff, 0xff},                          // oversized record
      {0x63, 0x03, 0x01, 0x00, 0x01, 0x00},                    // unknown type
      {0x16, 0x03, 0x01, 0x00, 0x00},                          // empty handshake record
      {0x16, 0x03, 0x01, 0x00, 0x04, 0x01, 0x00, 0x00, 0x00},  // empty ClientHello
      {0x16, 0x03, 0x01, 0x00, 0x04, 0x01, 0xff, 0xff, 0xff},  // message too large
      {0x17, 0x03, 0x03, 0x00, 0x01, 0x00},                    // data before the handshake
      {0x15, 0x03, 0x03, 0x00, 0x01, 0x00},                    // short alert
      {0x14, 0x03, 0x03, 0x00, 0x01, 0x01},                    // ChangeCipherSpec first
      {0x16, 0x03, 0x01, 0x00, 0x04, 0x02, 0x00, 0x00, 0x00},  // ServerHello to a server
  };
  for (const auto& in : inputs) {
    // A failed session stays failed, so each input needs a fresh pair.
    auto p = MakePair({}, {});
    p.server->Feed(in);
    auto r = p.server->Advance();
    // The message header announces 0xffffff bytes. It must be refused on that length alone, since
    // the four bytes present would otherwise look like the start of a message still arriving.
    if (in.size() > 4 && in[0] == 0x16 && in[3] == 0 && in[4] == 0x04 && in[5] == 0x01 && in[6] == 0xff) {
      EXPECT_FALSE(r);
    } else if (in.size() >= 5 && !(in[0] == 0x16 && in[3] == 0 && in[4] == 4 && in.size() < 9)) {
      // The four-byte input matches neither branch, because a partial header only makes the
      // session wait. The oversized record does belong here: its five header bytes are enough to
      // refuse it.
      EXPECT_FALSE(r) << fmt::format("{:02x}", fmt::join(in, " "));
    }
    // And the client side sees the same bytes as a server's answer.
    ASSERT_TRUE(p.client->Start());
    // The outcome is not checked for the client; the call only has to return.
    p.client->Feed(in);
    (void)p.client->Advance();
  }
  // Random garbage and every truncation of a real first flight.
  std::mt19937 rng(7);
  auto p0 = MakePair({}, {});
  ASSERT_TRUE(p0.client->Start());
  const auto hello = p0.client->TakeOutput();
  for (size_t cut = 0; cut < hello.size(); cut += 7) {
    auto p = MakePair({}, {});
    std::vector<uint8_t> in(hello.begin(), hello.begin() + static_cast<ptrdiff_t>(cut));
    // Up to three bytes are overwritten at random places. The fixed seed makes a failure
    // repeatable, and the check for empty input avoids a modulo by zero when cut is 0.
    for (int i = 0; i < 3 && !in.empty(); ++i) in[rng() % in.size()] = static_cast<uint8_t>(rng());
    p.server->Feed(in);
    (void)p.server->Advance();
  }
}

// ServerHellos a client must refuse, each fed to a fresh client after its hello.
TEST(SessionTest, ClientRefusesBadServerHellos) {
  // Both exchanges supply well-formed shares, so a refusal comes from the field a case edits and
  // not from a broken key.
  auto x25519 = NewKeyExchange(group::kX25519);
  auto p384 = NewKeyExchange(group::kSecp384r1);
  ASSERT_TRUE(x25519 && p384);
  const KeyShareEntry good_share{group::kX25519, {(*x25519)->Share().begin(), (*x25519)->Share().end()}};
  struct Case {
    std::string name;
    std::function<void(ServerHello&)> edit;
    bool hello_retry_twice = false;
  };
  // A ServerHello meant to be acceptable, which each case then spoils in one place. The edits rely
  // on the order here: index 0 is the version and index 1 the key share.
  auto tls13 = [&](ServerHello& sh) {
    sh.cipher_suite = suite::kAes128GcmSha256;
    sh.extensions = {build::SelectedVersion(kVersionTls13), build::ServerKeyShare(good_share)};
  };
  // The TLS 1.2 counterpart, with extended master secret at index 0 and renegotiation info at
  // index 1. It has no selected version, so legacy_version counts.
  auto tls12 = [](ServerHello& sh) {
    sh.cipher_suite = suite::kEcdheEcdsaAes128GcmSha256;
    sh.extensions = {build::ExtendedMasterSecret(), build::RenegotiationInfo()};
  };
  const std::vector<Case> cases = {
      {"suite not offered",
       [&](ServerHello& sh) {
         tls13(sh);
         sh.cipher_suite = 0x1304;
       }},
      {"session id not echoed",
       [&](ServerHello& sh) {
         tls13(sh);
         sh.session_id.assign(32, 1);
       }},
      {"group without a share",
       [&](ServerHello& sh) {
         tls13(sh);
         // The share itself is valid, but the client holds no P-384 private key to use with it.
         sh.extensions[1] =
             build::ServerKeyShare({group::kSecp384r1, {(*p384)->Share().begin(), (*p384)->Share().end()}});
       }},
      {"invalid share",
       [&](ServerHello& sh) {
         tls13(sh);
         // The length is right, yet an all-zero X25519 share always leads to an all-zero secret,
         // which TLS requires the receiver to refuse.
         sh.extensions[1] = build::ServerKeyShare({group::kX25519, std::vector<uint8_t>(32, 0)});
       }},
      {"no key share",
       [&](ServerHello& sh) {
         tls13(sh);
         sh.extensions.pop_back();
       }},
      {"PSK not offered",
       [&](ServerHello& sh) {
         tls13(sh);
         sh.extensions.push_back(build::Raw(ext::kPreSharedKey, std::vector<uint8_t>{0, 0}));
       }},
      {"compression",
       [&](ServerHello& sh) {
         tls13(sh);
         sh.compression_method = 1;
       }},
      {"unknown version",
       [&](ServerHello& sh) {
         tls13(sh);
         sh.extensions[0] = build::SelectedVersion(0x0305);
       }},
      {"TLS 1.1",
       [&](ServerHello& sh) {
         tls12(sh);
         sh.legacy_version = 0x0302;
       }},
      {"hello retry for a group already shared",
       [&](ServerHello& sh) {
         // A HelloRetryRequest is a ServerHello with this fixed random. It asks for X25519, whose
         // share was already sent, so a second hello could not bring anything new.
         std::memcpy(sh.random.data(), kHelloRetryRandom, 32);
         sh.cipher_suite = suite::kAes128GcmSha256;
         sh.extensions = {build::SelectedVersion(kVersionTls13), build::HelloRetryGroup(group::kX25519)};
       }},
      {"second hello retry",
       [&](ServerHello& sh) {
         std::memcpy(sh.random.data(), kHelloRetryRandom, 32);
         sh.cipher_suite = suite::kAes128GcmSha256;
         // P-256 was listed without a share, so the first such request is legitimate. The flag
         // below feeds the same record twice, and only the repeat has to fail.
         sh.extensions = {build::SelectedVersion(kVersionTls13), build::HelloRetryGroup(group::kSecp256r1)};
       },
       true},
      {"TLS 1.2 without extended master secret",
       [&](ServerHello& sh) {
         tls12(sh);
         sh.extensions.erase(sh.extensions.begin());
       }},
      {"TLS 1.2 without ECDHE or AEAD",
       [&](ServerHello& sh) {
         tls12(sh);
         sh.cipher_suite = 0x009c;
       }},
      {"TLS 1.2 with a TLS 1.3 suite",
       [&](ServerHello& sh) {
         tls12(sh);
         sh.cipher_suite = suite::kAes128GcmSha256;
       }},
      {"TLS 1.2 renegotiation info",
       [&](ServerHello& sh) {
         tls12(sh);
         // On a first handshake the renegotiation value must be empty. These bytes announce a
         // value of one byte, which has no place there.
         sh.extensions[1] = build::Raw(ext::kRenegotiationInfo, std::vector<uint8_t>{1, 0});
       }},
      {"TLS 1.1 downgrade sentinel",
       [&](ServerHello& sh) {
         tls12(sh);
         // The marker fills the last 8 of the 32 random bytes, from 24 to 31.
         std::memcpy(sh.random.data() + 24, kDowngradeTls11, 8);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = MakePair({}, {});
    ASSERT_TRUE(p.client->Start());
    auto out = p.client->TakeOutput();
    auto ch = ParseClientHello(std::span<const uint8_t>(out).subspan(9));
    ASSERT_TRUE(ch);
    ServerHello sh;
    // Fresh random bytes keep the hello from looking like a retry or a downgrade unless the case
    // writes those values. The edit runs last so that it can override the echoed session id as
    // well.
    RandomBytes(sh.random);
    sh.session_id = ch->session_id;
    c.edit(sh);
    std::vector<uint8_t> rec;
    AppendPlainRecord(rec, ContentType::kHandshake, EncodeServerHello(sh));
    if (c.hello_retry_twice) {
      p.client->Feed(rec);
      ASSERT_TRUE(p.client->Advance());
    }
    p.client->Feed(rec);
    auto r = p.client->Advance();
    ASSERT_FALSE(r);
    if (c.name.find("sentinel") != std::string::npos) {
      EXPECT_TRUE(r.error().Is(ErrDowngrade));
    }
    // The alert went out.
    auto alert = p.client->TakeOutput();
    ASSERT_GE(alert.size(), 7u);
    // No write key exists yet, so the alert is a plain record of 5 header bytes and 2 body bytes.
    // Counting 7 back from the end finds its type byte even when a second hello comes before it.
    EXPECT_EQ(alert[alert.size() - 7], static_cast<uint8_t>(ContentType::kAlert));
  }
}

TEST(MessagesTest, ClientHelloRoundTripWithEveryBuilder) {
  ClientHello h;
  for (size_t i = 0; i < 32; ++i) h.random[i] = static_cast<uint8_t>(i);
  h.session_id.assign(32, 0xaa);
  h.cipher_suites = {0x0a0a, suite::kAes128GcmSha256};
  const std::vector<std::string> alpn = {"h2", "http/1.1"};
  const std::vector<uint16_t> versions = {0x2a2a, kVersionTls13, kVersionTls12};
  const std::vector<uint16_t> groups = {group::kX25519, group::kSecp256r1};
  const std::vector<KeyShareEntry> shares = {{0x2a2a, {0}}, {group::kX25519, std::vector<uint8_t>(32, 9)}};
  const std::vector<uint16_t> schemes = {sig::kEcdsaSecp256r1Sha256};
  const std::vector<uint16_t> comp = {compress::kBrotli};
  const uint8_t modes[] = {1};
  const uint8_t cookie[] = {5, 6};
  h.extensions = {build::Grease(0x0a0a),
                  build::ServerName("example.com"),
                  build::SupportedVersions(versions),
                  build::SupportedGroups(groups),
                  build::KeyShare(shares),
                  build::SignatureAlgorithms(schemes),
                  build::Alpn(alpn),
                  build::PskKeyExchangeModes(modes),
                  build::Cookie(cookie),
                  build::CompressCertificate(comp),
                  build::Raw(0xfe0d, cookie),
                  build::Padding(17)};
  const auto enc = EncodeClientHello(h);
  EXPECT_EQ(enc[0], 1);
  // The offset counts from the start of the encoded message, its 4-byte handshake header included,
  // whereas the parser below is given the body without that header.
  EXPECT_EQ(std::vector<uint8_t>(enc.begin() + kClientHelloSessionIdOffset,
                                 enc.begin() + kClientHelloSessionIdOffset + 32),
            h.session_id);
  auto back = ParseClientHello(std::span<const uint8_t>(enc).subspan(4));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, h);
  // Encoding the parsed hello again must give the same bytes, which catches details that a
  // comparison of fields could miss.
  EXPECT_EQ(EncodeClientHello(*back), enc);
  EXPECT_EQ(*read::ServerName(back->Find(ext::kServerName)->data), "example.com");
  EXPECT_EQ(*read::SupportedVersions(back->Find(ext::kSupportedVersions)->data), versions);
  EXPECT_EQ(*read::KeyShares(back->Find(ext::kKeyShare)->data), shares);
  EXPECT_EQ(*read::Alpn(back->Find(ext::kAlpn)->data), alpn);
  EXPECT_EQ(*read::Cookie(back->Find(ext::kCookie)->data), std::vector<uint8_t>({5, 6}));
  EXPECT_EQ(*read::CompressCertificate(back->Find(ext::kCompressCertificate)->data), comp);
  EXPECT_TRUE(IsGrease(0x0a0a));
  // A GREASE value has two equal bytes that both end in the digit a. 0x0a1a has the right digits
  // but unequal bytes.
  EXPECT_FALSE(IsGrease(0x0a1a));
}

TEST(MessagesTest, MalformedMessagesAreRefused) {
  ClientHello h;
  h.cipher_suites = {suite::kAes128GcmSha256};
  h.extensions = {build::Padding(2), build::Padding(3)};  // duplicate extension
  const auto dup = EncodeClientHello(h);
  EXPECT_FALSE(ParseClientHello(std::span<const uint8_t>(dup).subspan(4)));
  h.extensions = {build::Padding(2)};
  const auto ok = EncodeClientHello(h);
  // The subtraction removes the 2 padding bytes, the 4-byte extension header and the 2-byte length
  // of the extension list. What remains is a complete hello without extensions, so the loop must
  // skip that one cut.
  const size_t no_extensions = ok.size() - 2 - 4 - 2;  // a hello may end before its extensions
  for (size_t cut = 4; cut < ok.size(); ++cut) {
    if (cut == no_extensions) continue;
    EXPECT_FALSE(ParseClientHello(std::span<const uint8_t>(ok).subspan(4, cut - 4))) << cut;
  }
  auto trailing = ok;
  trailing.push_back(0);
  EXPECT_FALSE(ParseClientHello(std::span<const uint8_t>(trailing).subspan(4)));
  // The first entry is half a length field and the second announces five bytes but has one. In the
  // third the outer length fits, but the two bytes inside do not form a valid entry.
  const std::vector<std::vector<uint8_t>> bad_exts = {{0x00}, {0x00, 0x05, 0x00}, {0x00, 0x02, 0x00, 0x01}};
  for (const auto& b : bad_exts) {
    EXPECT_FALSE(read::Alpn(b));
    EXPECT_FALSE(read::KeyShares(b));
    EXPECT_FALSE(read::ServerName(b));
    EXPECT_FALSE(read::SupportedVersions(b));
  }
  // The shortest ServerHello body takes 2 + 32 + 1 + 2 + 1 = 38 bytes, so 37 is one short.
  EXPECT_FALSE(ParseServerHello(std::vector<uint8_t>(37, 0)));
  EXPECT_FALSE(ParseCertificate({}));
  // The scheme is there, followed by a signature of length 0.
  EXPECT_FALSE(ParseCertificateVerify(std::vector<uint8_t>{8, 4, 0, 0}));
  // Read in order, this is algorithm 1, an uncompressed length of 1 and no compressed bytes at
  // all.
  EXPECT_FALSE(ParseCompressedCertificate(std::vector<uint8_t>{0, 1, 0, 0, 1, 0, 0, 0}));
}

// The buffer starts at zlib's worst-case size and is cut to the length written back into n. The
// call needs its leading colons because compress is also a namespace of constants here.
std::vector<uint8_t> Zlib(std::span<const uint8_t> in) {
  uLongf n = compressBound(in.size());
  std::vector<uint8_t> out(n);
  ::compress(out.data(), &n, in.data(), in.size());
  out.resize(n);
  return out;
}

std::vector<uint8_t> Brotli(std::span<const uint8_t> in) {
  // n goes in as the capacity of the buffer and comes back as the number of bytes written.
  size_t n = BrotliEncoderMaxCompressedSize(in.size());
  std::vector<uint8_t> out(n);
  BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, in.size(), in.data(), &n, out.data());
  out.resize(n);
  return out;
}

TEST(MessagesTest, CompressedCertificateLimits) {
  CertificateMsg cm;
  cm.entries.push_back({testutil::MakeCert().credential->chain[0], {}});
  const auto plain = EncodeCertificate(cm);
  for (uint16_t alg : {compress::kZlib, compress::kBrotli}) {
    SCOPED_TRACE(alg);
    auto pack = [alg](std::span<const uint8_t> in) { return alg == compress::kZlib ? Zlib(in) : Brotli(in); };
    CompressedCertificateMsg m{alg, static_cast<uint32_t>(plain.size()), pack(plain)};
    auto back =
        ParseCompressedCertificate(std::span<const uint8_t>(EncodeCompressedCertificate(m)).subspan(4));
    ASSERT_TRUE(back);
    auto out = DecompressCertificate(*back);
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(*out, plain);
    // A size that differs from the one announced, either way.
    m.uncompressed_length = static_cast<uint32_t>(plain.size() - 1);
    EXPECT_FALSE(DecompressCertificate(m));
    m.uncompressed_length = static_cast<uint32_t>(plain.size() + 1);
    EXPECT_FALSE(DecompressCertificate(m));
    // Over the cap: refused before anything is inflated, and a bomb announcing a small size stops there.
    const std::vector<uint8_t> huge(kMaxDecompressedCertificate + 1, 0);
    // The data is one byte over the cap and announces its true size, so the cap is the only reason
    // to refuse it.
    m = {alg, static_cast<uint32_t>(huge.size()), pack(huge)};
    EXPECT_FALSE(DecompressCertificate(m));
    m.uncompressed_length = 1000;
    EXPECT_FALSE(DecompressCertificate(m));
    // Inflating to something that is not one Certificate message.
    const std::vector<uint8_t> junk(100, 7);
    // The junk unpacks to exactly the 100 bytes announced, so only the check of the message itself
    // can refuse it.
    m = {alg, 100, pack(junk)};
    EXPECT_FALSE(DecompressCertificate(m));
  }
  EXPECT_FALSE(DecompressCertificate({compress::kZstd, 10, {1, 2, 3}}));
}

TEST(RecordTest, SealOpenEverySuiteAndTamper) {
  for (uint16_t id : {suite::kAes128GcmSha256, suite::kAes256GcmSha384, suite::kChacha20Poly1305Sha256,
                      suite::kEcdheRsaAes128GcmSha256, suite::kEcdheEcdsaChacha20Poly1305}) {
    SCOPED_TRACE(id);
    const Suite* s = FindSuite(id);
    ASSERT_NE(s, nullptr);
    const std::vector<uint8_t> secret(32, 7), key(s->key_size, 3);
    // TLS 1.2 AES-GCM takes a fixed 4-byte part and sends the rest of the nonce with each record,
    // while ChaCha20 uses a full 12-byte IV. The TLS 1.3 suites ignore this value and derive
    // theirs from secret.
    const std::vector<uint8_t> iv(s->chacha ? 12 : 4, 5);
    auto w =
        s->tls13 ? RecordProtection::New13(*s, secret, true) : RecordProtection::New12(*s, key, iv, true);
    auto r =
        s->tls13 ? RecordProtection::New13(*s, secret, false) : RecordProtection::New12(*s, key, iv, false);
    ASSERT_TRUE(w && r);
    std::vector<uint8_t> out;
    const std::vector<uint8_t> msg(kMaxPlaintext, 0x42);
    ASSERT_TRUE((*w)->Seal(ContentType::kApplicationData, msg, 3, out));
    ASSERT_TRUE((*w)->Seal(ContentType::kHandshake, std::span(msg).first(5), 0, out));
    // One byte over the plaintext limit must be refused, just as the exact limit had to pass
    // above.
    EXPECT_FALSE((*w)->Seal(ContentType::kApplicationData, std::vector<uint8_t>(kMaxPlaintext + 1), 0, out));
    size_t at = 0;
    // Records have to be opened in the order they were sealed, because the sequence number enters
    // the nonce of each one. The third argument of Seal differs between the two calls, yet the
    // opened lengths must match the messages alone.
    for (auto [type, len] : {std::pair{ContentType::kApplicationData, kMaxPlaintext},
                             std::pair{ContentType::kHandshake, size_t{5}}}) {
      auto h = ParseRecordHeader(std::span(out).subspan(at, 5), kMaxCiphertext12);
      ASSERT_TRUE(h);
      auto opened = (*r)->Open(std::span(out).subspan(at, 5), std::span(out).subspan(at + 5, h->length));
      ASSERT_TRUE(opened) << opened.error().Text();
      EXPECT_EQ(opened->first, type);
      EXPECT_EQ(opened->second.size(), len);
      at += 5 + h->length;
    }
    // A replayed (or altered) record fails: the sequence number moved on.
    std::vector<uint8_t> again;
    ASSERT_TRUE((*w)->Seal(ContentType::kApplicationData, msg, 0, again));
    again.back() ^= 0x80;
    EXPECT_FALSE((*r)->Open(std::span(again).first(5), std::span(again).subspan(5)));
  }
  // 0x4101 is 16641, one more than the TLS 1.3 limit of 16384 + 256 = 16640. The header below
  // announces exactly 0x4100 and must pass.
  const uint8_t big[] = {0x17, 0x03, 0x03, 0x41, 0x01};
  EXPECT_FALSE(ParseRecordHeader(big, kMaxCiphertext13));
  const uint8_t ok[] = {0x17, 0x03, 0x03, 0x41, 0x00};
  EXPECT_TRUE(ParseRecordHeader(ok, kMaxCiphertext13));
}

TEST(KeyShareTest, GroupsAgreeAndRefuseBadPoints) {
  for (const GroupKind& g : GroupKinds()) {
    SCOPED_TRACE(g.name);
    auto c = g.client();
    ASSERT_TRUE(c);
    // The server side takes one step: from the client's share it gives both its own share and the
    // secret. The client needs Finish to reach the same secret.
    auto s = g.server((*c)->Share());
    ASSERT_TRUE(s);
    auto secret = (*c)->Finish(s->share);
    ASSERT_TRUE(secret);
    EXPECT_EQ(*secret, s->secret);
    std::vector<uint8_t> bad((*c)->Share().begin(), (*c)->Share().end());
    bad.pop_back();
    EXPECT_FALSE(g.server(bad));
    std::vector<uint8_t> zeros((*c)->Share().size(), 0);
    // For the NIST curves a leading 4 marks an uncompressed point, so the zeros get past the
    // format check and fail because they are not on the curve. In the hybrid share the 4 falls in
    // the ML-KEM part, and the X25519 half stays zero.
    if (g.id != group::kX25519) zeros[0] = 4;
    EXPECT_FALSE(g.server(zeros));
  }
}

TEST(KeyShareTest, HybridGivesItsX25519Half) {
  auto kx = NewKeyExchange(group::kX25519MLKEM768);
  ASSERT_TRUE(kx);
  // The share is the 1184-byte ML-KEM-768 key followed by the 32-byte X25519 key.
  ASSERT_EQ((*kx)->Share().size(), 1216u);
  auto priv = (*kx)->X25519PrivateKey();
  ASSERT_TRUE(priv);
  // The X25519 public key is the share's last 32 bytes: an exchange with it agrees.
  auto other = NewX25519KeyExchange();
  ASSERT_TRUE(other);
  // The secret is computed from both ends. The two results can agree only if priv belongs to the
  // public key in the last 32 bytes of the share.
  auto a = X25519(*priv, (*other)->Share());
  auto b = (*other)->Finish((*kx)->Share().last(32));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

}  // namespace
}  // namespace lib::tls
