/*
 * Performs a TLS handshake as the client, then turns the raw connection into the one that carries
 * the caller's data. NewShadowTLS builds the TLS settings and a handshake callback;
 * ClientHandshake runs that callback and picks the result by version. In versions 2 and 3 the
 * callback works through HandshakeConn, which sees the server's records before the TLS stream does
 * and gathers the challenge or the session keys from them. Both are taken only after the handshake
 * has succeeded, since they depend on those records.
 */
#include "transport/shadowtls/client.h"

#include <boost/asio/this_coro.hpp>

#include "common/net/conn_wrappers.h"
#include "component/ca/config.h"
#include "component/tls/fingerprint.h"
#include "component/tls/tls_conn.h"
#include "component/tls/uconn.h"
#include "lib/crypto/digest.h"
#include "lib/tls/messages.h"
#include "transport/shadowtls/conn.h"

namespace transport::shadowtls {

const common::Error ErrHijacked("shadow-tls: the handshake was answered by a server that is not ShadowTLS");

namespace {

using common::net::ConnPtr;
using common::net::Task;

const common::Error ErrVersion("shadow-tls: version must be 1, 2 or 3");

// Below the TLS stream of versions 2 and 3: hands it the server's records one by one, hashing them
// (version 2) or undoing the rewrite of the handshake server's application data (version 3).
class HandshakeConn final : public common::net::ForwardingConn {
 public:
  HandshakeConn(ConnPtr inner, int version, std::string password)
      : common::net::ForwardingConn(inner),
        reader_(std::move(inner)),
        version_(version),
        password_(password),
        challenge_(password) {}

  // Fetches and processes one record at a time, and only when the previous one has been handed out
  // in full. With 105 bytes pending and room for 5, the first call returns the header and leaves
  // pos_ at 5; the next goes on from there without reading the connection.
  Task<common::Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) co_return size_t{0};
    if (pos_ == pending_.size()) {
      auto rec = co_await reader_.Next();
      if (!rec) co_return common::Fail(rec.error());
      pending_ = Process(std::move(*rec));
      pos_ = 0;
    }
    const size_t n = std::min(buf.size(), pending_.size() - pos_);
    std::copy_n(pending_.begin() + pos_, n, buf.begin());
    pos_ += n;
    co_return n;
  }
  Task<common::Result<void>> ReadBuffer(common::buf::Buffer& buffer) override {
    return Conn::ReadBuffer(buffer);
  }
  Task<common::Result<void>> WriteBuffer(common::buf::Buffer& buffer) override {
    return Conn::WriteBuffer(buffer);
  }
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

  // Cuts the 20-byte digest to its first 8 bytes. It covers what Process has hashed up to this
  // call, so the value changes with each further record.
  std::array<uint8_t, kChallengeSize> Challenge() const {
    auto d = challenge_.Digest();
    std::array<uint8_t, kChallengeSize> out{};
    std::copy_n(d.begin(), kChallengeSize, out.begin());
    return out;
  }
  std::optional<SessionKeys>& Keys() { return keys_; }
  bool Hijacked() const { return hijacked_; }
  std::vector<uint8_t> TakeBuffered() { return reader_.TakeBuffered(); }

 private:
  // Takes a whole record, header included, and returns the bytes the TLS stream will see. Version
  // 3 can undo nothing before the ServerHello, because the keys come from its random; until then
  // records pass unchanged.
  std::vector<uint8_t> Process(std::vector<uint8_t> rec) {
    if (version_ == 2) {
      challenge_.Update(rec);
      return rec;
    }
    auto parsed = NextRecord(rec);
    if (!parsed || !*parsed) return rec;
    const Record& r = **parsed;
    if (r.type == kHandshake && !keys_) {
      // A record that does not parse as a ServerHello leaves keys_ empty, so the next handshake
      // record is tried. Once set, the keys stay, as a second set would restart the running HMAC.
      if (auto sh = ReadServerHello(r.payload)) keys_ = NewSessionKeys(password_, sh->random);
    } else if (r.type == kApplicationData && keys_ && !hijacked_) {
      if (auto body = DecodeRewritten(*keys_, r.payload)) {
        std::vector<uint8_t> out;
        // The header is rebuilt because the body is four bytes shorter than the payload: 104 bytes
        // arrive, and the stream gets 100 under a length of 0x0064.
        AppendHeader(out, kApplicationData, body->size());
        out.insert(out.end(), body->begin(), body->end());
        return out;
      }
      // One failed tag settles it. Later application data passes unchanged, so the TLS stream can
      // still finish its handshake with whoever answered.
      hijacked_ = true;
    }
    return rec;
  }

  RecordReader reader_;
  int version_;
  std::string password_;
  RunningHmac challenge_;
  std::optional<SessionKeys> keys_;
  bool hijacked_ = false;
  std::vector<uint8_t> pending_;
  size_t pos_ = 0;
};

// What a browser would do on a site that is not ours: one request of random length, its answer
// read, and a clean close.
Task<void> ActNormally(ConnPtr tls, const std::string& host) {
  uint8_t len = 0;
  (void)lib::crypto::RandomBytes(std::span(&len, 1));
  std::string request = "GET /" + std::string(len % 64, 'a') + " HTTP/1.1\r\nHost: " + host +
                        "\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(request.data()), request.size());
  if (auto w = co_await tls->Write(bytes); w) {
    std::vector<uint8_t> buf(4096);
    (void)co_await tls->Read(buf);
  }
  (void)co_await tls->CloseWrite();
  (void)tls->Close();
}

}  // namespace

