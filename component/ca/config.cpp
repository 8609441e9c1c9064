/*
 * Keeps one process-wide certificate pool and fills in TLS client settings from it. The pool is
 * built on first use from the system's roots and a built-in bundle, then either extended in place
 * or swapped for a fresh one, with a mutex guarding the pointer and the additions. GetTLSConfig
 * sets the clock and the roots first; a pin then adds a connection check that takes over from
 * ordinary verification. That check hashes the peer's certificates in order and, for a match
 * beyond the leaf, runs an OpenSSL verification with the matching certificate as sole anchor.
 */
#include "component/ca/config.h"

#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "component/ca/system_pool.h"
#include "component/tls/keypair.h"
#include "component/tls/openssl_util.h"
#include "constant/path.h"
#include "ntp/offset.h"

namespace component::ca {

namespace ossl = component::tls::ossl;
using common::Fail;
using common::Result;

namespace {

// The root bundle fixed at build time. Shipped empty: the system's roots serve instead.
constexpr std::string_view builtinCertificates = "";

// An unset variable counts as off; for a set one the value decides, not its mere presence.
bool EnvSwitch(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && constant::SwitchIsSet(v);
}

struct Switches {
  bool disable_embed = EnvSwitch("DISABLE_EMBED_CA");
  bool disable_system = EnvSwitch("DISABLE_SYSTEM_CA");
};

// The function-local static reads both variables together on the first call, so changing the
// environment afterwards has no effect.
const Switches& GetSwitches() {
  static const Switches s;
  return s;
}

// Guards the pointer below and additions made through it; holders of an earlier pointer keep that
// pool alive after a swap.
std::mutex pool_mu;
CertPoolPtr global_pool;

// Takes no lock, so callers may run it before locking pool_mu or while holding it. A null system
// pool falls back to an empty one, so the result is non-null and can be added to.
CertPoolPtr InitializeCertPool() {
  CertPoolPtr pool;
  if (!DisableSystemCA()) pool = SystemCertPool();
  if (!pool) pool = std::make_shared<CertPool>();
  if (!DisableEmbedCA()) pool->AppendCertsFromPEM(builtinCertificates);
  return pool;
}

bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Expects a character that passed IsHexDigit; 'B' is lowered to 'b' and gives 1 + 10 = 11.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (std::tolower(static_cast<unsigned char>(c)) - 'a') + 10;
}

std::string_view TrimSpace(std::string_view s) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

common::Error InvalidHexByte(char c) {
  return common::Errorf("encoding/hex: invalid byte: U+{:04X} '{}'",
                        static_cast<unsigned>(static_cast<unsigned char>(c)), c);
}

// Hexadecimal decoding with the error texts of the standard decoder.
Result<std::vector<uint8_t>> DecodeHex(std::string_view s) {
  std::vector<uint8_t> out;
  out.reserve(s.size() / 2);
  size_t i = 0;
  // Works on whole pairs: "4b" becomes 4 << 4 | 11 = 75. An odd last character is left for the
  // check after the loop.
  for (; i + 1 < s.size(); i += 2) {
    if (!IsHexDigit(s[i])) return Fail(InvalidHexByte(s[i]));
    if (!IsHexDigit(s[i + 1])) return Fail(InvalidHexByte(s[i + 1]));
    out.push_back(static_cast<uint8_t>(HexValue(s[i]) << 4 | HexValue(s[i + 1])));
  }
  if (i < s.size()) {
    // A bad last character is reported before the odd length: "abg" fails on 'g', while "abc"
    // fails for its length.
    if (!IsHexDigit(s[i])) return Fail(InvalidHexByte(s[i]));
    return Fail("encoding/hex: odd length hex string");
  }
  return out;
}

std::array<uint8_t, 32> Sha256(std::span<const uint8_t> data) {
  std::array<uint8_t, 32> d{};
  SHA256(data.data(), data.size(), d.data());
  return d;
}

// Verifies the leaf against `anchor` alone, with `intermediates` as the untrusted chain.
Result<void> VerifyWithAnchor(const std::vector<std::vector<uint8_t>>& chain, size_t anchor_index,
                              const std::string& server_name, std::chrono::system_clock::time_point now) {
  auto leaf = ossl::ParseDerCertificate(chain[0]);
  auto anchor = ossl::ParseDerCertificate(chain[anchor_index]);
  if (!leaf || !anchor) return Fail("x509: malformed certificate");
  ossl::StorePtr store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), anchor.get());
  // Pushing onto the OpenSSL stack takes no reference, so this vector keeps the certificates alive
  // until verification is over.
  std::vector<ossl::X509Ptr> held;
  ossl::X509StackRef untrusted(sk_X509_new_null());
  // The leaf at index 0 is passed separately, and certificates after the anchor are left out. For
  // an anchor at index 2, entries 1 and 2 are pushed.
  for (size_t i = 1; i <= anchor_index; ++i) {
    auto c = ossl::ParseDerCertificate(chain[i]);
    if (!c) return Fail("x509: malformed certificate");
    sk_X509_push(untrusted.get(), c.get());
    held.push_back(std::move(c));
  }
  ossl::StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), untrusted.get()) != 1) {
    return Fail(ossl::Failure("x509: cannot verify"));
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // The pinned certificate is the anchor even when it is an intermediate.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  // Validity dates are judged at the caller's time instead of OpenSSL's own reading of the system
  // clock.
  X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(now));
  // With an empty name the chain, purpose and dates are still checked, but no host name is.
  if (!server_name.empty()) ossl::SetExpectedName(param, server_name);
  if (X509_verify_cert(ctx.get()) != 1) {
    int err = X509_STORE_CTX_get_error(ctx.get());
    // The reason was taken from the context above; clearing the thread's error queue keeps
    // leftovers from being blamed on a later OpenSSL call.
    ERR_clear_error();
    return Fail(fmt::format("x509: {}", X509_verify_cert_error_string(err)));
  }
  return {};
}

}  // namespace

