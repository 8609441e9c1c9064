/*
 * Checks how ECH settings are read and applied, without a network: keys from PEM text or a watched
 * file, option parsing and the two client handlers. The helpers at the top build wire entries and
 * PEM text by hand, so the expected keys and configs are known byte for byte. The client tests use
 * either an inline base64 list or a source that fails, and run inside RunCo because the handlers
 * are coroutines. A last test covers the parsing of RealityOptions.
 */
#include "component/ech/ech.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <condition_variable>
#include <filesystem>

#include "component/tls/reality_opts.h"
#include "component/tls/tls_testutil.h"
#include "constant/path.h"

namespace component::ech {
namespace {

namespace asio = boost::asio;
using tls::testutil::RunCo;
using tls::testutil::TempDir;
using Bytes = std::vector<uint8_t>;

// One key entry as the parser reads it: key length in two big-endian bytes, key, config length in
// two bytes, config. kKey1 with kConfig1 gives 00 20, 32 bytes, 00 05, 5 bytes, 41 in all.
Bytes Entry(const Bytes& key, const Bytes& config) {
  Bytes out = {static_cast<uint8_t>(key.size() >> 8), static_cast<uint8_t>(key.size())};
  out.insert(out.end(), key.begin(), key.end());
  out.push_back(static_cast<uint8_t>(config.size() >> 8));
  out.push_back(static_cast<uint8_t>(config.size()));
  out.insert(out.end(), config.begin(), config.end());
  return out;
}

std::string Base64(const Bytes& b) {
  // EVP_EncodeBlock also writes a closing NUL, hence the extra byte, but does not count it in its
  // result. For 5 bytes the buffer is 4 * 2 + 1 = 9 and n is 8.
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(), static_cast<int>(b.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Pem(const std::string& type, const Bytes& body) {
  std::string b64 = Base64(body);
  std::string out = "-----BEGIN " + type + "-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END " + type + "-----\n";
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Bytes kKey1(32, 0x11), kConfig1 = {0xfe, 0x0d, 0x00, 0x01, 0xaa};
const Bytes kKey2(32, 0x22), kConfig2 = {0xfe, 0x0d, 0x00, 0x02, 0xbb, 0xcc};

TEST(ECHKeys, Parse) {
  std::string two = Pem("ECH KEYS", Concat(Entry(kKey1, kConfig1), Entry(kKey2, kConfig2)));
  auto keys = loadECHKey("leading text is skipped\n" + two);
  ASSERT_TRUE(keys.has_value()) << keys.error().Text();
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0].private_key, kKey1);
  EXPECT_EQ((*keys)[0].config, kConfig1);
  EXPECT_EQ((*keys)[1].private_key, kKey2);
  EXPECT_EQ((*keys)[1].config, kConfig2);
  EXPECT_FALSE((*keys)[0].send_as_retry);
  EXPECT_FALSE((*keys)[1].send_as_retry);

  // The entry loses its last byte: the config length still says 5 but 4 bytes are left.
  Bytes cut = Entry(kKey1, kConfig1);
  cut.pop_back();
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  // Each text breaks one rule. Nothing may follow the block, though text before it is skipped, and
  // the body must hold at least one entry. In "key cut short" the length 00 20 announces 32 bytes
  // and one follows.
  const Case cases[] = {
      {"second block", two + Pem("ECH KEYS", Entry(kKey1, kConfig1)), "invalid ECH keys pem"},
      {"trailing bytes", two + "x", "invalid ECH keys pem"},
      {"trailing empty line", two + "\n", "invalid ECH keys pem"},
      {"wrong type", Pem("PRIVATE KEY", Entry(kKey1, kConfig1)), "invalid ECH keys pem"},
      {"no block", "nothing here", "invalid ECH keys pem"},
      {"config cut short", Pem("ECH KEYS", cut), "parse ECH keys: error parsing config"},
      {"key cut short", Pem("ECH KEYS", {0x00, 0x20, 0x01}), "parse ECH keys: error parsing private key"},
      {"empty body", "-----BEGIN ECH KEYS-----\n-----END ECH KEYS-----\n", "parse ECH keys: empty ECH keys"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = loadECHKey(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

struct Reloads {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<bool> outcomes;
  // The lock lets the observer be called from a thread other than the waiting test's.
  tls::ReloadObserver Observer() {
    return [this](bool ok) {
      std::lock_guard lock(mu);
      outcomes.push_back(ok);
      cv.notify_all();
    };
  }
  // True once a reload was reported, whether it succeeded or failed; false on timeout. The
  // outcomes are dropped afterwards so that the next call waits for a newer one.
  bool WaitForAny(std::chrono::seconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu);
    bool got = cv.wait_for(lock, timeout, [&] { return !outcomes.empty(); });
    outcomes.clear();
    return got;
  }
};

TEST(ECHKeys, LoadFromTextAndWatchedFile) {
  tls::Config none;
  EXPECT_TRUE(LoadECHKey("", none));
  EXPECT_FALSE(none.get_encrypted_client_hello_keys);

  tls::Config inline_keys;
  ASSERT_TRUE(LoadECHKey(Pem("ECH KEYS", Entry(kKey1, kConfig1)), inline_keys));
  EXPECT_EQ(inline_keys.get_encrypted_client_hello_keys()->at(0).config, kConfig1);

  TempDir home;
  std::string saved = constant::Path().HomeDir();
  // A relative name is looked up under the home directory, so that points at the temporary
  // directory during the test and is put back at the end.
  constant::Path().SetHomeDir(home.Path().string());
  home.Write("ech.pem", Pem("ECH KEYS", Entry(kKey1, kConfig1)));
  tls::Config server;
  Reloads reloads;
  ASSERT_TRUE(LoadECHKey("ech.pem", server, reloads.Observer()));
  auto get = [&] { return server.get_encrypted_client_hello_keys()->at(0).config; };
  EXPECT_EQ(get(), kConfig1);

  // A reload that fails to parse is still reported, but the callback goes on returning the last
  // good keys.
  home.Write("ech.pem", Pem("ECH KEYS", Entry(kKey1, kConfig1)) + "trailing");
  ASSERT_TRUE(reloads.WaitForAny());
  EXPECT_EQ(get(), kConfig1);
  // The new file is put in place by a rename, so the watcher has to notice a replaced file as well
  // as one written in place.
  home.Write("ech.tmp", Pem("ECH KEYS", Entry(kKey2, kConfig2)));
  std::filesystem::rename(home.File("ech.tmp"), home.File("ech.pem"));
  ASSERT_TRUE(reloads.WaitForAny());
  EXPECT_EQ(get(), kConfig2);

  tls::Config missing;
  // Text that is neither a valid block nor a readable path reports both failures in one message.
  auto r = LoadECHKey("absent.pem", missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with(
      "parse ECH keys failed, maybe format error:invalid ECH keys pem, or path error: open "));
  constant::Path().SetHomeDir(saved);
}

common::net::Task<common::Result<Bytes>> NoRecord() {
  co_return std::unexpected(common::Error("no HTTPS record"));
}

TEST(ECHClient, ClientHandle) {
  RunCo([&]() -> asio::awaitable<void> {
    auto ctx = common::Context::Background();
    tls::Config untouched;
    untouched.min_version = tls::VersionTLS12;
    EXPECT_TRUE(co_await ClientHandle(nullptr, ctx, untouched));
    EXPECT_EQ(untouched.min_version, tls::VersionTLS12);

    ECHOptions opts{.Enable = true, .Config = Base64(kConfig1)};
    auto config = opts.Parse();
    EXPECT_TRUE(config.has_value() && *config);
    // gtest's ASSERT macros use a plain return, which a coroutine does not allow, so the test
    // leaves by hand after a failed EXPECT.
    if (!config || !*config) co_return;

    tls::Config raised;
    raised.server_name = "a.example";
    // A set minimum of TLS 1.2 is raised, while the unset maximum stays 0 and is not filled in.
    raised.min_version = tls::VersionTLS12;
    EXPECT_TRUE(co_await ClientHandle(*config, ctx, raised));
    EXPECT_EQ(raised.encrypted_client_hello_config_list, kConfig1);
    EXPECT_EQ(raised.min_version, tls::VersionTLS13);
    EXPECT_EQ(raised.max_version, 0);

    tls::Config unset;
    // An inline list does not depend on the server name: another name gets the same bytes.
    unset.server_name = "other.example";
    EXPECT_TRUE(co_await ClientHandle(*config, ctx, unset));
    EXPECT_EQ(unset.encrypted_client_hello_config_list, kConfig1);
    EXPECT_EQ(unset.min_version, 0);

    // When the source fails, the handler puts its own prefix before the error and leaves the list
    // empty.
    auto failing = std::make_shared<Config>();
    failing->GetEncryptedClientHelloConfigList = [](common::Context, std::string) { return NoRecord(); };
    tls::Config target;
    auto r = co_await ClientHandle(failing, ctx, target);
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_EQ(r.error().Text(), "resolve ECH config error: no HTTPS record");
    }
    EXPECT_TRUE(target.encrypted_client_hello_config_list.empty());
  });
}

TEST(ECHClient, ClientHandleUConfig) {
  RunCo([&]() -> asio::awaitable<void> {
    auto ctx = common::Context::Background();
    lib::tls::ClientConfig untouched;
    EXPECT_TRUE(co_await ClientHandleUConfig(nullptr, ctx, untouched));
    EXPECT_TRUE(untouched.ech_config_list.empty());

    auto config = ECHOptions{.Enable = true, .Config = Base64(kConfig1)}.Parse();
    EXPECT_TRUE(config.has_value() && *config);
    if (!config || !*config) co_return;
    lib::tls::ClientConfig set;
    set.server_name = "a.example";
    EXPECT_TRUE(co_await ClientHandleUConfig(*config, ctx, set));
    EXPECT_EQ(set.ech_config_list, kConfig1);

    auto failing = std::make_shared<Config>();
    failing->GetEncryptedClientHelloConfigList = [](common::Context, std::string) { return NoRecord(); };
    lib::tls::ClientConfig target;
    auto r = co_await ClientHandleUConfig(failing, ctx, target);
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_EQ(r.error().Text(), "resolve ECH config error: no HTTPS record");
    }
    EXPECT_TRUE(target.ech_config_list.empty());
  });
}

TEST(ECHOptionsParse, Cases) {
  // The text is not decoded while ECH is off, so even invalid base64 gives a null config and no
  // error.
  auto off = ECHOptions{.Enable = false, .Config = "!!"}.Parse();
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(*off, nullptr);

  auto bad = ECHOptions{.Enable = true, .Config = "not base64!"}.Parse();
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Text().starts_with("base64 decode ech config string failed: illegal base64 data"));

  // Enabled without an inline list still gives a config; its source is not called here.
  auto lookup = ECHOptions{.Enable = true}.Parse();
  ASSERT_TRUE(lookup.has_value());
  EXPECT_NE(*lookup, nullptr);
}

TEST(RealityOptionsParse, Cases) {
  // 32 bytes of 0x01 in URL-safe base64 without padding.
  const std::string key = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE";
  auto none = tls::RealityOptions{}.Parse();
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, nullptr);

  auto ok = tls::RealityOptions{.PublicKey = key, .ShortID = "0a1b", .SupportX25519MLKEM768 = true}.Parse();
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ((*ok)->PublicKey, (std::array<uint8_t, 32>{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                                       1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
  // The short id is filled from the left: four hex digits give two bytes and the other six stay
  // zero.
  EXPECT_EQ((*ok)->ShortID, (std::array<uint8_t, 8>{0x0a, 0x1b, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE((*ok)->SupportX25519MLKEM768);

  struct Case {
    std::string public_key, short_id;
    const char* error;
  };
  // The key must be 43 characters of the URL-safe alphabet: padding, 40 characters (30 bytes) and
  // a "+" are refused. For the short id, 18 digits make 9 bytes, one too many, while odd lengths
  // and non-hex digits give a message with different capitals.
  const Case cases[] = {
      {key + "=", "", "invalid REALITY public key"},
      {key.substr(0, 40), "", "invalid REALITY public key"},
      {key.substr(0, 42) + "+", "", "invalid REALITY public key"},
      {key, std::string(18, '0'), "invalid REALITY short id"},
      {key, std::string(17, '0'), "invalid REALITY short ID"},
      {key, "abc", "invalid REALITY short ID"},
      {key, "zz", "invalid REALITY short ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.public_key + " / " + c.short_id);
    auto r = tls::RealityOptions{.PublicKey = c.public_key, .ShortID = c.short_id}.Parse();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.error);
  }
  // Sixteen digits are the longest short id, exactly filling the 8 bytes.
  auto full = tls::RealityOptions{.PublicKey = key, .ShortID = "0102030405060708"}.Parse();
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ((*full)->ShortID, (std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
}

}  // namespace
}  // namespace component::ech
