// Fingerprint names, each fingerprint's ClientHello against its table, the hello edits, and
// fingerprinted clients against openssl s_server.
#include "component/tls/fingerprint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "common/context.h"
#include "common/net/pipe.h"
#include "component/http/http_testutil.h"
#include "component/tls/hello_layout.h"
#include "component/tls/tls_testutil.h"
#include "component/tls/uconn.h"
#include "lib/tls/messages.h"
#include "test/kit/log_capture.h"
#include "test/kit/testdata.h"

namespace component::tls {
namespace {

namespace asio = boost::asio;
namespace ltls = lib::tls;
using namespace testutil;

// GREASE values repeat one byte whose low nibble is a. 0x1a1a passes both checks; 0x1a2a passes
// the nibble mask but fails because its bytes differ.
bool IsGrease(uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

// The list mirrors the lookup table entry by entry. "random" is left out because it is not a table
// key and its result varies between processes.
TEST(FingerprintTest, NamesGiveTheirClientAndVersion) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"chrome", "Chrome", "133"},
      {"firefox", "Firefox", "120"},
      {"safari", "Safari", "16.0"},
      {"ios", "iOS", "14"},
      {"android", "Android", "11"},
      {"edge", "Edge", "85"},
      {"360", "360Browser", "7.5"},
      {"qq", "QQBrowser", "11.1"},
      {"chrome120", "Chrome", "120"},
      {"firefox120", "Firefox", "120"},
      {"safari16", "Safari", "16.0"},
      {"chrome_psk", "Chrome", "100_PSK"},
      {"chrome_psk_shuffle", "Chrome", "106"},
      {"chrome_padding_psk_shuffle", "Chrome", "114_PSK"},
      {"chrome_pq", "Chrome", "115_PQ"},
      {"chrome_pq_psk", "Chrome", "115_PQ_PSK"},
      {"randomized", "Randomized", "0"},
  };
  for (const auto& [name, client, version] : cases) {
    SCOPED_TRACE(name);
    auto id = GetFingerprint(name);
    // Stops the test before the dereferences below if a name is not found.
    ASSERT_TRUE(id);
    EXPECT_EQ(id->client, client);
    EXPECT_EQ(id->version, version);
    // Every identifier has a hello.
    EXPECT_TRUE(LayoutOf(*id));
  }
}

// The global name is process-wide state, so the test clears it before its first check and again at
// the end; otherwise later lookups of an empty name would depend on test order.
TEST(FingerprintTest, EmptyNoneUnknownAndGlobal) {
  testkit::LogCapture logs;
  SetGlobalClientFingerprint("");
  EXPECT_FALSE(GetFingerprint(""));
  EXPECT_FALSE(GetFingerprint("none"));
  // Both silent cases have run by now, so a count of zero shows that neither one warned.
  EXPECT_EQ(logs.Count("wrong clientFingerprint"), 0);
  // Lookup is case-sensitive: "Chrome" is a client label, not a user's name, and counts as
  // unknown.
  EXPECT_FALSE(GetFingerprint("Chrome"));
  EXPECT_EQ(logs.Count("wrong clientFingerprint:Chrome"), 1);

  SetGlobalClientFingerprint("firefox");
  auto id = GetFingerprint("");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->client, "Firefox");
  EXPECT_EQ(id->version, "120");
  EXPECT_EQ(GetFingerprint("safari")->client, "Safari");  // a proxy's own name wins
  SetGlobalClientFingerprint("");
}

