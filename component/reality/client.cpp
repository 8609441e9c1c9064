/*
 * Opens a TLS connection whose ClientHello secretly carries an authentication token, and accepts
 * the server only if its certificate proves knowledge of the same key. GetRealityConn drives each
 * attempt: its edit_hello callback ends in SealHello, which derives the key, stores it in a shared
 * Verifier and puts the sealed token in the session id. When the certificate arrives,
 * Verifier::Check compares it with a proof made from that key, or else checks it as an ordinary
 * site certificate. A handshake that succeeds without the proof is handed to Fallback as a
 * detached task, and the caller gets an error.
 */
#include "component/reality/client.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <random>

#include "component/http/http2_client.h"
#include "lib/crypto/ecdh.h"
#include "lib/tls/crypto.h"
#include "log/log.h"
#include "ntp/offset.h"

namespace component::reality {

// Returned when the handshake itself succeeded but the certificate carried no valid proof. Other
// failures keep their own errors.
const common::Error ErrRealityAuthFailed = common::Error::Sentinel("REALITY authentication failed");

namespace token {

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

// HKDF-SHA256 over the X25519 secret, with the first 20 bytes of the hello's random as salt. The
// other 12 bytes are the GCM nonce in Seal and Open, so the key and the nonce both change with
// every new random.
common::Result<std::array<uint8_t, 32>> AuthKey(std::span<const uint8_t> shared_secret,
                                                std::span<const uint8_t, 32> random) {
  static constexpr std::string_view kInfo = "REALITY";
  auto prk = lib::tls::HkdfExtract(EVP_sha256(), random.first(20), shared_secret);
  auto okm = lib::tls::HkdfExpand(EVP_sha256(), prk,
                                  {reinterpret_cast<const uint8_t*>(kInfo.data()), kInfo.size()}, 32);
  if (okm.size() != 32) return common::Fail("REALITY: key derivation failed");
  std::array<uint8_t, 32> out{};
  std::copy(okm.begin(), okm.end(), out.begin());
  return out;
}

// The layout is 8 bytes of big-endian time, then the 8-byte short id. For 1700000000 the time
// bytes are 00 00 00 00 65 53 f1 00.
std::array<uint8_t, 16> Token(uint64_t unix_seconds, const std::array<uint8_t, 8>& short_id) {
  std::array<uint8_t, 16> t{};
  for (int i = 0; i < 8; ++i) t[i] = static_cast<uint8_t>(unix_seconds >> (56 - 8 * i));
  std::copy(short_id.begin(), short_id.end(), t.begin() + 8);
  // Must come after the time is written: the version replaces its leading bytes, which are zero
  // for present-day times, and leaves the low-order bytes that carry the value.
  std::copy(kClientVersion.begin(), kClientVersion.end(), t.begin());
  return t;
}

// AES-256-GCM turns the 16-byte token into 16 bytes of ciphertext followed by a 16-byte tag,
// together exactly the 32 bytes of a TLS session id. The aad is authenticated but not part of the
// output.
common::Result<std::array<uint8_t, 32>> Seal(const std::array<uint8_t, 32>& key,
                                             std::span<const uint8_t, 32> random,
                                             std::span<const uint8_t, 16> token,
                                             std::span<const uint8_t> aad) {
  CipherCtx c(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  std::array<uint8_t, 32> out{};
  int n = 0;
  // The null output pointer in the first update marks its input as associated data, which must go
  // in before the plaintext. The tag can be read only after the final call, which writes no bytes
  // of its own in GCM mode.
  if (!c || EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key.data(), random.data() + 20) != 1 ||
      EVP_EncryptUpdate(c.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(c.get(), out.data(), &n, token.data(), 16) != 1 ||
      EVP_EncryptFinal_ex(c.get(), out.data() + 16, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + 16) != 1) {
    return common::Fail("REALITY: sealing failed");
  }
  return out;
}

// The inverse of Seal: it needs the same key, random and aad, and fails if any of them or any
// sealed byte differs.
common::Result<std::array<uint8_t, 16>> Open(const std::array<uint8_t, 32>& key,
                                             std::span<const uint8_t, 32> random,
                                             std::span<const uint8_t> sealed, std::span<const uint8_t> aad) {
  if (sealed.size() != 32) return common::Fail("REALITY: session id is not 32 bytes");
  CipherCtx c(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  std::array<uint8_t, 16> out{};
  std::array<uint8_t, 16> tag{};
  std::copy(sealed.begin() + 16, sealed.end(), tag.begin());
  int n = 0;
  // The expected tag has to be set before the final call, because that is where GCM compares it.
  // Until then the bytes in out are unauthenticated, so they are returned only after the whole
  // chain succeeds.
  if (!c || EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key.data(), random.data() + 20) != 1 ||
      EVP_DecryptUpdate(c.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(c.get(), out.data(), &n, sealed.data(), 16) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.get(), out.data() + 16, &n) != 1) {
    return common::Fail("REALITY: session id does not open");
  }
  return out;
}

// HMAC-SHA512 gives 64 bytes, the length of an Ed25519 signature, so the proof fits in the
// signature field of a certificate. Keying it with the auth key and computing it over the
// certificate's public key ties that certificate to this one handshake.
std::array<uint8_t, 64> Proof(const std::array<uint8_t, 32>& key, std::span<const uint8_t> ed25519_public) {
  auto mac = lib::tls::Hmac(EVP_sha512(), key, ed25519_public);
  std::array<uint8_t, 64> out{};
  std::copy_n(mac.begin(), std::min<size_t>(mac.size(), 64), out.begin());
  return out;
}

}  // namespace token

namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

X509Ptr ParseDer(const std::vector<uint8_t>& der) {
  // d2i_X509 advances the pointer it is given, so it gets a local copy. Malformed input gives a
  // null pointer.
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())), &X509_free);
}