bool DisableEmbedCA() { return GetSwitches().disable_embed; }
bool DisableSystemCA() { return GetSwitches().disable_system; }

CertPoolPtr GetCertPool() {
  std::lock_guard lock(pool_mu);
  // Building under the lock makes simultaneous first callers share one pool.
  if (!global_pool) global_pool = InitializeCertPool();
  return global_pool;
}

namespace {

// Tries PEM first, where one text may carry several certificates and a positive count is success,
// then takes the same bytes as a single DER certificate. The caller must hold pool_mu if the pool
// is already shared.
Result<void> AddTo(CertPool& pool, std::string_view certificate) {
  if (certificate.empty()) return Fail("certificate is empty");
  if (pool.AppendCertsFromPEM(certificate) > 0) return {};
  std::span<const uint8_t> der(reinterpret_cast<const uint8_t*>(certificate.data()), certificate.size());
  if (pool.AddDER(der)) return {};
  return Fail("add certificate failed");
}

}  // namespace

// Extends the installed pool itself, so configurations that already hold this pointer see the
// addition too.
Result<void> AddCertificate(std::string_view certificate) {
  std::lock_guard lock(pool_mu);
  if (!global_pool) global_pool = InitializeCertPool();
  return AddTo(*global_pool, certificate);
}

void ResetCertificate() {
  // Read and parsed before the lock, which every verification takes.
  CertPoolPtr fresh = InitializeCertPool();
  std::lock_guard lock(pool_mu);
  global_pool = std::move(fresh);
}

std::vector<CertificateFailure> ReplaceCertificates(const std::vector<std::string>& certificates) {
  CertPoolPtr fresh = InitializeCertPool();
  std::vector<CertificateFailure> failures;
  for (size_t i = 0; i < certificates.size(); ++i) {
    // A failed entry is recorded with its position and the rest are still added, so the new pool
    // is installed even when some fail.
    if (auto r = AddTo(*fresh, certificates[i]); !r) failures.push_back({i, r.error()});
  }
  std::lock_guard lock(pool_mu);
  global_pool = std::move(fresh);
  return failures;
}