TEST(FingerprintTest, RandomIsDrawnOnceAndRandomizedKeepsItsSeed) {
  testkit::LogCapture logs;
  auto a = GetFingerprint("random");
  auto b = GetFingerprint("random");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // The result is dropped on purpose; the call is made for the log line counted below.
  GetFingerprint("firefox");
  const auto lines = logs.Lines();
  // One line for each of the two "random" lookups above, both naming the same client.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "use initial random HelloID:" + a->client), 2);
  // At most one, not exactly one: the draw happens once per process, and an earlier test may
  // already have triggered it before this capture began.
  EXPECT_LE(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("initial random HelloID:"); }),
            1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "use specified fingerprint:Firefox"), 1);
  // Client labels, not user names, of the four weighted choices in the draw.
  const std::set<std::string> allowed = {"Chrome", "Safari", "iOS", "Firefox"};
  EXPECT_TRUE(allowed.count(a->client)) << a->client;

  auto r1 = GetFingerprint("randomized");
  auto r2 = GetFingerprint("randomized");
  ASSERT_TRUE(r1 && r2 && r1->seed && r1->weights);
  // The seed belongs to the table entry, so separate lookups must agree on it.
  EXPECT_EQ(r1->seed, r2->seed);
  EXPECT_EQ(r1->weights->tls13_max, 1.0);
  EXPECT_EQ(r1->weights->p256_first_share, 0.0);
  // Other seeds: still TLS 1.3 and never P-256 as the first share.
  for (uint8_t i = 0; i < 64; ++i) {
    // Works on a copy and varies two seed bytes, giving 64 different seeds. The second byte wraps:
    // for i = 40 the product 280 is stored as 24. The weights stay at 1.0 and 0.0, so the
    // expectations must hold whatever the seed is.
    HelloID id = *r1;
    (*id.seed)[0] = i;
    (*id.seed)[1] = static_cast<uint8_t>(i * 7);
    const HelloLayout s = RandomLayout(id);
    EXPECT_NE(std::find(s.versions.begin(), s.versions.end(), 0x0304), s.versions.end());
    auto first =
        std::find_if(s.key_shares.begin(), s.key_shares.end(), [](uint16_t g) { return g != kGrease; });
    // A leading GREASE share is skipped, since the weight concerns the first real group. The
    // assertion also guards the dereference on the next line.
    ASSERT_NE(first, s.key_shares.end());
    EXPECT_NE(*first, 23);
  }
  // Composing twice from one identifier must give the same extension order, which shows that the
  // order comes from the seed and not from fresh randomness.
  EXPECT_EQ(RandomLayout(*r1).extensions, RandomLayout(*r1).extensions);
}

// The hello built from a layout, parsed back.
ltls::ClientHello BuildParsed(const HelloLayout& layout, std::vector<std::string> alpn = {},
                              std::string server_name = "example.com") {
  // Starts from an empty state, so everything in the result comes from the layout and the
  // arguments. An empty alpn leaves the layout's own protocol list in place.
  ltls::ClientHelloState state;
  EXPECT_TRUE(ApplyHelloLayout(layout, server_name, alpn, state));
  const auto wire = ltls::EncodeClientHello(state.hello);
  // Skips the handshake header, one type byte and three length bytes, because the parser takes
  // only the body.
  auto parsed = ltls::ParseClientHello(std::span(wire).subspan(4));
  EXPECT_TRUE(parsed) << parsed.error().Text();
  // A parse failure is recorded above, and an empty hello is returned so that callers still get a
  // value.
  return parsed ? *parsed : ltls::ClientHello{};
}

// A list with GREASE values where the table says kGrease.
void ExpectListMatches(const std::vector<uint16_t>& got, const std::vector<uint16_t>& want) {
  // A fatal assertion leaves only this helper, not the calling test; it keeps the indexing below
  // within both lists.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    // GREASE is matched by position and form, not by value, since the concrete number is filled in
    // when the hello is built.
    if (want[i] == kGrease) {
      EXPECT_TRUE(IsGrease(got[i])) << i;
    } else {
      EXPECT_EQ(got[i], want[i]) << i;
    }
  }
}

std::vector<uint16_t> U16s(const ltls::ClientHello& h, uint16_t type) {
  const ltls::Extension* e = h.Find(type);
  // An absent extension and an empty list look the same to the caller, so tests that care check
  // Find first.
  if (!e) return {};
  // In a ClientHello the supported versions list has a one-byte length prefix, while the other
  // lists read through this helper have a two-byte one.
  auto l = type == ltls::ext::kSupportedVersions ? ltls::read::SupportedVersions(e->data)
                                                 : ltls::read::U16List(e->data);
  EXPECT_TRUE(l);
  return l ? *l : std::vector<uint16_t>{};
}