// An ordinary check of the chain against the system's roots, for the name, at the corrected time.
common::Result<void> VerifyOrdinary(std::span<const std::vector<uint8_t>> chain, const std::string& name) {
  // The chain must not be empty; Check tests that before calling.
  X509Ptr leaf = ParseDer(chain[0]);
  if (!leaf) return common::Fail("x509: malformed certificate");
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> inter(
      sk_X509_new_null(), [](STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); });
  // The context only borrows the store, the leaf and the intermediates. Being declared after them,
  // it is destroyed before them.
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      &X509_STORE_CTX_free);
  if (!store || !inter || !ctx || X509_STORE_set_default_paths(store.get()) != 1)
    return common::Fail("x509: cannot load the system roots");
  for (size_t i = 1; i < chain.size(); ++i) {
    // The stack takes over the released certificate and frees it in its deleter. An intermediate
    // that does not parse is skipped; if the chain needed it, verification fails later.
    if (X509* x = ParseDer(chain[i]).release()) sk_X509_push(inter.get(), x);
  }
  if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), inter.get()) != 1)
    return common::Fail("x509: verification set-up failed");
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(ntp::Now()));
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  if (X509_VERIFY_PARAM_set1_host(param, name.data(), name.size()) != 1)
    return common::Fail("x509: bad server name");
  if (X509_verify_cert(ctx.get()) != 1) {
    return common::Fail(fmt::format("x509: certificate verification failed: {}",
                                    X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()))));
  }
  return {};
}

// State of one attempt, shared between the callbacks and GetRealityConn. SealHello must fill
// auth_key before the certificate arrives, since Check computes the proof from it.
struct Verifier {
  std::string server_name;
  std::array<uint8_t, 32> auth_key{};
  // Set only by a matching proof. An ordinary certificate that passes lets the handshake finish
  // but leaves this false, and that is how GetRealityConn tells the two outcomes apart.
  bool verified = false;

  common::Result<void> Check(std::span<const std::vector<uint8_t>> chain) {
    if (chain.empty()) return common::Fail("REALITY: the server sent no certificate");
    X509Ptr leaf = ParseDer(chain[0]);
    if (!leaf) return common::Fail("x509: malformed certificate");
    EVP_PKEY* pub = X509_get0_pubkey(leaf.get());
    if (pub && EVP_PKEY_get_base_id(pub) == EVP_PKEY_ED25519) {
      std::array<uint8_t, 32> raw{};
      size_t n = raw.size();
      const ASN1_BIT_STRING* sig = nullptr;
      const X509_ALGOR* alg = nullptr;
      X509_get0_signature(&sig, &alg, leaf.get());
      // The signature field is read here as a 64-byte MAC, not verified as a signature. A key or
      // signature of another shape falls through to the ordinary check.
      if (EVP_PKEY_get_raw_public_key(pub, raw.data(), &n) == 1 && n == raw.size() && sig &&
          ASN1_STRING_length(sig) == 64) {
        auto proof = token::Proof(auth_key, raw);
        if (CRYPTO_memcmp(proof.data(), ASN1_STRING_get0_data(sig), proof.size()) == 0) {
          verified = true;
          return {};
        }
      }
    }
    return VerifyOrdinary(chain, server_name);
  }
};

// Whether a failed attempt may be followed by another one: the prepared hello had no usable key.
struct AttemptState {
  bool retry = false;
};

