#include "component/tls/keypair.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>

#include <condition_variable>
#include <filesystem>

#include "component/tls/tls_conn.h"
#include "component/tls/tls_testutil.h"
#include "constant/path.h"

namespace component::tls {
namespace {

namespace asio = boost::asio;
using namespace testutil;

// Points the home directory at a fresh temporary directory for one test.
class HomeDir : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = constant::Path().HomeDir();
    constant::Path().SetHomeDir(home_.Path().string());
  }
  void TearDown() override { constant::Path().SetHomeDir(saved_); }

  TempDir home_;
  std::string saved_;
};

// Collects reload outcomes from the watcher's thread.
struct Reloads {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<bool> outcomes;

  ReloadObserver Observer() {
    return [this](bool replaced) {
      std::lock_guard lock(mu);
      outcomes.push_back(replaced);
      cv.notify_all();
    };
  }
  // Waits for the next outcome equal to `want`, skipping others; false on time-out.
  bool WaitFor(bool want, std::chrono::seconds timeout = 20s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] {
      while (!outcomes.empty()) {
        bool got = outcomes.front();
        outcomes.erase(outcomes.begin());
        if (got == want) return true;
      }
      return false;
    });
  }
};

std::string LeafFingerprint(const KeyPairLoader& loader) {
  auto pair = loader();
  return pair ? CalculateFingerprint(pair->ChainDER()[0]) : "error: " + pair.error().Text();
}

TEST(RandomKeyPair, EachKeyKind) {
  struct Case {
    const char* type;
    int pkey_id;
    int bits;
    const char* curve;
  };
  const Case cases[] = {
      {"rsa", EVP_PKEY_RSA, 2048, nullptr},      {"dsa", EVP_PKEY_RSA, 2048, nullptr},
      {"ed25519", EVP_PKEY_ED25519, 0, nullptr}, {"p256", EVP_PKEY_EC, 256, "prime256v1"},
      {"p384", EVP_PKEY_EC, 384, "secp384r1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto pair = NewRandomTLSKeyPair(c.type);
    ASSERT_TRUE(pair.has_value()) << pair.error().Text();
    EXPECT_TRUE(pair->certificate.starts_with("-----BEGIN CERTIFICATE-----\n"));
    EXPECT_TRUE(pair->private_key.starts_with("-----BEGIN PRIVATE KEY-----\n"));

    auto parsed = Certificate::FromPEM(pair->certificate, pair->private_key);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
    X509* x = parsed->Leaf();
    EVP_PKEY* key = parsed->PrivateKey();
    EXPECT_EQ(EVP_PKEY_get_id(key), c.pkey_id);
    if (c.bits != 0) {
      EXPECT_EQ(EVP_PKEY_get_bits(key), c.bits);
    }
    if (c.curve != nullptr) {
      char name[64] = {};
      size_t len = 0;
      EVP_PKEY_get_utf8_string_param(key, "group", name, sizeof name, &len);
      EXPECT_STREQ(name, c.curve);
    }
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(x)), 1);
    EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(x)), 0);
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);
    int days = 0;
    int secs = 0;
    ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x));
    EXPECT_EQ(days, 730);
    time_t now = time(nullptr);
    EXPECT_LT(X509_cmp_time(X509_get0_notBefore(x), &now), 0);
    EXPECT_GT(X509_cmp_time(X509_get0_notAfter(x), &now), 0);
    EXPECT_EQ(pair->fingerprint, CalculateFingerprint(parsed->ChainDER()[0]));
  }
}

// Each kind works as a server certificate with a real TLS client.
TEST(RandomKeyPair, EachKindServesOpenSslClient) {
  for (const char* type : {"rsa", "ed25519", "p256", "p384"}) {
    SCOPED_TRACE(type);
    auto pair = NewRandomTLSKeyPair(type);
    ASSERT_TRUE(pair.has_value());
    Config config;
    config.certificates = {*Certificate::FromPEM(pair->certificate, pair->private_key)};
    RunCo([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
      Peer peer({"openssl", "s_client", "-connect",
                 fmt::format("127.0.0.1:{}", acceptor.local_endpoint().port()), "-quiet"});
      auto socket = co_await acceptor.async_accept(asio::use_awaitable);
      auto conn = *TlsConn::Server(common::net::TcpConn::New(std::move(socket)), config);
      auto background = common::Context::Background();
      auto h = co_await conn->Handshake(std::move(background));
      EXPECT_TRUE(h.has_value()) << h.error().Text();
      if (h) {
        EXPECT_TRUE(co_await conn->Write(Bytes("served\n")));
        EXPECT_TRUE(peer.WaitFor("served\n"));
      }
    });
  }
}

