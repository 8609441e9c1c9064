/*
 * Checks certificate pins, the shared root pool and the completed TLS settings, first by direct
 * calls and then through handshakes with a local OpenSSL server. The pool belongs to the whole
 * process, so tests that measure or change it begin with a reset and compare sizes with a recorded
 * base instead of fixed totals. Environment switches are tested in child processes because their
 * values are cached. The server tests also shift the NTP offset, which their fixture puts back
 * afterwards.
 */
#include "component/ca/config.h"

#include <gtest/gtest.h>

#include "component/tls/keypair.h"
#include "component/tls/tls_conn.h"
#include "component/tls/tls_testutil.h"
#include "ntp/offset.h"

namespace component::ca {
namespace {

namespace asio = boost::asio;
using namespace tls::testutil;
using common::Result;

// Puts a colon between byte pairs, so "abcd" becomes "ab:cd", the form in which fingerprints are
// often displayed.
std::string Colons(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (!out.empty()) out += ':';
    out += hex.substr(i, 2);
  }
  return out;
}

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Runs accepted and refused spellings of one pin, then checks the working pin against an empty
// chain and a foreign certificate.
TEST(Fingerprint, PinForms) {
  TestCert cert = MakeCert({.common_name = "pinned"});
  std::string fp = CalculateFingerprint(cert.der);
  ASSERT_EQ(fp.size(), 64u);
  ASSERT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);

  struct Case {
    std::string pin;
    const char* error;  // a prefix of the error, or null for a working pin
  };
  // The refused forms fail at different stages: 40 digits decode to 20 bytes, a space after digit
  // 30 is an invalid byte, and 63 digits leave an odd one over. The last two are stopped by name
  // before decoding.
  const Case cases[] = {
      {fp, nullptr},
      {Upper(Colons(fp)), nullptr},
      {" " + fp + "\n", nullptr},
      {fp.substr(0, 40), "fingerprint string length error,need sha256 fingerprint"},
      {fp.substr(0, 30) + " " + fp.substr(30), "fingerprint string decode error: "},
      {fp.substr(1), "fingerprint string decode error: "},
      {"chrome", "`fingerprint` is used for TLS certificate pinning."},
      {"randomized", "`fingerprint` is used for TLS certificate pinning."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pin);
    // The null clock is acceptable: a verifier falls back to system time, and a leaf match does
    // not consult the time.
    auto v = NewFingerprintVerifier(c.pin, nullptr);
    if (c.error != nullptr) {
      ASSERT_FALSE(v.has_value());
      EXPECT_TRUE(v.error().Text().starts_with(c.error)) << v.error().Text();
      continue;
    }
    ASSERT_TRUE(v.has_value()) << v.error().Text();
    // The certificate carries no such name; a leaf pin ignores the name.
    EXPECT_TRUE((*v)({cert.der}, "any.name"));
  }

  auto v = NewFingerprintVerifier(fp, nullptr);
  // With no certificates to compare, the verifier must report a mismatch instead of passing by
  // default.
  auto empty = (*v)({}, "x");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "certificate fingerprints do not match");
  TestCert other = MakeCert({.common_name = "other"});
  EXPECT_FALSE((*v)({other.der}, "x").has_value());
}

// Pinning an intermediate makes it the trust anchor, so the leaf's issuer, name and dates still
// count. The root is not sent and is not needed.
TEST(Fingerprint, IntermediatePinStillVerifiesTheLeaf) {
  Chain chain = MakeChain();
  std::vector<std::vector<uint8_t>> sent = {chain.leaf.der, chain.intermediate.der};
  auto v = NewFingerprintVerifier(CalculateFingerprint(chain.intermediate.der), nullptr);
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE((*v)(sent, "localhost"));
  EXPECT_TRUE((*v)(sent, ""));  // no name, no name check
  EXPECT_FALSE((*v)(sent, "example.com"));

  // A leaf not issued by the pinned certificate.
  TestCert stranger = MakeCert({.dns_names = {"localhost"}, .issuer = &chain.root});
  // The pin does match at index 1, but the leaf was signed by the root, so no path leads from it
  // to the pinned certificate.
  EXPECT_FALSE((*v)({stranger.der, chain.intermediate.der}, "localhost"));

  // The injected clock runs 730 days behind, before the certificates' validity begins, which shows
  // that dates are judged by this clock and not by system time.
  auto past = NewFingerprintVerifier(CalculateFingerprint(chain.intermediate.der),
                                     [] { return std::chrono::system_clock::now() - 2 * 365 * 24h; });
  auto r = (*past)(sent, "localhost");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("not yet valid"), std::string::npos) << r.error().Text();
}