TEST(HelloLayoutTest, EachHelloParsesBackAsItsTable) {
  std::vector<HelloLayout> layouts = HelloLayouts();
  // The randomized layout is composed from its seed, so it is added here to go through the same
  // checks as the fixed ones.
  layouts.push_back(RandomLayout(*GetFingerprint("randomized")));
  for (const HelloLayout& layout : layouts) {
    SCOPED_TRACE(fmt::format("{} {}", layout.client, layout.version));
    const ltls::ClientHello h = BuildParsed(layout);
    ExpectListMatches(h.cipher_suites, layout.cipher_suites);
    EXPECT_EQ(h.compression_methods, layout.compression_methods);
    EXPECT_EQ(h.session_id.size(), 0u);  // the engine sets it after the edit

    // Extension order: GREASE and padding where the table puts them; the rest in table order, or
    // the same set for a permuting layout. Padding appears only when the hello needs it.
    std::vector<uint16_t> got, want;
    // Concrete GREASE types are folded back into the table's marker so that the two lists can be
    // compared directly.
    for (const auto& e : h.extensions) got.push_back(IsGrease(e.type) ? kGrease : e.type);
    for (uint16_t t : layout.extensions) {
      if (t != ltls::ext::kPadding || h.Find(ltls::ext::kPadding)) want.push_back(t);
    }
    // Must be fatal, because the loop below indexes both lists with one counter.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      // In a shuffling layout only GREASE and padding have fixed places. The other positions are
      // skipped here and covered by the comparison of contents that follows.
      if (layout.shuffle_extensions && want[i] != kGrease && want[i] != ltls::ext::kPadding) continue;
      EXPECT_EQ(got[i], want[i]) << i;
    }
    // A multiset, because the GREASE marker can occur twice and a plain set would hide a missing
    // or extra one.
    EXPECT_EQ(std::multiset<uint16_t>(got.begin(), got.end()),
              std::multiset<uint16_t>(want.begin(), want.end()));
    std::vector<uint16_t> grease_types;
    for (const auto& e : h.extensions) {
      if (IsGrease(e.type)) grease_types.push_back(e.type);
    }
    // TLS forbids two extensions of the same type in one hello, so a pair of GREASE extensions
    // needs two different values.
    if (grease_types.size() == 2) {
      EXPECT_NE(grease_types[0], grease_types[1]);
    }

    // This and the following checks are conditional because a layout need not contain every
    // extension. A missing one has already been caught by the comparison of extension types.
    if (h.Find(ltls::ext::kSupportedGroups))
      ExpectListMatches(U16s(h, ltls::ext::kSupportedGroups), layout.groups);
    if (h.Find(ltls::ext::kSignatureAlgorithms)) {
      EXPECT_EQ(U16s(h, ltls::ext::kSignatureAlgorithms), layout.signature_algorithms);
    }
    if (h.Find(ltls::ext::kSupportedVersions))
      ExpectListMatches(U16s(h, ltls::ext::kSupportedVersions), layout.versions);
    if (const auto* e = h.Find(ltls::ext::kKeyShare)) {
      auto shares = ltls::read::KeyShares(e->data);
      ASSERT_TRUE(shares);
      std::vector<uint16_t> groups;
      for (const auto& s : *shares) groups.push_back(s.group);
      ExpectListMatches(groups, layout.key_shares);
      for (const auto& s : *shares) {
        // A GREASE share carries a single byte, as no real key stands behind it.
        if (IsGrease(s.group)) {
          EXPECT_EQ(s.key_exchange.size(), 1u);
        }
        // Group 29 is X25519, whose public key is 32 bytes.
        if (s.group == 29) {
          EXPECT_EQ(s.key_exchange.size(), 32u);
        }
        // The hybrid X25519MLKEM768 share joins an ML-KEM-768 key of 1184 bytes and an X25519 key
        // of 32, giving 1216.
        if (s.group == 0x11ec) {
          EXPECT_EQ(s.key_exchange.size(), 1216u);
        }
      }
      // The GREASE share takes the groups' GREASE value.
      if (layout.key_shares.front() == kGrease) {
        EXPECT_EQ(shares->front().group, U16s(h, ltls::ext::kSupportedGroups).front());
      }
    }
    if (const auto* e = h.Find(ltls::ext::kAlpn)) {
      EXPECT_EQ(*ltls::read::Alpn(e->data), layout.alpn);
    }
    if (const auto* e = h.Find(ltls::ext::kCompressCertificate)) {
      EXPECT_EQ(*ltls::read::CompressCertificate(e->data), layout.certificate_compression);
    }
    if (const auto* e = h.Find(hello_ext::kRecordSizeLimit)) {
      // The limit is sent as two bytes, high byte first: 0x4001 becomes 40 01.
      EXPECT_EQ(e->data, (std::vector<uint8_t>{uint8_t(layout.record_size_limit >> 8),
                                               uint8_t(layout.record_size_limit)}));
    }
    if (h.Find(ltls::ext::kPadding)) {
      // The encoded size includes the four-byte handshake header, so the padding target of 512
      // covers header and body together.
      EXPECT_EQ(ltls::EncodeClientHello(h).size(), 512u);
    }
    // Find is dereferenced without a check, so each layout tested here has to carry a server name
    // extension when the name is not an address.
    EXPECT_EQ(*ltls::read::ServerName(h.Find(ltls::ext::kServerName)->data), "example.com");
    EXPECT_FALSE(h.Find(ltls::ext::kPreSharedKey));  // tickets are not kept
  }
}