CertPoolPtr ZeroTrustPool() {
  // The outcome is settled once, null included. Null also results when a non-empty bundle yields
  // no certificate.
  static const CertPoolPtr pool = []() -> CertPoolPtr {
    if (builtinCertificates.empty()) return nullptr;
    auto p = std::make_shared<CertPool>();
    if (p->AppendCertsFromPEM(builtinCertificates) == 0) return nullptr;
    return p;
  }();
  return pool;
}

Result<Verifier> NewFingerprintVerifier(std::string_view fingerprint, common::SystemClock clock) {
  static constexpr std::array<std::string_view, 10> kClientFingerprints = {
      "chrome", "firefox", "safari", "ios", "android", "edge", "360", "qq", "random", "randomized"};
  // Browser names belong to a different setting; catching them before decoding gives a helpful
  // message instead of a hex error.
  if (std::find(kClientFingerprints.begin(), kClientFingerprints.end(), fingerprint) !=
      kClientFingerprints.end()) {
    return Fail(
        "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser fingerprint, "
        "use "
        "`client-fingerprint`");
  }
  std::string text(fingerprint);
  // Colons go first, then outer whitespace, so "AB:CD" reads as "ABCD"; a space between digits
  // remains and fails to decode.
  std::erase(text, ':');
  auto decoded = DecodeHex(TrimSpace(text));
  if (!decoded)
    return Fail(common::Wrapf(decoded.error(), "fingerprint string decode error: {}", decoded.error()));
  // 64 hex digits make the 32 bytes of a SHA-256 digest; 40 digits decode to 20 bytes and are
  // refused here.
  if (decoded->size() != 32) return Fail("fingerprint string length error,need sha256 fingerprint");
  std::array<uint8_t, 32> pin{};
  std::copy(decoded->begin(), decoded->end(), pin.begin());

  return Verifier([pin, clock = std::move(clock)](const std::vector<std::vector<uint8_t>>& chain,
                                                  const std::string& server_name) -> Result<void> {
    for (size_t i = 0; i < chain.size(); ++i) {
      // The first certificate with the pinned digest decides the outcome; an empty chain or one
      // without a match ends in the mismatch error.
      if (Sha256(chain[i]) != pin) continue;
      // A pinned leaf is accepted on its digest alone, without checking name, dates or issuer.
      if (i == 0) return {};
      // A pin further up proves nothing about the leaf by itself, so the leaf must still chain to
      // that certificate. An empty clock means system time.
      return VerifyWithAnchor(chain, i, server_name, clock ? clock() : std::chrono::system_clock::now());
    }
    return Fail("certificate fingerprints do not match");
  });
}

Result<tls::ConfigPtr> GetTLSConfig(const Option& opt) {
  // A record supplied by the caller is modified in place and returned, so its other settings
  // survive.
  tls::ConfigPtr config = opt.TLSConfig ? opt.TLSConfig : std::make_shared<tls::Config>();
  // Set before the verifier is made below, which copies this clock for its own date checks.
  config->time = ntp::Now;
  config->root_cas = opt.ZeroTrust ? ZeroTrustPool() : GetCertPool();
  if (!opt.Fingerprint.empty()) {
    auto verifier = NewFingerprintVerifier(opt.Fingerprint, config->time);
    if (!verifier) return Fail(verifier.error());
    config->verify_connection = [v = std::move(*verifier)](const tls::ConnectionState& st) {
      return v(st.peer_certificates, st.server_name);
    };
    // Turns off ordinary verification, which would otherwise reject a pinned certificate that is
    // self-signed or expired; verify_connection decides instead.
    config->insecure_skip_verify = true;
  }
  // One half alone also goes to the loader, so an incomplete pair can be reported instead of being
  // silently ignored.
  if (!opt.Certificate.empty() || !opt.PrivateKey.empty()) {
    auto loader = tls::NewTLSKeyPairLoader(opt.Certificate, opt.PrivateKey);
    if (!loader) return Fail(loader.error());
    config->get_client_certificate = [l = std::move(*loader)]() { return l(); };
  }
  return config;
}

}  // namespace component::ca
