#include "transport/restls/client.h"

#include <algorithm>

#include "common/net/conn_wrappers.h"
#include "component/tls/uconn.h"
#include "lib/crypto/digest.h"
#include "lib/tls/consts.h"
#include "lib/tls/key_share.h"
#include "lib/tls/messages.h"
#include "lib/tls/record.h"
#include "transport/restls/conn.h"

namespace transport::restls {

const common::Error ErrNotRestls("restls: the handshake was answered by a server that is not Restls");

namespace {

using common::net::ConnPtr;
using common::net::Task;

const common::Error ErrHelloRetry("restls: the server asked for a HelloRetryRequest");
const common::Error ErrNoFinished("restls: the handshake ended without the client's Finished");
const common::Error ErrCoverTls13("restls: version-hint is tls12 but the cover server chose TLS 1.3");
const common::Error ErrNoTls12Share("restls: the client hello has no key share for TLS 1.2");

// The curves a TLS 1.2 ServerKeyExchange can name that the client can make a share for in advance.
bool Tls12Curve(uint16_t g) {
  return g == lib::tls::group::kX25519 || g == lib::tls::group::kSecp256r1 ||
         g == lib::tls::group::kSecp384r1;
}

// PSK identities of a pre_shared_key extension (each: 2-byte length, identity, 4-byte age).
std::vector<std::span<const uint8_t>> PskIdentities(std::span<const uint8_t> ext) {
  std::vector<std::span<const uint8_t>> ids;
  if (ext.size() < 2) return ids;
  size_t len = size_t{ext[0]} << 8 | ext[1];
  auto list = ext.subspan(2, std::min(len, ext.size() - 2));
  while (list.size() >= 2) {
    const size_t n = size_t{list[0]} << 8 | list[1];
    if (list.size() < 2 + n + 4) break;
    ids.push_back(list.subspan(2, n));
    list = list.subspan(2 + n + 4);
  }
  return ids;
}

// Below the TLS stream during the handshake: hands it the server's records one by one, undoing the
// server's proof on its first encrypted record, and keeps the client's Finished record (TLS 1.3). With
// TLS 1.2 it reads the server's plaintext messages, so that a cover server the TLS 1.2 proof cannot
// work with fails the dial with its own error.
class HandshakeConn final : public common::net::ForwardingConn {
 public:
  HandshakeConn(ConnPtr inner, const Secret& secret, bool tls12, std::shared_ptr<const uint16_t> guessed)
      : common::net::ForwardingConn(inner),
        reader_(std::move(inner)),
        secret_(secret),
        tls12_(tls12),
        guessed_(std::move(guessed)) {}

  Task<common::Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) co_return size_t{0};
    if (pos_ == pending_.size()) {
      auto rec = co_await reader_.Next();
      if (!rec) co_return common::Fail(rec.error());
      pending_ = std::move(*rec);
      Process(pending_);
      pos_ = 0;
      if (failure_) co_return common::Fail(*failure_);
    }
    const size_t n = std::min(buf.size(), pending_.size() - pos_);
    std::copy_n(pending_.begin() + pos_, n, buf.begin());
    pos_ += n;
    co_return n;
  }
  Task<common::Result<size_t>> Write(std::span<const uint8_t> buf) override {
    out_.insert(out_.end(), buf.begin(), buf.end());
    for (;;) {
      auto rec = NextRecord(out_);
      if (!rec || !*rec) break;
      // The client's Finished: TLS 1.3's first application-data record, TLS 1.2's first record
      // after its ChangeCipherSpec.
      const uint8_t type = (*rec)->type;
      if (tls12_ ? client_ccs_ && type == kHandshake && finished_.empty()
                 : type == kApplicationData && server_random_) {
        finished_.assign(out_.begin(), out_.begin() + (*rec)->size);
      }
      if (type == kChangeCipherSpec) client_ccs_ = true;
      out_.erase(out_.begin(), out_.begin() + (*rec)->size);
    }
    return conn_->Write(buf);
  }
  Task<common::Result<void>> ReadBuffer(common::buf::Buffer& buffer) override {
    return Conn::ReadBuffer(buffer);
  }
  Task<common::Result<void>> WriteBuffer(common::buf::Buffer& buffer) override {
    return Conn::WriteBuffer(buffer);
  }
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

  const std::optional<std::array<uint8_t, 32>>& ServerRandom() const { return server_random_; }
  bool Unmasked() const { return unmasked_; }
  bool HelloRetry() const { return hello_retry_; }
  const std::optional<common::Error>& Failure() const { return failure_; }
  std::vector<uint8_t>& Finished() { return finished_; }
  std::vector<uint8_t> TakeBuffered() {
    std::vector<uint8_t> rest(pending_.begin() + pos_, pending_.end());
    auto more = reader_.TakeBuffered();
    rest.insert(rest.end(), more.begin(), more.end());
    return rest;
  }