// Covers PEM and DER input, refused input, and what a reset means for a pool someone already
// holds.
TEST(CertPool, AddCertificate) {
  ResetCertificate();
  CertPoolPtr before = GetCertPool();
  size_t base = before->Size();

  TestCert a = MakeCert({.common_name = "a"});
  TestCert b = MakeCert({.common_name = "b"});
  TestCert c = MakeCert({.common_name = "c"});
  EXPECT_TRUE(AddCertificate(a.cert_pem + b.cert_pem));
  // One PEM text with two certificates adds both, and the pointer taken earlier sees them because
  // the pool grows in place.
  EXPECT_EQ(before->Size(), base + 2);
  EXPECT_TRUE(AddCertificate(std::string(c.der.begin(), c.der.end())));
  EXPECT_EQ(before->Size(), base + 3);

  auto bad = AddCertificate("not a certificate");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "add certificate failed");
  EXPECT_EQ(AddCertificate("").error().Text(), "certificate is empty");
  // Refused input leaves the pool's size unchanged.
  EXPECT_EQ(before->Size(), base + 3);

  // A reset drops the additions for later users; earlier holders keep their pool.
  ResetCertificate();
  EXPECT_NE(GetCertPool(), before);
  EXPECT_EQ(GetCertPool()->Size(), base);
  EXPECT_EQ(before->Size(), base + 3);
}

// Mixes good and bad entries to show that failures are reported by position and do not stop the
// installation.
TEST(CertPool, ReplaceCertificatesInstallsTheWholeListAtOnce) {
  ResetCertificate();
  CertPoolPtr before = GetCertPool();
  size_t base = before->Size();
  TestCert a = MakeCert({.common_name = "a"});
  TestCert b = MakeCert({.common_name = "b"});

  auto failures =
      ReplaceCertificates({a.cert_pem, "not a certificate", "", std::string(b.der.begin(), b.der.end())});
  ASSERT_EQ(failures.size(), 2u);
  // Indices refer to the list as given: entries 0 and 3 succeed, so 1 and 2 are reported, in
  // order.
  EXPECT_EQ(failures[0].index, 1u);
  EXPECT_EQ(failures[0].error.Text(), "add certificate failed");
  EXPECT_EQ(failures[1].index, 2u);
  EXPECT_EQ(failures[1].error.Text(), "certificate is empty");
  // The old pool is never extended in place; the new one holds both good certificates.
  EXPECT_EQ(before->Size(), base);
  EXPECT_NE(GetCertPool(), before);
  EXPECT_EQ(GetCertPool()->Size(), base + 2);

  // An empty list has the effect of a reset: the two certificates added above are gone.
  EXPECT_TRUE(ReplaceCertificates({}).empty());
  EXPECT_EQ(GetCertPool()->Size(), base);
}

TEST(CertPool, SystemRootsLoaded) {
  // Debian's roots are installed on every machine that runs the tests.
  if (!DisableSystemCA()) {
    // The threshold lies far above the few certificates that other tests here add, so passing it
    // takes real system roots.
    EXPECT_GT(GetCertPool()->Size(), 50u);
  }
}

// The switches are read once per process: each case runs in a fresh copy of this test binary.
TEST(CertPoolDeathTest, DisableSystemCASwitch) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TestCert added = MakeCert({.common_name = "added"});
  // Runs in the child and reports through its exit status: 100 when adding fails, 1 when the added
  // certificate is alone in the pool, 2 when there are others as well. The variable must be set
  // before the first pool access, which caches the switches.
  auto pool_size_with = [&](const char* value) {
    setenv("DISABLE_SYSTEM_CA", value, 1);
    if (!AddCertificate(added.cert_pem)) std::exit(100);
    std::exit(GetCertPool()->Size() == 1 ? 1 : 2);
  };
  EXPECT_EXIT(pool_size_with("True"), ::testing::ExitedWithCode(1), "");
  // "yes" is not accepted as a set switch, so the system's roots are loaded and the pool holds
  // more than one certificate.
  EXPECT_EXIT(pool_size_with("yes"), ::testing::ExitedWithCode(2), "");
}

// Checks which fields each option fills and which it leaves alone.
TEST(GetTLSConfig, CompletesSettings) {
  ResetCertificate();
  auto existing = std::make_shared<tls::Config>();
  existing->insecure_skip_verify = true;
  auto cfg = GetTLSConfig({.TLSConfig = existing});
  ASSERT_TRUE(cfg.has_value());
  // The same object comes back, so the assertions below can look at the caller's own record.
  EXPECT_EQ(*cfg, existing);
  EXPECT_TRUE(existing->time);
  EXPECT_EQ(existing->root_cas, GetCertPool());
  // Without a fingerprint this flag is left as the caller set it, and no connection check is
  // installed.
  EXPECT_TRUE(existing->insecure_skip_verify);
  EXPECT_FALSE(existing->verify_connection);
  EXPECT_FALSE(existing->get_client_certificate);

  // The bundle ships empty: zero trust means the system's roots, never the added certificates.
  auto zero = GetTLSConfig({.ZeroTrust = true});
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ((*zero)->root_cas, nullptr);

  auto hint = GetTLSConfig({.Fingerprint = "chrome"});
  ASSERT_FALSE(hint.has_value());
  // An error from building the verifier reaches the caller with its text unchanged.
  EXPECT_TRUE(hint.error().Text().starts_with("`fingerprint` is used"));

  auto pair = tls::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(pair.has_value());
  auto with_cert = GetTLSConfig({.Certificate = pair->certificate, .PrivateKey = pair->private_key});
  ASSERT_TRUE(with_cert.has_value());
  ASSERT_TRUE((*with_cert)->get_client_certificate);
  auto got = (*with_cert)->get_client_certificate();
  ASSERT_TRUE(got.has_value());
  // Calling the installed callback and comparing fingerprints proves that it serves the given
  // pair.
  EXPECT_EQ(CalculateFingerprint(got->ChainDER()[0]), pair->fingerprint);

  // A certificate without its key is an error, not a configuration lacking a client certificate.
  EXPECT_FALSE(GetTLSConfig({.Certificate = pair->certificate}).has_value());
}

