/*
 * Accepts TLS connections and decides from the ClientHello alone whether the client holds a valid
 * token. ReadHello collects the hello without answering, and Authenticate checks the token hidden
 * in its session id. A client that passes gets a handshake with a temporary certificate whose
 * signature is replaced by a proof made from the shared key. One that does not is relayed to Dest
 * with the bytes it already sent, so it talks to the real site. Nothing may be written to the
 * client before that decision. The Server object is built once and shared by the connections.
 */
#include "listener/reality/server.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/conn_wrappers.h"
#include "common/net/handshake_listener.h"
#include "common/net/relay.h"
#include "component/reality/client.h"
#include "lib/crypto/ecdh.h"
#include "lib/tls/key_share.h"
#include "lib/tls/messages.h"
#include "lib/tls/stream.h"
#include "listener/reality/limit.h"
#include "log/log.h"
#include "ntp/offset.h"

namespace listener::reality {

namespace token = component::reality::token;
using common::net::ConnPtr;
using common::net::Task;

class Server {
 public:
  Builder builder;
  std::shared_ptr<EVP_PKEY> key;         // the temporary certificate's Ed25519 key
  std::vector<uint8_t> certificate;      // DER; its last 64 bytes (the signature) are replaced
  std::array<uint8_t, 32> public_key{};  // of `key`
};

namespace {

constexpr size_t kMaxRecord = 16384 + 256;
constexpr size_t kMaxHello = 64 * 1024;

// The connection a protocol server gets: the TLS stream, with no half-close.
using common::net::ForwardingConn;

class RealityConn final : public ForwardingConn {
 public:
  explicit RealityConn(ConnPtr conn) : ForwardingConn(std::move(conn)) {}
  Task<common::Result<void>> CloseWrite() override {
    // Closes the connection in both directions, so a caller must have finished reading before it
    // ends its writing side.
    auto r = conn_->Close();
    co_return r;
  }
};

// Reads at the pace of a FallbackLimiter.
class LimitedConn final : public ForwardingConn {
 public:
  LimitedConn(ConnPtr conn, RealityLimitFallback limit) : ForwardingConn(std::move(conn)), limiter_(limit) {}
  Task<common::Result<size_t>> Read(std::span<uint8_t> buf) override {
    size_t n = 0;
    for (;;) {
      FallbackLimiter::Clock::duration wait{};
      // Allow returns 0 with a wait while the bucket is empty, so the loop sleeps and asks again.
      // An empty buffer leaves the loop at once, since its answer is 0 too and would never change.
      n = limiter_.Allow(buf.size(), FallbackLimiter::Clock::now(), &wait);
      if (n != 0 || buf.empty()) break;
      auto ex = co_await boost::asio::this_coro::executor;
      boost::asio::steady_timer timer(ex, wait);
      boost::system::error_code ec;
      // The timer's error goes into ec and is not thrown; the loop simply asks the limiter again.
      co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    auto r = co_await conn_->Read(buf.first(n));
    // Charges what was really read, not what was allowed: if 1000 bytes were allowed and 200 came,
    // 800 stay available.
    if (r) limiter_.Used(*r);
    co_return r;
  }
  Task<common::Result<void>> ReadBuffer(common::buf::Buffer& buffer) override {
    return common::net::Conn::ReadBuffer(buffer);
  }
  // Reading directly from the wrapped connection would bypass the limiter, so this wrapper must
  // stay in the path.
  bool ReaderReplaceable() const override { return false; }
  Task<common::Result<void>> CloseWrite() override { return conn_->CloseWrite(); }

 private:
  FallbackLimiter limiter_;
};

struct Hello {
  std::vector<uint8_t> raw;      // every byte read from the client
  std::vector<uint8_t> message;  // the ClientHello handshake message, header included
};

enum class HelloRead { kHello, kOther, kEnded };

// Reads records until the whole ClientHello is in; kOther as soon as the client sends anything else.
// Every byte read is kept in h.raw.
Task<HelloRead> ReadHello(const ConnPtr& conn, Hello& h) {
  std::vector<uint8_t> buf(4096);
  size_t pos = 0;  // start of the next record header in raw
  for (;;) {
    // A record header is five bytes: type, two version bytes and a big-endian length. Type 22 is a
    // handshake record. When the body is incomplete, pos stays on the header and the same record
    // is looked at again after the next read.
    while (h.raw.size() >= pos + 5) {
      const uint8_t* r = h.raw.data() + pos;
      const size_t len = size_t{r[3]} << 8 | r[4];
      if (r[0] != 22 || len == 0 || len > kMaxRecord) co_return HelloRead::kOther;
      if (h.raw.size() < pos + 5 + len) break;
      // The hello may be split over several records, so the bodies are joined without their
      // headers. A body of 600 bytes needs 604 here, which may arrive as records of 400 and 204.
      h.message.insert(h.message.end(), r + 5, r + 5 + len);
      pos += 5 + len;
      if (h.message.size() >= 4) {
        if (h.message[0] != 1) co_return HelloRead::kOther;
        const size_t body = size_t{h.message[1]} << 16 | size_t{h.message[2]} << 8 | h.message[3];
        if (body > kMaxHello) co_return HelloRead::kOther;
        if (h.message.size() >= 4 + body) {
          // Cuts off what follows the hello in the same record, because the token is checked
          // against exactly this message. The extra bytes remain in raw.
          h.message.resize(4 + body);
          co_return HelloRead::kHello;
        }
      }
    }
    if (h.raw.size() > kMaxHello + 4096) co_return HelloRead::kOther;
    auto n = co_await conn->Read(buf);
    // A failed read and an end of stream are treated alike, and Handshake then gives up without
    // contacting Dest.
    if (!n || *n == 0) co_return HelloRead::kEnded;
    h.raw.insert(h.raw.end(), buf.begin(), buf.begin() + *n);
  }
}

// The key the client's token was sealed with, when the hello is one of ours.
std::optional<std::array<uint8_t, 32>> Authenticate(const Server& s, const Hello& h, std::string* why) {
  // Needs a message completed by ReadHello, since the four header bytes are skipped unchecked.
  // From here on each failed check stores its reason in why and returns no key, which sends the
  // client to Dest.
  auto ch = lib::tls::ParseClientHello(std::span<const uint8_t>(h.message).subspan(4));
  if (!ch) return *why = ch.error().Text(), std::nullopt;
  if (ch->session_id.size() != 32) return *why = "no 32-byte session id", std::nullopt;
  const lib::tls::Extension* sni = ch->Find(lib::tls::ext::kServerName);
  auto name = sni ? lib::tls::read::ServerName(sni->data) : common::Result<std::string>(std::string());
  if (!name || !s.builder.server_names.contains(*name))
    return *why = "server name not accepted", std::nullopt;
  const lib::tls::Extension* ks = ch->Find(lib::tls::ext::kKeyShare);
  if (!ks) return *why = "no key share", std::nullopt;
  auto shares = lib::tls::read::KeyShares(ks->data);
  if (!shares) return *why = "bad key share", std::nullopt;
  std::vector<uint8_t> peer;
  for (const auto& e : *shares) {
    // A plain X25519 share wins wherever it stands in the list, replacing a hybrid half found
    // earlier. The hybrid half is used only when there is no plain one.
    if (e.group == lib::tls::group::kX25519 && e.key_exchange.size() == 32) {
      peer = e.key_exchange;
      break;
    }
    // The hybrid share ends with its X25519 half.
    if (e.group == token::kGroupX25519MLKEM768 && e.key_exchange.size() == 1184 + 32 && peer.empty())
      peer.assign(e.key_exchange.end() - 32, e.key_exchange.end());
  }
  if (peer.empty()) return *why = "no X25519 key share", std::nullopt;
  auto shared = lib::crypto::X25519(s.builder.private_key, peer);
  if (!shared) return *why = shared.error().Text(), std::nullopt;
  auto key = token::AuthKey(shared->Span(), ch->random);
  if (!key) return *why = key.error().Text(), std::nullopt;
  std::vector<uint8_t> aad = h.message;
  // The token sits in the session id and cannot cover itself, so the authenticated data has 32
  // zeros in that place. The length check above makes this range exact, and working on a copy
  // keeps the received message intact.
  std::fill_n(aad.begin() + lib::tls::kClientHelloSessionIdOffset, 32, 0);
  auto plain = token::Open(*key, ch->random, ch->session_id, aad);
  if (!plain) return *why = "token does not open", std::nullopt;
  std::array<uint8_t, 8> short_id{};
  std::copy(plain->begin() + 8, plain->end(), short_id.begin());
  if (!s.builder.short_ids.contains(short_id)) return *why = "short id not accepted", std::nullopt;
  if (s.builder.max_time_difference.count() != 0) {
    uint64_t t = 0;
    // The time is a 40-bit count of seconds: bytes 4 to 7 hold the low 32 bits and byte 3 the bits
    // above. Bytes 01 00 00 00 05 give 4294967296 + 5.
    for (int i = 4; i < 8; ++i) t = t << 8 | (*plain)[i];
    t |= uint64_t{(*plain)[3]} << 32;
    const auto client = std::chrono::sys_seconds(std::chrono::seconds(t));
    const auto diff = ntp::Now() - client;
    // Tests both signs, so a clock that is ahead is refused like one that is behind. With a limit
    // of 60 seconds, 61 fails either way and exactly 60 passes. A limit of 0 skips the check.
    if (diff > s.builder.max_time_difference || -diff > s.builder.max_time_difference)
      return *why = "clock difference too large", std::nullopt;
  }
  return *key;
}

// Hands the connection, with what the client already sent, to the real site until either side ends
// or the time is up.
Task<void> RelayToDest(ConnPtr client, std::vector<uint8_t> sent, ServerPtr s) {
  if (!s->builder.dial) co_return;
  auto [ctx, cancel] = common::Context::WithTimeout(common::Context::Background(), kFallbackTimeout);
  auto dest = co_await s->builder.dial(ctx, s->builder.settings.Dest);
  // The context covers only the dialling; the relay itself is bounded by the deadline set on the
  // connection below.
  cancel();
  if (!dest) {
    logging::Debugln("REALITY: dial {}: {}", s->builder.settings.Dest, dest.error().Text());
    co_return;
  }
  (void)(*dest)->SetDeadline(std::chrono::steady_clock::now() + kFallbackTimeout);
  // The bytes consumed while looking for a hello must reach the site before the relay starts, or
  // it would see a stream with its beginning missing.
  auto w = co_await (*dest)->Write(sent);
  if (!w) {
    (void)(*dest)->Close();
    co_return;
  }
  ConnPtr from_client = client;
  ConnPtr from_dest = *dest;
  // Limits apply to reads, so wrapping the client's side paces the upload and wrapping the site's
  // side the download. A rate of 0 leaves the connection unwrapped.
  if (FallbackLimiter(s->builder.settings.LimitFallbackUpload).Active())
    from_client = std::make_shared<LimitedConn>(client, s->builder.settings.LimitFallbackUpload);
  if (FallbackLimiter(s->builder.settings.LimitFallbackDownload).Active())
    from_dest = std::make_shared<LimitedConn>(*dest, s->builder.settings.LimitFallbackDownload);
  co_await common::net::Relay(from_client, from_dest);
  (void)(*dest)->Close();
}

}  // namespace

common::Result<ServerPtr> NewServer(Builder builder) {
  auto s = std::make_shared<Server>();
  s->builder = std::move(builder);
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!key) return common::Fail("REALITY: cannot make the temporary key");
  s->key.reset(key, &EVP_PKEY_free);
  size_t n = s->public_key.size();
  if (EVP_PKEY_get_raw_public_key(key, s->public_key.data(), &n) != 1)
    return common::Fail("REALITY: cannot read the temporary key");
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), &X509_free);
  std::array<uint8_t, 16> serial{};
  RAND_bytes(serial.data(), serial.size());
  // With the top bit clear the serial encodes as at most 16 bytes; a set bit would need an extra
  // leading zero byte to stay positive.
  serial[0] &= 0x7f;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(serial.data(), serial.size(), nullptr), &BN_free);
  if (!x || !bn || X509_set_version(x.get(), 2) != 1 ||
      !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x.get())) ||
      !X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600) ||
      !X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600L * 24 * 365) || X509_set_pubkey(x.get(), key) != 1 ||
      X509_sign(x.get(), key, nullptr) <= 0) {
    return common::Fail("REALITY: cannot make the temporary certificate");
  }
  int len = i2d_X509(x.get(), nullptr);
  // Handshake overwrites the last 64 bytes, so the certificate has to be longer than that.
  if (len <= 64) return common::Fail("REALITY: cannot encode the temporary certificate");
  s->certificate.resize(static_cast<size_t>(len));
  // i2d_X509 advances the pointer it is given, hence a separate variable. The first call, with a
  // null output, only measured the length.
  unsigned char* p = s->certificate.data();
  i2d_X509(x.get(), &p);
  return ServerPtr(std::move(s));
}