// Takes the Ed25519 that only the proof check needed back out of the hello's list.
common::Result<void> StripEd25519(lib::tls::ClientHello& h) {
  lib::tls::Extension* e = h.Find(lib::tls::ext::kSignatureAlgorithms);
  if (!e) return {};
  auto list = lib::tls::read::U16List(e->data);
  if (!list) return common::Fail(list.error());
  // GetRealityConn appends Ed25519 at the end, so only a last entry is removed. A list that an
  // earlier edit left with another ending stays as it is.
  if (list->empty() || list->back() != lib::tls::sig::kEd25519) return {};
  list->pop_back();
  *e = lib::tls::build::SignatureAlgorithms(*list);
  return {};
}

// Must be the last edit of the hello: the token is sealed over the encoded hello, so a later
// change to any field would stop the server from opening it.
common::Result<void> SealHello(lib::tls::ClientHelloState& st, const component::tls::RealityConfig& reality,
                               Verifier& v, AttemptState& attempt) {
  using lib::tls::group::kX25519;
  // Done before the key share is chosen and before the hello is encoded, so that both see the
  // final set of groups.
  if (!reality.SupportX25519MLKEM768) st.RemoveGroup(token::kGroupX25519MLKEM768);
  lib::tls::ClientHello& h = st.hello;
  if (h.session_id.size() != 32) return common::Fail("REALITY: the ClientHello has no 32-byte session id");
  // Without a key share there is no private key to derive from. This failure and the missing
  // X25519 key below ask for another attempt; the others end the connection.
  if (st.key_shares.empty()) {
    attempt.retry = true;
    return common::Fail("nil keyShareKeys");
  }
  std::optional<std::vector<uint8_t>> priv;
  const lib::tls::KeyExchange* classical = nullptr;
  const lib::tls::KeyExchange* hybrid = nullptr;
  // Keeps the first share of each kind. Any group other than the hybrid counts as classical and is
  // preferred, so with shares X25519MLKEM768 and X25519 the latter is used. The hybrid's own
  // X25519 part serves only when there is no classical share.
  for (const auto& k : st.key_shares) {
    if (k->Group() == token::kGroupX25519MLKEM768) {
      if (!hybrid) hybrid = k.get();
    } else if (!classical) {
      classical = k.get();
    }
  }
  if (classical) {
    if (classical->Group() != kX25519)
      return common::Fail(
          fmt::format("REALITY: the key share of group {} is not X25519", classical->Group()));
    priv = classical->X25519PrivateKey();
  } else if (hybrid) {
    priv = hybrid->X25519PrivateKey();
  }
  if (!priv) {
    attempt.retry = true;
    return common::Fail("nil ecdheKey");
  }
  // The hello's ephemeral private key is combined with the server's configured public key. The
  // server reaches the same secret from its private key and the public share in the hello.
  auto shared = lib::crypto::X25519(*priv, reality.PublicKey);
  if (!shared) return common::Fail(shared.error());
  auto key = token::AuthKey(shared->Span(), h.random);
  if (!key) return common::Fail(key.error());
  v.auth_key = *key;

  // The session id cannot cover itself, so the hello is encoded with 32 zero bytes in its place
  // and the sealed token is copied in afterwards. The receiver has to zero the same bytes to
  // rebuild the aad.
  std::fill(h.session_id.begin(), h.session_id.end(), 0);
  const std::vector<uint8_t> aad = lib::tls::EncodeClientHello(h);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(ntp::Now().time_since_epoch()).count();
  const auto plain = token::Token(static_cast<uint64_t>(now), reality.ShortID);
  auto sealed = token::Seal(*key, h.random, plain, aad);
  if (!sealed) return common::Fail(sealed.error());
  std::copy(sealed->begin(), sealed->end(), h.session_id.begin());
  return {};
}

// Gives 0 to n - 1, and n must be at least 1. Each thread has its own generator, so no lock is
// needed.
uint32_t RandomBelow(uint32_t n) {
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::uniform_int_distribution<uint32_t>(0, n - 1)(gen);
}