// The pool, the pins and the corrected clock against a real server.
class PinnedServer : public ::testing::Test {
 protected:
  void SetUp() override { ResetCertificate(); }
  // The clock offset and the pool outlive a test, so both are restored here; a shifted clock would
  // upset date checks in later tests.
  void TearDown() override {
    ntp::SetOffset(std::chrono::nanoseconds(0));
    ResetCertificate();
  }

  // Builds the settings anew for each connection, so a pool or clock change made between two calls
  // takes effect in the second. Configuration, client setup and handshake errors all come back as
  // the result.
  Result<void> Dial(const OpenSslServer& server, const Option& opt, const std::string& name) {
    auto cfg = GetTLSConfig(opt);
    if (!cfg) return std::unexpected(cfg.error());
    (*cfg)->server_name = name;
    return RunCo([&]() -> asio::awaitable<Result<void>> {
      // The qualified name is needed: inside the fixture a plain Dial would find this method
      // instead of the helper that connects.
      auto conn = tls::TlsConn::Client(co_await tls::testutil::Dial(server.port), **cfg);
      if (!conn) co_return std::unexpected(conn.error());
      auto background = common::Context::Background();
      co_return co_await (*conn)->Handshake(std::move(background));
    });
  }
};

// The certificate ended 30 days ago and names another host, so ordinary verification has several
// grounds to refuse it, yet its pin is enough.
TEST_F(PinnedServer, LeafPinAcceptsExpiredCertificateForAnotherName) {
  TestCert expired =
      MakeCert({.dns_names = {"elsewhere.example"}, .not_before = -400 * 24h, .not_after = -30 * 24h});
  TempDir dir;
  OpenSslServer server(
      {"-cert", dir.Write("c.pem", expired.cert_pem), "-key", dir.Write("k.pem", expired.key_pem)});
  ASSERT_NE(server.port, 0);

  EXPECT_TRUE(Dial(server, {.Fingerprint = CalculateFingerprint(expired.der)}, "localhost"));
  // The same server without a pin is refused, which shows that the acceptance above came from the
  // pin.
  auto unpinned = Dial(server, {}, "localhost");
  EXPECT_FALSE(unpinned.has_value());
  TestCert other = MakeCert({});
  auto wrong = Dial(server, {.Fingerprint = CalculateFingerprint(other.der)}, "localhost");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Text(), "certificate fingerprints do not match");
}

// Follows two routes to trust, a pinned intermediate and an added root, and then moves the clock
// to show that both use the corrected time.
TEST_F(PinnedServer, IntermediatePinAndCustomCAUseTheCorrectedClock) {
  Chain chain = MakeChain();
  TempDir dir;
  OpenSslServer server({"-cert", dir.Write("c.pem", chain.leaf.cert_pem), "-key",
                        dir.Write("k.pem", chain.leaf.key_pem), "-cert_chain",
                        dir.Write("i.pem", chain.intermediate.cert_pem)});
  ASSERT_NE(server.port, 0);
  Option pinned{.Fingerprint = CalculateFingerprint(chain.intermediate.der)};

  EXPECT_TRUE(Dial(server, pinned, "localhost"));
  // The pin matches here as well; the wrong host name causes the refusal.
  EXPECT_FALSE(Dial(server, pinned, "example.com").has_value());

  // The custom CA is trusted once added.
  EXPECT_FALSE(Dial(server, {}, "localhost").has_value());
  ASSERT_TRUE(AddCertificate(chain.root.cert_pem));
  EXPECT_TRUE(Dial(server, {}, "localhost"));

  // Two years back, the fresh leaf is not yet valid: both paths refuse it.
  ntp::SetOffset(-2 * 365 * 24h);
  auto by_pin = Dial(server, pinned, "localhost");
  ASSERT_FALSE(by_pin.has_value());
  EXPECT_NE(by_pin.error().Text().find("not yet valid"), std::string::npos) << by_pin.error().Text();
  // The root added above is still in the pool, so the changed clock is what makes this connection
  // fail.
  auto by_ca = Dial(server, {}, "localhost");
  ASSERT_FALSE(by_ca.has_value());
  EXPECT_NE(by_ca.error().Text().find("not yet valid"), std::string::npos) << by_ca.error().Text();
}

}  // namespace
}  // namespace component::ca