 private:
  void Process(std::vector<uint8_t>& rec) {
    if (rec.size() < kHeaderSize) return;
    const uint8_t type = rec[0];
    auto payload = std::span(rec).subspan(kHeaderSize);
    if (type == kHandshake && !seen_ccs_ && (!server_random_ || tls12_)) {
      messages_.Feed(payload);
      for (;;) {
        auto m = messages_.Next();
        if (!m) return Abort(m.error());
        if (!*m) break;
        OnMessage(**m);
        if (failure_) return;
      }
    } else if (type == kChangeCipherSpec) {
      seen_ccs_ = true;
    } else if (server_random_ && seen_ccs_ && !unmasked_ &&
               type == (tls12_ ? kHandshake : kApplicationData)) {
      // TLS 1.3: EncryptedExtensions; TLS 1.2: the server's Finished.
      unmasked_ = true;
      const Tag mask = ServerAuthMask(secret_, *server_random_);
      for (size_t i = 0; i < kTagSize && i < payload.size(); ++i) payload[i] ^= mask[i];
    }
  }

  void OnMessage(const HandshakeReader::Message& m) {
    if (m.type == uint8_t(lib::tls::HandshakeType::kServerHello) && !server_random_) {
      auto sh = lib::tls::ParseServerHello(m.body);
      if (!sh) return;
      if (sh->IsHelloRetryRequest()) {
        hello_retry_ = true;
        return;
      }
      server_random_ = sh->random;
      if (!tls12_) return;
      if (sh->Find(lib::tls::ext::kSupportedVersions)) return Abort(ErrCoverTls13);
      const lib::tls::Suite* suite = lib::tls::FindSuite(sh->cipher_suite);
      if (!suite || suite->tls13) {
        return Abort(common::Errorf(
            "restls: the cover server chose cipher suite {:#06x} without ECDHE; RSA key exchange is not "
            "supported",
            sh->cipher_suite));
      }
    } else if (m.type == uint8_t(lib::tls::HandshakeType::kServerKeyExchange) && tls12_) {
      const auto g = ServerKeyExchangeGroup(m.body);
      if (g && *g != *guessed_) {
        return Abort(common::Errorf(
            "restls: the cover server chose curve {:#06x}, not {:#06x} that the client committed to", *g,
            *guessed_));
      }
    }
  }
  void Abort(common::Error e) {
    if (!failure_) failure_ = std::move(e);
  }

  RecordReader reader_;
  HandshakeReader messages_;
  Secret secret_;
  bool tls12_;
  std::shared_ptr<const uint16_t> guessed_;  // the curve of the TLS 1.2 share committed to
  std::optional<std::array<uint8_t, 32>> server_random_;
  std::optional<common::Error> failure_;
  bool seen_ccs_ = false, client_ccs_ = false, unmasked_ = false, hello_retry_ = false;
  std::vector<uint8_t> pending_, out_, finished_;
  size_t pos_ = 0;
};

// The TLS 1.3 session id: the tag over the key shares and PSK identities, then random bytes.
common::Result<void> Tls13SessionId(const Secret& secret, lib::tls::ClientHelloState& state) {
  auto& h = state.hello;
  std::vector<lib::tls::KeyShareEntry> entries;
  if (const auto* ks = h.Find(lib::tls::ext::kKeyShare)) {
    auto parsed = lib::tls::read::KeyShares(ks->data);
    if (!parsed) return common::Fail(parsed.error());
    entries = std::move(*parsed);
  }
  std::vector<KeyShare> shares;
  for (const auto& e : entries) shares.push_back({e.group, e.key_exchange});
  std::vector<std::span<const uint8_t>> ids;
  if (const auto* psk = h.Find(lib::tls::ext::kPreSharedKey)) ids = PskIdentities(psk->data);
  const Tag tag = SessionIdTag(secret, shares, ids);
  h.session_id.assign(kSessionIdSize, 0);
  std::copy(tag.begin(), tag.end(), h.session_id.begin());
  return lib::crypto::RandomBytes(std::span(h.session_id).subspan(kTagSize));
}