TEST(HelloLayoutTest, PaddingFollowsTheHelloLengthAndIpNamesAreNotSent) {
  // Looked up by client and version directly, with no seed or weights. This layout has a padding
  // extension whose presence depends on the length of the hello.
  const HelloLayout* chrome = FindHelloLayout({"Chrome", "100_PSK", {}, {}});
  ASSERT_TRUE(chrome);
  // Short names fall in the padded range, long ones leave it.
  for (const std::string& name :
       std::vector<std::string>{"a.io", "example.com", std::string(200, 'x') + ".com"}) {
    SCOPED_TRACE(name.size());
    const auto h = BuildParsed(*chrome, {}, name);
    // Padding is removed from a copy to recover the length that the decision was based on.
    // Measuring the padded hello would give 512 and reveal nothing about the rule.
    ltls::ClientHello bare = h;
    bare.Remove(ltls::ext::kPadding);
    const size_t len = ltls::EncodeClientHello(bare).size();
    // Padding belongs only to bare lengths from 256 to 511 bytes; the test computes the
    // expectation from the measured length instead of fixing it for each name.
    EXPECT_EQ(h.Find(ltls::ext::kPadding) != nullptr, len > 0xff && len < 0x200);
    if (h.Find(ltls::ext::kPadding)) {
      EXPECT_EQ(ltls::EncodeClientHello(h).size(), 512u);
    }
  }
  // A TLS 1.2 ticket the engine offers stays in the hello, and the padding is sized with it.
  for (size_t n : {size_t{16}, size_t{208}}) {
    SCOPED_TRACE(n);
    ltls::ClientHelloState state;
    const std::vector<uint8_t> ticket(n, 7);
    // The ticket has to be present before the layout is applied, as the layout replaces the
    // extension list and must carry this one over.
    state.hello.extensions.push_back({ltls::ext::kSessionTicket, ticket});
    ASSERT_TRUE(ApplyHelloLayout(*chrome, "a.io", {}, state));
    ASSERT_TRUE(state.hello.Find(ltls::ext::kSessionTicket));
    EXPECT_EQ(state.hello.Find(ltls::ext::kSessionTicket)->data, ticket);
    ltls::ClientHello bare = state.hello;
    bare.Remove(ltls::ext::kPadding);
    const size_t len = ltls::EncodeClientHello(bare).size();
    EXPECT_EQ(state.hello.Find(ltls::ext::kPadding) != nullptr, len > 0xff && len < 0x200);
  }
  // An IP address as the server name leaves the extension out altogether.
  EXPECT_FALSE(BuildParsed(*chrome, {}, "127.0.0.1").Find(ltls::ext::kServerName));
  // A non-empty protocol list from the caller replaces the one in the layout.
  EXPECT_EQ(*ltls::read::Alpn(BuildParsed(*chrome, {"h2"}).Find(ltls::ext::kAlpn)->data),
            std::vector<std::string>{"h2"});
}

// A ClientHello captured from a browser (the whole first record), parsed.
ltls::ClientHello Captured(std::string_view file) {
  const std::string raw = testkit::ReadTestData(file);
  // The check is repeated as a plain return because EXPECT does not stop the function, and the
  // subtraction below would wrap on a shorter file.
  EXPECT_GT(raw.size(), 9u);
  if (raw.size() <= 9) return {};
  const auto* p = reinterpret_cast<const uint8_t*>(raw.data());
  // Nine bytes are skipped: the five-byte record header and the four-byte handshake header.
  auto h = ltls::ParseClientHello(std::span(p + 9, raw.size() - 9));
  EXPECT_TRUE(h) << h.error().Text();
  return h ? *h : ltls::ClientHello{};
}

std::vector<uint16_t> NoGrease(std::vector<uint16_t> v) {
  // The remaining values keep their order, so comparisons of filtered lists still check preference
  // order.
  std::erase_if(v, IsGrease);
  return v;
}