Task<common::Result<ConnPtr>> ClientHandshake(common::Context ctx, ConnPtr conn, const ClientConfig& config) {
  if (config.version < 1 || config.version > 3) co_return common::Fail(ErrVersion);
  const std::string password = config.password;
  SessionIDGenerator gen = [password](std::span<uint8_t> hello) {
    if (hello.size() < lib::tls::kClientHelloSessionIdOffset + kSessionIdSize) return;
    auto sid = hello.subspan(lib::tls::kClientHelloSessionIdOffset, kSessionIdSize);
    (void)lib::crypto::RandomBytes(sid.first(kSessionIdSize - kHmacSize));
    // Of the 32 bytes, 28 are random and the last four receive the tag. Signing has to come last,
    // since the tag covers those 28 bytes as well.
    std::fill(sid.end() - kHmacSize, sid.end(), 0);
    SignSessionId(hello, password);
  };
  if (config.version == 1) {
    auto tls = co_await config.handshake(ctx, conn, gen);
    if (!tls) co_return common::Fail(tls.error());
    co_return conn;
  }
  auto hs = std::make_shared<HandshakeConn>(conn, config.version, config.password);
  auto tls = co_await config.handshake(ctx, hs, gen);
  if (!tls) co_return common::Fail(tls.error());
  if (config.version == 2) {
    auto challenge = hs->Challenge();
    co_return NewV2Conn(conn, challenge, true, hs->TakeBuffered());
  }
  // Either sign is enough: a record whose tag failed, or no ServerHello read. The check comes
  // after the test of tls because ActNormally needs a finished TLS connection; a failed handshake
  // reports its own error instead.
  if (hs->Hijacked() || !hs->Keys()) {
    co_await ActNormally(*tls, config.host);
    co_return common::Fail(ErrHijacked);
  }
  // The move leaves keys_ set but its HMAC contexts null, so hs must not process another record
  // afterwards.
  SessionKeys keys = std::move(*hs->Keys());
  co_return NewV3Conn(conn, std::move(keys), true, hs->TakeBuffered());
}

Task<common::Result<ConnPtr>> NewShadowTLS(common::Context ctx, ConnPtr conn, const ShadowTLSOption& option) {
  auto base = std::make_shared<component::tls::Config>();
  base->next_protos = option.ALPN;
  base->min_version = component::tls::VersionTLS12;
  base->insecure_skip_verify = option.SkipCertVerify;
  base->server_name = option.Host;
  component::ca::Option ca;
  ca.TLSConfig = base;
  ca.Fingerprint = option.Fingerprint;
  ca.Certificate = option.Certificate;
  ca.PrivateKey = option.PrivateKey;
  auto completed = component::ca::GetTLSConfig(ca);
  if (!completed) co_return common::Fail(completed.error());
  component::tls::ConfigPtr settings = *completed;
  if (option.Version == 1) settings->max_version = component::tls::VersionTLS12;

  const ShadowTLSOption opt = option;
  HandshakeFunc handshake = [settings, opt](common::Context hctx, ConnPtr c,
                                            SessionIDGenerator gen) -> Task<common::Result<ConnPtr>> {
    if (opt.Version == 1) {
      // TLS 1.2 at most, on the ordinary client: the server must see the handshake end.
      auto t = component::tls::TlsConn::Client(c, *settings);
      if (!t) co_return common::Fail(t.error());
      std::shared_ptr<component::tls::TlsConn> tls = std::move(*t);
      auto r = co_await tls->Handshake(hctx);
      if (!r) co_return common::Fail(r.error());
      co_return ConnPtr(tls);
    }
    auto uconfig = component::tls::UConfig(*settings);
    if (!uconfig) co_return common::Fail(uconfig.error());
    lib::tls::EditClientHello prior = uconfig->edit_hello;
    // The tag covers the whole encoded message, so the edits of prior come first and the session
    // id is filled in last. A change to the hello after this hook would break the tag.
    uconfig->edit_hello = [prior, gen](lib::tls::ClientHelloState& state) -> common::Result<void> {
      if (prior) {
        if (auto r = prior(state); !r) return r;
      }
      auto& h = state.hello;
      // Gives the id its full 32 bytes before encoding, so that the offsets gen relies on hold.
      // gen writes into the encoded message only, hence the copy back into h.
      h.session_id.assign(kSessionIdSize, 0);
      auto msg = lib::tls::EncodeClientHello(h);
      gen(msg);
      std::copy_n(msg.begin() + lib::tls::kClientHelloSessionIdOffset, kSessionIdSize, h.session_id.begin());
      return {};
    };
    std::shared_ptr<lib::tls::Stream> stream;
    const auto id = component::tls::GetFingerprint(opt.ClientFingerprint);
    if (!id) {
      auto s = component::tls::Client(c, std::move(*uconfig));
      if (!s) co_return common::Fail(s.error());
      stream = std::move(*s);
    } else {
      auto u = component::tls::UClient(c, std::move(*uconfig), *id);
      if (!u) co_return common::Fail(u.error());
      // Applies only to a list of exactly this one protocol; with "h2" and "http/1.1" together the
      // step is skipped.
      if (opt.ALPN.size() == 1 && opt.ALPN[0] == "http/1.1") {
        if (auto r = (*u)->BuildWebsocketHandshakeState(); !r) co_return common::Fail(r.error());
      }
      if (opt.Version == 2) {
        if (auto r = (*u)->BuildRemovedX25519MLKEM768HandshakeState(); !r) co_return common::Fail(r.error());
      }
      stream = (*u)->Stream();
    }
    auto r = co_await stream->Handshake(hctx);
    if (!r) co_return common::Fail(r.error());
    co_return ConnPtr(stream);
  };
  ClientConfig config{option.Version, option.Password, option.Host, std::move(handshake)};
  co_return co_await ClientHandshake(std::move(ctx), std::move(conn), config);
}

}  // namespace transport::shadowtls