// The TLS 1.2 session id: the tag over the public point of the first share on a TLS 1.2 curve, which
// the engine then sends in its ClientKeyExchange when the server picks that curve, and the tag over
// the offered ticket (random bytes when none is offered, so that the session id never repeats). The
// ticket goes into the hello's session_ticket extension; a hello without one offers none.
common::Result<void> Tls12SessionId(const Secret& secret, lib::tls::ClientHelloState& state,
                                    std::span<const uint8_t> ticket, uint16_t& guessed) {
  auto& h = state.hello;
  const auto share = std::find_if(state.key_shares.begin(), state.key_shares.end(),
                                  [](const auto& k) { return k && Tls12Curve(k->Group()); });
  if (share == state.key_shares.end()) return common::Fail(ErrNoTls12Share);
  guessed = (*share)->Group();
  h.session_id.assign(kSessionIdSize, 0);
  const Tag kx = KeyExchangeTag(secret, (*share)->Share());
  std::copy(kx.begin(), kx.end(), h.session_id.begin());
  auto ext = std::find_if(h.extensions.begin(), h.extensions.end(), [](const lib::tls::Extension& e) {
    return e.type == lib::tls::ext::kSessionTicket;
  });
  if (ext != h.extensions.end()) ext->data.assign(ticket.begin(), ticket.end());
  if (ext == h.extensions.end() || ticket.empty())
    return lib::crypto::RandomBytes(std::span(h.session_id).subspan(kTagSize));
  const Tag t = TicketTag(secret, ticket);
  std::copy(t.begin(), t.end(), h.session_id.begin() + kTagSize);
  return {};
}

}  // namespace

component::tls::HelloID DefaultClientID() { return component::tls::HelloID{"Chrome", "106", {}, {}}; }

common::Result<ClientConfig> NewClientConfig(const std::string& host, const std::string& password,
                                             const std::string& version_hint, const std::string& script,
                                             const std::string& client_fingerprint) {
  if (version_hint != "tls13" && version_hint != "tls12")
    return common::Fail(
        common::Errorf("restls: unknown version-hint {} (want tls13 or tls12)", version_hint));
  if (password.empty()) return common::Fail("restls: password is empty");
  ClientConfig c;
  c.host = host;
  c.secret = DeriveSecret(password);
  c.tls12 = version_hint == "tls12";
  auto lines = ParseScript(script);
  if (!lines) return common::Fail(lines.error());
  c.script = std::move(*lines);
  if (!client_fingerprint.empty()) c.client_id = component::tls::GetFingerprint(client_fingerprint);
  return c;
}

Task<common::Result<ConnPtr>> NewRestls(common::Context ctx, ConnPtr conn, const ClientConfig& config) {
  const Secret secret = config.secret;
  lib::tls::ClientConfig tls;
  tls.server_name = config.host;
  tls.allow_tls12 = config.tls12;
  // The server proves itself by the record only it can mask; the cover server's chain is its own.
  tls.verify_certificate = [](std::span<const std::vector<uint8_t>>, std::string_view) {
    return common::Result<void>();
  };
  auto guessed = std::make_shared<uint16_t>(0);
  const bool tls12 = config.tls12;
  std::vector<uint8_t> ticket;
  if (tls12 && config.tickets) {
    tls.tls12_session = config.tickets->Take();
    if (tls.tls12_session) ticket = tls.tls12_session->ticket;
    tls.on_tls12_session = [cache = config.tickets](lib::tls::Tls12Session s) { cache->Put(std::move(s)); };
  }
  tls.edit_hello = [secret, tls12, guessed,
                    ticket](lib::tls::ClientHelloState& state) -> common::Result<void> {
    if (tls12) return Tls12SessionId(secret, state, ticket, *guessed);
    return Tls13SessionId(secret, state);
  };
  auto hs = std::make_shared<HandshakeConn>(conn, secret, tls12, guessed);
  const component::tls::HelloID id = config.client_id ? *config.client_id : DefaultClientID();
  auto u = component::tls::UClient(hs, std::move(tls), id);
  if (!u) co_return common::Fail(u.error());
  std::shared_ptr<lib::tls::Stream> stream = (*u)->Stream();
  auto r = co_await stream->Handshake(ctx);
  if (hs->Failure()) co_return common::Fail(*hs->Failure());
  if (hs->HelloRetry()) co_return common::Fail(ErrHelloRetry);
  if (!r) {
    // A record that fails to open once unmasked was not masked by a Restls server.
    if (hs->Unmasked()) co_return common::Fail(ErrNotRestls);
    co_return common::Fail(r.error());
  }
  if (!hs->ServerRandom() || !hs->Unmasked()) co_return common::Fail(ErrNotRestls);
  // A full TLS 1.2 handshake ends with the cover server's Finished, which confirmed the client's: the
  // first record covers no prefix. On a resumed session the client's Finished comes last.
  if (tls12 && !stream->Info().resumed) hs->Finished().clear();
  if ((!tls12 || stream->Info().resumed) && hs->Finished().empty()) co_return common::Fail(ErrNoFinished);
  auto raw = stream->TakeUnreadRaw();
  auto more = hs->TakeBuffered();
  raw.insert(raw.end(), more.begin(), more.end());
  const auto& random = *hs->ServerRandom();
  ConnParams p{Direction(secret, random, true),
               Direction(secret, random, false),
               config.script,
               std::move(hs->Finished()),
               std::move(raw),
               {},
               0,
               {}};
  co_return NewConn(std::move(conn), std::move(p));
}

}  // namespace transport::restls