// The chrome table against a hello that Debian's chromium (156, newer than the table's 133) sent to
// https://127.0.0.1:<port>/ (so without SNI).
TEST(HelloLayoutTest, ChromeTableMatchesCapturedChromium) {
  const ltls::ClientHello got = Captured("tls_hello/chromium.bin");
  const HelloLayout* chrome = FindHelloLayout(*GetFingerprint("chrome"));
  ASSERT_TRUE(chrome);
  // GREASE numbers vary between connections, so both sides are filtered before comparing. Its
  // presence at the front of the suites is checked separately.
  EXPECT_EQ(NoGrease(got.cipher_suites), NoGrease(chrome->cipher_suites));
  EXPECT_TRUE(IsGrease(got.cipher_suites.front()));
  EXPECT_EQ(got.compression_methods, chrome->compression_methods);
  EXPECT_EQ(NoGrease(U16s(got, ltls::ext::kSupportedGroups)), NoGrease(chrome->groups));
  EXPECT_EQ(NoGrease(U16s(got, ltls::ext::kSupportedVersions)), NoGrease(chrome->versions));
  auto shares = ltls::read::KeyShares(got.Find(ltls::ext::kKeyShare)->data);
  ASSERT_TRUE(shares);
  std::vector<uint16_t> share_groups;
  for (const auto& s : *shares) share_groups.push_back(s.group);
  EXPECT_EQ(NoGrease(share_groups), NoGrease(chrome->key_shares));
  // The newer browser adds ML-DSA schemes (and a GREASE one) to the table's list.
  auto schemes = NoGrease(U16s(got, ltls::ext::kSignatureAlgorithms));
  // Only these code points are removed. Any other new scheme in the capture would still fail the
  // comparison.
  std::erase_if(schemes, [](uint16_t s) { return s >= 0x0904 && s <= 0x0906; });
  EXPECT_EQ(schemes, chrome->signature_algorithms);
  EXPECT_EQ(*ltls::read::Alpn(got.Find(ltls::ext::kAlpn)->data), chrome->alpn);
  EXPECT_EQ(*ltls::read::CompressCertificate(got.Find(ltls::ext::kCompressCertificate)->data),
            chrome->certificate_compression);

  // Extensions: GREASE first and last, the rest permuted; the same set but for SNI (an IP address
  // was dialled) and the trust-anchors extension (0xca34) the newer browser adds.
  ASSERT_GE(got.extensions.size(), 2u);
  EXPECT_TRUE(IsGrease(got.extensions.front().type));
  EXPECT_TRUE(IsGrease(got.extensions.back().type));
  // The browser permutes its extensions, so only contents can be compared. Multisets still reveal
  // a repeated type.
  std::multiset<uint16_t> seen, want;
  for (const auto& e : got.extensions) {
    if (!IsGrease(e.type) && e.type != 0xca34) seen.insert(e.type);
  }
  for (uint16_t t : chrome->extensions) {
    if (t != kGrease && t != ltls::ext::kServerName) want.insert(t);
  }
  EXPECT_EQ(seen, want);
  // Our hello to an address has the same shape.
  const auto ours = BuildParsed(*chrome, {}, "127.0.0.1");
  // Neither hello has a server name and both have two GREASE extensions, so the trust-anchors
  // extension accounts for the difference of one.
  EXPECT_EQ(ours.extensions.size() + 1, got.extensions.size());
}

// The firefox table against a hello from Debian's firefox-esr (153, newer than the table's 120) to
// https://127.0.0.1:<port>/. Firefox keeps its extension order; the newer one adds SCT, certificate
// compression and the hybrid group and drops one CBC suite.
TEST(HelloLayoutTest, FirefoxTableMatchesCapturedFirefox) {
  const ltls::ClientHello got = Captured("tls_hello/firefox.bin");
  const HelloLayout* firefox = FindHelloLayout(*GetFingerprint("firefox"));
  ASSERT_TRUE(firefox);
  auto suites = firefox->cipher_suites;
  // The expected list is edited, not the captured one, so the order of all remaining suites is
  // still compared exactly.
  std::erase(suites, 0xc009);
  EXPECT_EQ(got.cipher_suites, suites);
  // The browser sends a full 32-byte session ID. Hellos built directly from a layout have an empty
  // one, so this is checked on the capture alone.
  EXPECT_EQ(got.session_id.size(), 32u);

  std::vector<uint16_t> types, want;
  for (const auto& e : got.extensions) {
    // Additions of the newer browser are taken out of the captured list, and the server name out
    // of the table's list below. What remains must match in order, not only as a set.
    if (e.type != ltls::ext::kSct && e.type != ltls::ext::kCompressCertificate) types.push_back(e.type);
  }
  for (uint16_t t : firefox->extensions) {
    if (t != ltls::ext::kServerName) want.push_back(t);
  }
  EXPECT_EQ(types, want);

  auto groups = U16s(got, ltls::ext::kSupportedGroups);
  // The hybrid group must come first before it is erased; the rest then has to equal the table's
  // list in the same order.
  EXPECT_EQ(groups.front(), ltls::group::kX25519MLKEM768);
  std::erase(groups, ltls::group::kX25519MLKEM768);
  EXPECT_EQ(groups, firefox->groups);
  auto shares = ltls::read::KeyShares(got.Find(ltls::ext::kKeyShare)->data);
  ASSERT_TRUE(shares);
  std::vector<uint16_t> share_groups;
  for (const auto& s : *shares) {
    if (s.group != ltls::group::kX25519MLKEM768) share_groups.push_back(s.group);
  }
  EXPECT_EQ(share_groups, firefox->key_shares);
  EXPECT_EQ(U16s(got, ltls::ext::kSignatureAlgorithms), firefox->signature_algorithms);
  EXPECT_EQ(U16s(got, ltls::ext::kSupportedVersions), firefox->versions);
  EXPECT_EQ(U16s(got, hello_ext::kDelegatedCredentials), firefox->delegated_credentials);
  // 0x4001 is 16385: the TLS 1.3 plaintext limit of 16384 bytes plus one for the content type.
  EXPECT_EQ(got.Find(hello_ext::kRecordSizeLimit)->data, (std::vector<uint8_t>{0x40, 0x01}));
  EXPECT_EQ(*ltls::read::Alpn(got.Find(ltls::ext::kAlpn)->data), firefox->alpn);
}