TEST_F(HomeDir, LoaderFromTextAndErrors) {
  auto a = NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(a.has_value());
  auto fixed = NewTLSKeyPairLoader(a->certificate, a->private_key);
  ASSERT_TRUE(fixed.has_value());
  EXPECT_EQ(LeafFingerprint(*fixed), a->fingerprint);

  // Both empty: a fresh RSA pair each time.
  auto r1 = NewTLSKeyPairLoader("", "");
  auto r2 = NewTLSKeyPairLoader("", "");
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(EVP_PKEY_get_id((*r1)()->PrivateKey()), EVP_PKEY_RSA);
  EXPECT_NE(LeafFingerprint(*r1), LeafFingerprint(*r2));

  auto no_key = NewTLSKeyPairLoader(a->certificate, "");
  ASSERT_FALSE(no_key.has_value());
  EXPECT_TRUE(no_key.error().Text().starts_with("parse certificate failed, maybe format error:"));

  auto outside = NewTLSKeyPairLoader("/nonexistent-dir/c.pem", "k.pem");
  ASSERT_FALSE(outside.has_value());
  EXPECT_NE(outside.error().Text().find("or path error: path is not subpath of home directory or SAFE_PATHS: "
                                        "/nonexistent-dir/c.pem"),
            std::string::npos)
      << outside.error().Text();

  // A key that does not parse is never echoed into the message.
  auto broken_key = a->private_key.substr(0, 60);
  auto secret = NewTLSKeyPairLoader(a->certificate, broken_key);
  ASSERT_FALSE(secret.has_value());
  EXPECT_EQ(secret.error().Text().find(broken_key.substr(30)), std::string::npos) << secret.error().Text();
}

TEST_F(HomeDir, FileLoaderReloadsAndKeepsPairOnBrokenFile) {
  auto a = NewRandomTLSKeyPair("p256");
  auto b = NewRandomTLSKeyPair("p256");
  auto c = NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(a && b && c);
  home_.Write("cert.pem", a->certificate);
  home_.Write("key.pem", a->private_key);

  Reloads reloads;
  // Relative paths land in the home directory.
  auto loader = NewTLSKeyPairLoader("cert.pem", "key.pem", reloads.Observer());
  ASSERT_TRUE(loader.has_value()) << loader.error().Text();
  EXPECT_EQ(LeafFingerprint(*loader), a->fingerprint);

  // Rewritten in place: key first (mismatch, kept), then the certificate.
  home_.Write("key.pem", b->private_key);
  home_.Write("cert.pem", b->certificate);
  ASSERT_TRUE(reloads.WaitFor(true));
  EXPECT_EQ(LeafFingerprint(*loader), b->fingerprint);

  // A truncated certificate keeps the current pair.
  home_.Write("cert.pem", b->certificate.substr(0, b->certificate.size() / 2));
  ASSERT_TRUE(reloads.WaitFor(false));
  EXPECT_EQ(LeafFingerprint(*loader), b->fingerprint);

  // Replaced by rename, as editors and deploy tools do.
  home_.Write("key.pem.tmp", c->private_key);
  home_.Write("cert.pem.tmp", c->certificate);
  std::filesystem::rename(home_.File("key.pem.tmp"), home_.File("key.pem"));
  std::filesystem::rename(home_.File("cert.pem.tmp"), home_.File("cert.pem"));
  ASSERT_TRUE(reloads.WaitFor(true));
  EXPECT_EQ(LeafFingerprint(*loader), c->fingerprint);
}

TEST_F(HomeDir, LoadCertificates) {
  auto a = NewRandomTLSKeyPair("p256");
  auto b = NewRandomTLSKeyPair("p256");
  auto pool = LoadCertificates(a->certificate + b->certificate);
  ASSERT_TRUE(pool.has_value());
  EXPECT_EQ((*pool)->Size(), 2u);

  home_.Write("cas.pem", a->certificate);
  auto from_file = LoadCertificates("cas.pem");
  ASSERT_TRUE(from_file.has_value());
  EXPECT_EQ((*from_file)->Size(), 1u);

  auto missing = LoadCertificates("missing.pem");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Text().starts_with(
      "parse certificate failed, maybe format error:invalid certificate: missing.pem, or path error: open "));
  EXPECT_NE(missing.error().Text().find("No such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace component::tls