Task<common::Result<ConnPtr>> Handshake(common::Context ctx, ConnPtr conn, ServerPtr server) {
  (void)conn->SetDeadline(std::chrono::steady_clock::now() + kFallbackTimeout);
  Hello hello;
  const HelloRead read = co_await ReadHello(conn, hello);
  if (read == HelloRead::kEnded) co_return common::Fail("REALITY: connection ended before the ClientHello");
  std::string why = "not a TLS ClientHello";
  std::optional<std::array<uint8_t, 32>> key;
  if (read == HelloRead::kHello) key = Authenticate(*server, hello, &why);
  if (!key) {
    logging::Debugln("REALITY: {} from {}: relayed to {}", why, conn->RemoteAddr().String(),
                     server->builder.settings.Dest);
    // Waits for the relay to finish, so the caller sees the error only after the client's session
    // with the site is over.
    co_await RelayToDest(conn, std::move(hello.raw), server);
    co_return common::Fail("REALITY: " + why);
  }
  auto cred = std::make_shared<lib::tls::Credential>();
  cred->key = server->key;
  cred->chain.push_back(server->certificate);
  const auto proof = token::Proof(*key, server->public_key);
  // The Ed25519 signature is the last 64 bytes of the DER, so the public key and the other fields
  // are untouched. This changes the connection's own copy in the chain; the shared certificate
  // keeps its original signature.
  std::copy(proof.begin(), proof.end(), cred->chain[0].end() - 64);
  lib::tls::ServerConfig cfg;
  cfg.certificate = std::move(cred);
  cfg.fallback_signature_schemes = {lib::tls::sig::kEd25519};
  // The hybrid first where the engine has it: REALITY clients offer it for that.
  if (lib::tls::FindGroup(token::kGroupX25519MLKEM768))
    cfg.groups.insert(cfg.groups.begin(), token::kGroupX25519MLKEM768);
  // The TLS engine has to process the hello itself, so the bytes already read are replayed ahead
  // of the live connection.
  auto cached = std::make_shared<common::net::CachedConn>(conn, std::move(hello.raw));
  auto stream = lib::tls::Stream::Server(cached, std::move(cfg));
  if (!stream) co_return common::Fail(stream.error());
  auto hs = co_await (*stream)->Handshake(ctx);
  if (!hs) co_return common::Fail(hs.error());
  (void)conn->SetDeadline(common::net::Deadline{});
  co_return ConnPtr(std::make_shared<RealityConn>(*stream));
}

common::net::ListenerPtr NewListener(ServerPtr server, common::net::ListenerPtr inner) {
  return common::net::NewHandleContextListener(
      common::Context::Background(), std::move(inner),
      [server](common::Context ctx, ConnPtr conn) {
        // The callback holds a shared pointer, so the key and settings live as long as the
        // listener may still start handshakes.
        return Handshake(std::move(ctx), std::move(conn), server);
      },
      [](const std::string& what) { logging::Errorln("reality server panic: {}", what); });
}

}  // namespace listener::reality