struct ChainFiles {
  // Must be declared before the paths. Members are initialised in declaration order, and each path
  // comes from a write into this directory.
  TempDir dir;
  std::string leaf, key, chain;
  explicit ChainFiles(const Chain& c)
      : leaf(dir.Write("leaf.pem", c.leaf.cert_pem)),
        key(dir.Write("leaf.key", c.leaf.key_pem)),
        chain(dir.Write("chain.pem", c.intermediate.cert_pem)) {}
  std::vector<std::string> ServerArgs() const {
    // The intermediate is sent by the server, so clients need only the root in their pool. With
    // -www the server answers a GET with a status page, whose "200 ok" the tests look for.
    return {"-cert", leaf, "-key", key, "-cert_chain", chain, "-alpn", "h2,http/1.1", "-www"};
  }
};

// What one connection attempt produced. After a failure the fields of later stages keep their
// defaults, so tests check the handshake first.
struct Dialed {
  common::Result<void> handshake;
  ltls::ClientHello sent;
  ConnectionState state;
  lib::tls::ConnectionInfo info;
  std::string body;
};

// Dials a fingerprinted client with `edit` applied, then sends a GET and reads the answer.
Dialed DialFingerprint(uint16_t port, const Config& config, const std::string& name,
                       std::function<void(UConn&)> edit = {}) {
  // Runs the whole exchange as one coroutine and returns when it ends. Failures before the
  // handshake are stored in the handshake field too, so a caller has one place to look.
  return RunCo([&]() -> asio::awaitable<Dialed> {
    Dialed d;
    auto cc = UConfig(config);
    if (!cc) {
      d.handshake = common::Fail(cc.error());
      co_return d;
    }
    // Records the hello without changing it. The reference to d stays valid because d lives in the
    // coroutine frame and is declared before the connection.
    cc->edit_hello = [&d](ltls::ClientHelloState& s) -> common::Result<void> {
      d.sent = s.hello;
      return {};
    };
    auto tcp = co_await Dial(port);
    auto conn = UClient(tcp, std::move(*cc), *GetFingerprint(name));
    if (!conn) {
      d.handshake = common::Fail(conn.error());
      co_return d;
    }
    // Edits must come before Handshake, which sends the hello they are meant to change.
    if (edit) edit(**conn);
    auto bg = common::Context::Background();
    d.handshake = co_await (*conn)->Stream()->Handshake(std::move(bg));
    // State and info are read even when the handshake failed; only the request is skipped in that
    // case.
    d.state = GetTLSConnectionState((*conn)->Stream().get());
    d.info = (*conn)->Stream()->Info();
    if (!d.handshake) co_return d;
    // With HTTP/1.0 and no keep-alive the server closes after its answer, which ends the read loop
    // below. The request is sent as plain text whichever protocol ALPN selected.
    const std::string req = "GET / HTTP/1.0\r\n\r\n";
    auto w = co_await (*conn)->Stream()->Write(testkit::Bytes(req));
    if (!w) co_return d;
    uint8_t buf[4096];
    for (;;) {
      auto n = co_await (*conn)->Stream()->Read(buf);
      // An error and an end of stream are treated alike: whatever arrived before stays in the body
      // for the test to judge.
      if (!n || *n == 0) break;
      d.body.append(reinterpret_cast<char*>(buf), *n);
    }
    co_return d;
  });
}

std::shared_ptr<CertPool> PoolOf(const TestCert& c) {
  auto pool = std::make_shared<CertPool>();
  pool->AppendCertsFromPEM(c.cert_pem);
  return pool;
}

TEST(UConnTest, FingerprintedClientsCompleteAgainstOpenSsl) {
  Chain chain = MakeChain();
  ChainFiles files(chain);
  // One server per protocol version serves all ten clients, so the test makes twenty connections.
  // Pinning the server's version checks that each hello can be completed under both protocols.
  for (const char* flag : {"-tls1_3", "-tls1_2"}) {
    auto args = files.ServerArgs();
    args.push_back(flag);
    OpenSslServer server(args);
    ASSERT_NE(server.port, 0) << server.peer->Output();
    for (const char* name : {"chrome", "firefox", "safari", "ios", "android", "edge", "qq", "chrome_psk",
                             "chrome_pq", "randomized"}) {
      SCOPED_TRACE(fmt::format("{} {}", flag, name));
      Config config;
      config.server_name = "localhost";
      config.root_cas = PoolOf(chain.root);
      // Counts callback runs, since success alone would not show that the callback ran, or that it
      // ran only once.
      int checked = 0;
      config.verify_connection = [&checked](const ConnectionState& st) -> common::Result<void> {
        ++checked;
        if (st.peer_certificates.empty()) return common::Fail("no chain");
        return {};
      };
      auto d = DialFingerprint(server.port, config, name);
      ASSERT_TRUE(d.handshake) << d.handshake.error().Text() << server.peer->Output();
      EXPECT_EQ(d.state.version, std::string(flag) == "-tls1_3" ? VersionTLS13 : VersionTLS12);
      // The server lists h2 first, so each client here must have offered it.
      EXPECT_EQ(d.state.negotiated_protocol, "h2");
      EXPECT_EQ(checked, 1);
      EXPECT_NE(d.body.find("200 ok"), std::string::npos) << d.body;
    }
  }
}