// Looks like a browser that reached the real site: one request, a pause, then the close.
common::net::Task<void> Fallback(std::shared_ptr<lib::tls::Stream> stream, std::string server_name,
                                 std::string client_name) {
  auto ex = co_await boost::asio::this_coro::executor;
  // Between 30 and 61 zeros, so the length of the request varies from one connection to the next.
  const std::string cookie = "padding=" + std::string(30 + RandomBelow(32), '0');
  bool answered = false;
  std::shared_ptr<component::http::ClientConn> h2;
  if (stream->Info().alpn == "h2") {
    auto conn = co_await component::http::ClientConn::New(stream);
    if (conn) {
      h2 = *conn;
      component::http::Request req;
      req.url = "https://" + server_name + "/";
      req.header.Set("User-Agent", client_name);
      req.header.Set("Cookie", cookie);
      // The caller has already been given its error by now, so the request does not depend on the
      // caller's context.
      const common::Context background = common::Context::Background();
      auto resp = co_await h2->RoundTrip(background, std::move(req));
      answered = resp.has_value();
    }
  } else {
    const std::string req = "GET / HTTP/1.1\r\nHost: " + server_name + "\r\nUser-Agent: " + client_name +
                            "\r\nCookie: " + cookie + "\r\n\r\n";
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(req.data()), req.size());
    auto w = co_await stream->Write(bytes);
    if (w) {
      std::vector<uint8_t> buf(16 * 1024);
      // One read of at most 16 KiB is enough to count as an answer; the rest of the response is
      // not read.
      auto r = co_await stream->Read(buf);
      answered = r.has_value() && *r > 0;
    }
  }
  if (answered) {
    // Waits 5 to 14 seconds. A timer error goes into ec and is ignored, so the closes below still
    // run.
    boost::asio::steady_timer timer(ex, std::chrono::seconds(5 + RandomBelow(10)));
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
  if (h2) h2->Close(ErrRealityAuthFailed);
  (void)stream->Close();
}

}  // namespace

common::net::Task<common::Result<std::shared_ptr<lib::tls::Stream>>> GetRealityConn(
    common::Context ctx, common::net::ConnPtr conn, lib::tls::ClientConfig config, std::string client_name,
    component::tls::RealityConfigPtr reality) {
  if (!reality) co_return common::Fail("REALITY: no settings");
  common::Error last("nil keyShareKeys");
  // At most four attempts, all on the same conn. Only a failure that SealHello marked for retry
  // leads to the next one; if the fourth also fails that way, its error is returned.
  for (int i = 0; i < 4; ++i) {
    auto verifier = std::make_shared<Verifier>();
    verifier->server_name = config.server_name;
    auto attempt = std::make_shared<AttemptState>();
    // A fresh copy for each attempt, because it is modified here and then moved into the stream,
    // while config must stay intact for the next round.
    lib::tls::ClientConfig cfg = config;
    // The temporary certificate is signed with Ed25519 whatever the hello lists; the engine accepts
    // only the schemes of its settings, so Ed25519 joins them without showing in the hello.
    const bool strip = !cfg.signature_schemes.empty() &&
                       std::find(cfg.signature_schemes.begin(), cfg.signature_schemes.end(),
                                 lib::tls::sig::kEd25519) == cfg.signature_schemes.end();
    if (strip) cfg.signature_schemes.push_back(lib::tls::sig::kEd25519);
    cfg.verify_certificate = [verifier](std::span<const std::vector<uint8_t>> chain, std::string_view) {
      return verifier->Check(chain);
    };
    // The order matters: the caller's edit runs first, then the extra Ed25519 is removed, and
    // sealing comes last because it covers the result of both.
    cfg.edit_hello = [edit = config.edit_hello, reality, verifier, attempt,
                      strip](lib::tls::ClientHelloState& st) -> common::Result<void> {
      if (edit) {
        if (auto r = edit(st); !r) return r;
      }
      if (strip) {
        if (auto r = StripEd25519(st.hello); !r) return r;
      }
      return SealHello(st, *reality, *verifier, *attempt);
    };
    auto stream = lib::tls::Stream::Client(conn, std::move(cfg));
    if (!stream) co_return common::Fail(stream.error());
    auto hs = co_await (*stream)->Handshake(ctx);
    if (!hs) {
      if (attempt->retry) {
        last = hs.error();
        continue;
      }
      // A certificate that passes neither the proof nor the ordinary check ends here with its x509
      // error, and no fallback request is made.
      co_return common::Fail(hs.error());
    }
    const lib::tls::ConnectionInfo info = (*stream)->Info();
    logging::Debugln("REALITY localAddr: {} is using X25519MLKEM768 for TLS' communication: {}",
                     conn->LocalAddr().String(), info.group == token::kGroupX25519MLKEM768);
    logging::Debugln("REALITY Authentication: {}, AEAD: {:#06x}", verifier->verified, info.cipher_suite);
    if (verifier->verified) co_return *stream;
    auto ex = co_await boost::asio::this_coro::executor;
    std::shared_ptr<lib::tls::Stream> s = *stream;
    // The task is detached and outlives this call, so it takes its own reference to the stream and
    // its own strings. The caller gets the error at once, without waiting for the pause.
    boost::asio::co_spawn(ex, Fallback(std::move(s), config.server_name, std::move(client_name)),
                          boost::asio::detached);
    co_return common::Fail(ErrRealityAuthFailed);
  }
  co_return common::Fail(last);
}

}  // namespace component::reality