TEST(UConnTest, EditsAndCertificateFailures) {
  Chain chain = MakeChain();
  ChainFiles files(chain);
  auto args = files.ServerArgs();
  // Key shares exist only in TLS 1.3, so the server is pinned to it for the group edits.
  args.push_back("-tls1_3");
  OpenSslServer server(args);
  ASSERT_NE(server.port, 0) << server.peer->Output();
  Config config;
  config.server_name = "localhost";
  config.root_cas = PoolOf(chain.root);

  // WebSocket carriers speak HTTP/1.1 only; the hybrid group goes from groups and shares.
  auto d = DialFingerprint(server.port, config, "chrome", [](UConn& c) {
    // Both edits are applied to one connection to show that the second keeps what the first
    // changed.
    EXPECT_TRUE(c.BuildWebsocketHandshakeState());
    EXPECT_TRUE(c.BuildRemovedX25519MLKEM768HandshakeState());
  });
  ASSERT_TRUE(d.handshake) << d.handshake.error().Text();
  EXPECT_EQ(d.state.negotiated_protocol, "http/1.1");
  // Checks the hello as sent, while the line above checks what the server chose. A server that
  // merely preferred http/1.1 would not satisfy both.
  EXPECT_EQ(*ltls::read::Alpn(d.sent.Find(ltls::ext::kAlpn)->data), std::vector<std::string>{"http/1.1"});
  const auto groups = U16s(d.sent, ltls::ext::kSupportedGroups);
  // The leading GREASE value is skipped. The rest are X25519, P-256 and P-384, with the hybrid
  // group gone.
  EXPECT_EQ(std::vector<uint16_t>(groups.begin() + 1, groups.end()), (std::vector<uint16_t>{29, 23, 24}));
  auto shares = ltls::read::KeyShares(d.sent.Find(ltls::ext::kKeyShare)->data);
  ASSERT_TRUE(shares);
  // One GREASE share and one X25519 share; the second is checked by its group number.
  ASSERT_EQ(shares->size(), 2u);
  EXPECT_EQ((*shares)[1].group, 29);

  // Without ALPN in the hello, one with "http/1.1" is appended last.
  ltls::ClientHello none;
  // Puts some other extension in the hello first, so that appending at the end can be told apart
  // from inserting at the front.
  none.extensions.push_back(ltls::build::ExtendedMasterSecret());
  ForceHttp11Alpn(none);
  ASSERT_EQ(none.extensions.size(), 2u);
  EXPECT_EQ(none.extensions.back().type, ltls::ext::kAlpn);

  // A root that did not sign the chain, a wrong name, a clock past expiry.
  Config wrong_root = config;
  // A second call to MakeChain creates new keys, so this root cannot have signed the server's
  // chain.
  wrong_root.root_cas = PoolOf(MakeChain().root);
  Config wrong_name = config;
  wrong_name.server_name = "other.example";
  Config late = config;
  // Moves only the verification clock forward, by 175200 hours, so no expired certificate has to
  // be made.
  late.time = [] { return std::chrono::system_clock::now() + std::chrono::hours(24 * 365 * 20); };
  // Each configuration differs from the working one in a single setting, so a failure can be
  // traced to that check.
  for (const Config* c : {&wrong_root, &wrong_name, &late}) {
    auto f = DialFingerprint(server.port, *c, "firefox");
    ASSERT_FALSE(f.handshake);
    EXPECT_NE(f.handshake.error().Text().find("failed to verify certificate"), std::string::npos)
        << f.handshake.error().Text();
  }
  // Reuses the wrong name that has just failed, which shows that the flag, and not some other
  // change, lets the handshake through.
  Config skip = wrong_name;
  skip.insecure_skip_verify = true;
  EXPECT_TRUE(DialFingerprint(server.port, skip, "firefox").handshake);
}

TEST(UConnTest, FingerprintedClientsCompleteAgainstNginxTls12) {
  Chain chain = MakeChain();
  http::testutil::Nginx nginx;
  // nginx expects the chain in one file with the server's own certificate first, so the order of
  // this concatenation matters.
  nginx.Write("leaf.pem", chain.leaf.cert_pem + chain.intermediate.cert_pem);
  nginx.Write("leaf.key", chain.leaf.key_pem);
  nginx.Write("www/index.html", "fingerprinted\n");
  ASSERT_TRUE(nginx.Start(R"(
server { listen 127.0.0.1:PORT; }
server {
  listen 127.0.0.1:TLSPORT ssl;
  ssl_protocols TLSv1.2;
  ssl_certificate DIR/leaf.pem;
  ssl_certificate_key DIR/leaf.key;
  root DIR/www;
})"));
  // Includes "360", which the OpenSSL test leaves out. The server allows only TLS 1.2, so clients
  // that also offer TLS 1.3 have to settle for the older version.
  for (const char* name : {"chrome", "firefox", "safari", "360"}) {
    SCOPED_TRACE(name);
    Config config;
    config.server_name = "localhost";
    config.root_cas = PoolOf(chain.root);
    auto d = DialFingerprint(nginx.tls_port, config, name);
    ASSERT_TRUE(d.handshake) << d.handshake.error().Text();
    EXPECT_EQ(d.state.version, VersionTLS12);
    // The text comes from the index page written above, so finding it proves that data passed in
    // both directions after the handshake.
    EXPECT_NE(d.body.find("fingerprinted"), std::string::npos) << d.body;
  }
}

TEST(UConnTest, ClientCertificateAndHelloRetry) {
  Chain chain = MakeChain();
  ChainFiles files(chain);
  // Signed directly by the root, so the server can verify it with the CA file alone.
  TestCert client = MakeCert({.common_name = "client", .issuer = &chain.root});
  const std::string ca_file = files.dir.Write("ca.pem", chain.root.cert_pem);
  Config config;
  config.server_name = "localhost";
  config.root_cas = PoolOf(chain.root);
  auto pair = Certificate::FromPEM(client.cert_pem, client.key_pem);
  ASSERT_TRUE(pair);
  // Captures pair by reference, so pair must outlive every connection made with this config.
  config.get_client_certificate = [&]() -> common::Result<Certificate> { return *pair; };
  {
    auto args = files.ServerArgs();
    // The capital -Verify demands a client certificate, and -verify_return_error turns a failed
    // check into a failed connection instead of a logged warning.
    args.insert(args.end(), {"-Verify", "2", "-CAfile", ca_file, "-verify_return_error", "-tls1_3"});
    OpenSslServer server(args);
    ASSERT_NE(server.port, 0) << server.peer->Output();
    auto d = DialFingerprint(server.port, config, "chrome");
    ASSERT_TRUE(d.handshake) << d.handshake.error().Text();
    // In TLS 1.3 the client finishes its handshake before the server has checked the client
    // certificate, so only the answer shows that it was accepted.
    EXPECT_NE(d.body.find("200 ok"), std::string::npos) << d.body;
    // Waits for the text because the server process writes its output independently of the client.
    EXPECT_TRUE(server.peer->WaitFor("CN = client")) << server.peer->Output();
  }
  // Chrome sends no P-256 share: the server asks for one.
  config.get_client_certificate = nullptr;
  auto args = files.ServerArgs();
  // The server accepts only P-256. A client that lists the group but sends no share for it gets a
  // HelloRetryRequest and must send a second hello.
  args.insert(args.end(), {"-groups", "P-256", "-tls1_3"});
  OpenSslServer server(args);
  ASSERT_NE(server.port, 0) << server.peer->Output();
  for (const char* name : {"chrome", "firefox120", "chrome_psk_shuffle"}) {
    SCOPED_TRACE(name);
    auto d = DialFingerprint(server.port, config, name);
    ASSERT_TRUE(d.handshake) << d.handshake.error().Text();
    // Holds with and without a retry, so the line below is what tells the two paths apart.
    EXPECT_EQ(d.info.group, ltls::group::kSecp256r1);
    EXPECT_EQ(d.info.hello_retry, std::string(name) != "firefox120");  // firefox sends a P-256 share
    EXPECT_NE(d.body.find("200 ok"), std::string::npos) << d.body;
  }
}

TEST(UConnTest, StateOfAPlainConnectionIsEmpty) {
  auto [a, b] = common::net::Pipe();
  // A pipe carries no TLS, so the query must return a default state instead of failing.
  const ConnectionState st = GetTLSConnectionState(a.get());
  EXPECT_EQ(st.version, 0);
  EXPECT_FALSE(st.handshake_complete);
  EXPECT_TRUE(st.peer_certificates.empty());
}

}  // namespace
}  // namespace component::tls
