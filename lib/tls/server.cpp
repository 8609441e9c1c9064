// The server side of the handshake core: TLS 1.3 only, with HelloRetryRequest when none of the
// client's shares is of a group the server takes.
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "lib/crypto/hpke.h"
#include "lib/tls/crypto.h"
#include "lib/tls/handshake_core.h"
#include "lib/tls/record.h"
#include "lib/tls/wire.h"

namespace lib::tls {

namespace {

// Callers name T explicitly because a vector argument does not deduce a span's element type.
template <typename T>
bool Contains(std::span<const T> list, T v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// A state machine driven by Handle. One accepted ClientHello makes OnClientHello produce the whole
// server flight, from ServerHello to Finished, before the client answers. The state then waits for
// the client's Certificate and CertificateVerify if they were requested, or else goes straight to
// Finished. Keys and messages leave as ordered outputs, so the order of the Emit and Send calls is
// part of the protocol.
class ServerHandshake final : public HandshakeCore {
 public:
  explicit ServerHandshake(ServerConfig c) : HandshakeCore(false), config_(std::move(c)) {}

  common::Result<void> Start() override { return {}; }
  // ChangeCipherSpec has no meaning in TLS 1.3, but clients may send it for middlebox
  // compatibility. It is ignored between the first ClientHello and the client's Finished, and
  // refused outside that window.
  common::Result<void> ReceiveChangeCipherSpec() override {
    if (failed_) return common::Fail(*failed_);
    if (state_ == State::kClientHello || state_ == State::kDone) {
      return Fail(AlertError(Alert::kUnexpectedMessage, "tls: unexpected ChangeCipherSpec"));
    }
    return {};
  }
  common::Result<void> SendKeyUpdate(bool request_peer) override;

 private:
  enum class State { kClientHello, kClientHello2, kCertificate, kCertificateVerify, kFinished, kDone };

  common::Result<void> Handle(HandshakeType type, std::span<const uint8_t> body,
                              std::span<const uint8_t> raw) override;
  common::Result<void> OnClientHello(std::span<const uint8_t> body, std::span<const uint8_t> raw);
  common::Result<void> OnCertificate(std::span<const uint8_t> body);
  common::Result<void> OpenEch(ClientHello& hello, std::vector<uint8_t>& inner_msg);
  common::Result<void> OnCertificateVerify(std::span<const uint8_t> body);
  common::Result<void> OnFinished(std::span<const uint8_t> body);

  ServerConfig config_;
  State state_ = State::kClientHello;
  const Suite* suite_ = nullptr;
  // Zero until a HelloRetryRequest is sent, then the one group the second hello must use.
  uint16_t hrr_group_ = 0;
  // Traffic secrets by direction for the handshake (hs) and application (ap) levels. client_ap_ is
  // replaced at each KeyUpdate from the client.
  std::vector<uint8_t> client_hs_, server_hs_, client_ap_, server_ap_;
  std::vector<uint16_t> client_schemes_;
  // ECH accepted on the first hello: the recipient context opens the second one too.
  std::optional<crypto::HpkeRecipientContext> ech_context_;
  // The first hello's parameters, kept to check that the second repeats its KDF, AEAD and config
  // id.
  ech::OuterExtension ech_first_;
};

// A hello offering ECH that one of the keys opens becomes its inner hello; one that none opens stays
// as it is, and is served as the outer hello for the public name.
common::Result<void> ServerHandshake::OpenEch(ClientHello& hello, std::vector<uint8_t>& inner_msg) {
  const Extension* e = hello.Find(ext::kEncryptedClientHello);
  // If ECH was not accepted on the first hello, the second is served as an outer hello too, since
  // the handshake cannot change hellos midway.
  if (state_ == State::kClientHello2 && !ech_context_) return {};
  if (!e) {
    if (ech_context_) return Abort(Alert::kMissingExtension, "tls: second ClientHello without ECH");
    return {};
  }
  // The inner form carries no payload to decrypt, so such a hello is served as it stands.
  if (!ech_context_ && !e->data.empty() && e->data[0] == kEchInner) return {};
  auto oe = ech::ParseOuter(e->data);
  if (!oe) return Abort(Alert::kDecodeError, oe.error().Text());
  // The additional data is the outer hello's body with the payload zeroed at its original length.
  // It matches the client's bytes because Set replaces in place and encoding keeps the extension
  // order; the 4 bytes erased are the message header.
  ClientHello zeroed = hello;
  ech::OuterExtension blank = *oe;
  blank.payload.assign(oe->payload.size(), 0);
  zeroed.Set(ech::EncodeOuter(blank));
  auto aad = EncodeClientHello(zeroed);
  aad.erase(aad.begin(), aad.begin() + 4);
  std::optional<std::vector<uint8_t>> plain;
  if (ech_context_) {
    // The second hello continues the first one's HPKE context, so it must carry no new
    // encapsulated key.
    if (!oe->enc.empty() || oe->kdf != ech_first_.kdf || oe->aead != ech_first_.aead ||
        oe->config_id != ech_first_.config_id) {
      return Abort(Alert::kIllegalParameter, "tls: second ClientHello changed its ECH parameters");
    }
    auto p = ech_context_->Open(aad, oe->payload);
    if (!p) return Abort(Alert::kDecryptError, "tls: cannot decrypt the second ClientHelloInner");
    plain = std::move(*p);
  } else {
    auto keys = config_.ech_keys();
    if (!keys) return Abort(Alert::kInternalError, keys.error().Text());
    // Config ids may collide, so a key that fails at any step is skipped and the next one is
    // tried. If none opens the payload, hello stays unchanged and the handshake goes on with it.
    for (const EchServerKey& key : *keys) {
      auto config = ParseEchConfig(key.config);
      if (!config || config->config_id != oe->config_id ||
          std::find(config->suites.begin(), config->suites.end(), std::pair{oe->kdf, oe->aead}) ==
              config->suites.end()) {
        continue;
      }
      auto suite = crypto::HpkeSuiteFromIds(config->kem_id, oe->kdf, oe->aead);
      if (!suite) continue;
      auto ctx = crypto::HpkeSetupBaseR(*suite, oe->enc, key.private_key, ech::Info(config->raw));
      if (!ctx) continue;
      auto p = ctx->Open(aad, oe->payload);
      if (!p) continue;
      plain = std::move(*p);
      // Stored only after a successful Open, so the context's message counter already stands at
      // the second hello.
      ech_context_.emplace(std::move(*ctx));
      ech_first_ = *oe;
      break;
    }
    if (!plain) return {};
  }
  // The outer hello is passed along because an inner hello may refer to its extensions, so hello
  // can be overwritten only after decoding.
  auto inner = ech::DecodeInner(*plain, hello);
  if (!inner) return common::Fail(inner.error());
  hello = std::move(*inner);
  // A non-empty inner_msg tells the caller to hash the inner hello instead of the received bytes.
  inner_msg = EncodeClientHello(hello);
  info_.ech_accepted = true;
  return {};
}

common::Result<void> ServerHandshake::Handle(HandshakeType type, std::span<const uint8_t> body,
                                             std::span<const uint8_t> raw) {
  auto unexpected = [] { return Abort(Alert::kUnexpectedMessage, "tls: unexpected handshake message"); };
  switch (state_) {
    case State::kClientHello:
    case State::kClientHello2:
      if (type != HandshakeType::kClientHello) return unexpected();
      return OnClientHello(body, raw);
    case State::kCertificate:
      if (type != HandshakeType::kCertificate) return unexpected();
      // The Certificate may be hashed at once. CertificateVerify is hashed only after its check,
      // because its signature covers the transcript up to the message before it; OnFinished keeps
      // the same order for its MAC.
      transcript_.Add(raw);
      return OnCertificate(body);
    case State::kCertificateVerify:
      if (type != HandshakeType::kCertificateVerify) return unexpected();
      if (auto r = OnCertificateVerify(body); !r) return r;
      transcript_.Add(raw);
      return {};
    case State::kFinished:
      if (type != HandshakeType::kFinished) return unexpected();
      return OnFinished(body);
    case State::kDone:
      if (type == HandshakeType::kKeyUpdate) {
        if (body.size() != 1 || body[0] > 1) return Abort(Alert::kDecodeError, "tls: malformed KeyUpdate");
        // Each secret is derived from the one before, so updates must be applied one at a time and
        // in order. A body of 1 asks for an update in return, which is only marked as pending
        // here.
        client_ap_ = schedule_->NextSecret(client_ap_);
        EmitSecret(Output::Kind::kReadSecret, Level::kApplication, client_ap_);
        if (body[0] == 1) key_update_pending_ = true;
        return {};
      }
      return Abort(Alert::kUnexpectedMessage, "tls: unexpected post-handshake message");
  }
  return unexpected();
}

common::Result<void> ServerHandshake::OnClientHello(std::span<const uint8_t> body,
                                                    std::span<const uint8_t> raw) {
  auto ch = ParseClientHello(body);
  if (!ch) return Abort(Alert::kDecodeError, ch.error().Text());
  // Declared at function level because raw may come to view these bytes until the hello is hashed.
  std::vector<uint8_t> inner_msg;
  if (config_.ech_keys) {
    if (auto r = OpenEch(*ch, inner_msg); !r) return r;
    if (!inner_msg.empty()) raw = inner_msg;
  }
  const Extension* sv = ch->Find(ext::kSupportedVersions);
  // A missing extension becomes an empty list, so a client that offers only older versions fails
  // with the protocol version alert rather than a decode error.
  auto versions =
      sv ? read::SupportedVersions(sv->data) : common::Result<std::vector<uint16_t>>(std::vector<uint16_t>{});
  if (!versions) return Abort(Alert::kDecodeError, versions.error().Text());
  if (!Contains<uint16_t>(*versions, kVersionTls13)) {
    return Abort(Alert::kProtocolVersion, "tls: client offered only unsupported versions");
  }
  if (!Contains<uint8_t>(ch->compression_methods, 0)) {
    return Abort(Alert::kIllegalParameter, "tls: client does not support uncompressed connections");
  }
  // The suite: the server's order.
  const Suite* suite = nullptr;
  // With suites A, B configured and B, A offered, A is chosen. Configured ids that are unknown or
  // belong to TLS 1.2 are passed over.
  for (uint16_t s : config_.cipher_suites) {
    const Suite* k = FindSuite(s);
    if (k && k->tls13 && Contains<uint16_t>(ch->cipher_suites, s)) {
      suite = k;
      break;
    }
  }
  if (!suite)
    return Abort(Alert::kHandshakeFailure, "tls: no cipher suite supported by both client and server");
  // Comparing pointers is enough because FindSuite returns addresses within one static table.
  if (state_ == State::kClientHello2 && suite != suite_) {
    return Abort(Alert::kIllegalParameter, "tls: client changed its cipher suite after HelloRetryRequest");
  }
  // Without supported_groups this list stays empty. No share can then match and no group can be
  // requested, so a first hello ends in a handshake failure.
  std::vector<uint16_t> groups;
  if (const Extension* sg = ch->Find(ext::kSupportedGroups)) {
    auto l = read::U16List(sg->data);
    if (!l) return Abort(Alert::kDecodeError, l.error().Text());
    groups = std::move(*l);
  }
  std::vector<KeyShareEntry> shares;
  if (const Extension* ks = ch->Find(ext::kKeyShare)) {
    auto l = read::KeyShares(ks->data);
    if (!l) return Abort(Alert::kDecodeError, l.error().Text());
    shares = std::move(*l);
  } else {
    return Abort(Alert::kMissingExtension, "tls: client sent no key_share extension");
  }
  const Extension* sa = ch->Find(ext::kSignatureAlgorithms);
  if (!sa) return Abort(Alert::kMissingExtension, "tls: client sent no signature_algorithms extension");
  auto schemes = read::U16List(sa->data);
  if (!schemes) return Abort(Alert::kDecodeError, schemes.error().Text());
  const KeyShareEntry* chosen = nullptr;
  // The server's order decides, but only among groups with a share. With X, Y configured and a
  // client that supports both but sends a share for Y alone, Y is used and the extra round trip is
  // saved.
  for (uint16_t g : config_.groups) {
    if (!FindGroup(g)) continue;
    for (const KeyShareEntry& s : shares) {
      if (s.group == g && Contains<uint16_t>(groups, g)) {
        chosen = &s;
        break;
      }
    }
    if (chosen) break;
  }
  // The second hello must hold exactly one share, of the requested group. This also keeps the
  // retry branch below from running twice.
  if (state_ == State::kClientHello2 && (!chosen || chosen->group != hrr_group_ || shares.size() != 1)) {
    return Abort(Alert::kIllegalParameter, "tls: client sent an invalid key share in its second ClientHello");
  }
  if (!chosen) {
    // No share fits: ask for one of a group both sides support.
    uint16_t want = 0;
    for (uint16_t g : config_.groups) {
      if (FindGroup(g) && Contains<uint16_t>(groups, g)) {
        want = g;
        break;
      }
    }
    if (!want)
      return Abort(Alert::kHandshakeFailure, "tls: no ECDHE curve supported by both client and server");
    suite_ = suite;
    hrr_group_ = want;
    info_.hello_retry = true;
    info_.cipher_suite = suite->id;
    // TLS 1.3 replaces the first hello in the transcript with a message holding its hash. That
    // must happen after the suite fixes the hash function and before the HelloRetryRequest is
    // hashed.
    transcript_.Add(raw);
    transcript_.ReplaceWithMessageHash(suite->md());
    ServerHello hrr;
    std::memcpy(hrr.random.data(), kHelloRetryRandom, 32);
    hrr.session_id = ch->session_id;
    hrr.cipher_suite = suite->id;
    hrr.extensions = {build::SelectedVersion(kVersionTls13), build::HelloRetryGroup(want)};
    if (ech_context_) {
      hrr.extensions.push_back(
          Extension{ext::kEncryptedClientHello, std::vector<uint8_t>(kEchConfirmationSize, 0)});
      // The confirmation is computed over a message with zeros in its own place, then written over
      // them. Hashing a copy keeps that provisional message out of the real transcript.
      Transcript t = transcript_;
      t.Add(EncodeServerHello(hrr));
      hrr.extensions.back().data =
          ech::Confirmation(suite->md(), ch->random, "hrr ech accept confirmation", t.Hash(suite->md()));
    }
    SendHandshake(Level::kInitial, EncodeServerHello(hrr));
    state_ = State::kClientHello2;
    return {};
  }
  const auto* group = FindGroup(chosen->group);
  // Yields the server's share and the shared secret together; a client key the group rejects ends
  // the handshake here.
  auto kx = group->server(chosen->key_exchange);
  if (!kx) return Abort(Alert::kIllegalParameter, kx.error().Text());
  const Credential* cred = config_.certificate.get();
  if (!cred) return Abort(Alert::kInternalError, "tls: no certificate configured");
  auto scheme = PickSignatureScheme(cred->key.get(), *schemes, true);
  // Tried only when nothing the client offered suits the key, so a listed fallback scheme can sign
  // without having been offered.
  if (!scheme) scheme = PickSignatureScheme(cred->key.get(), config_.fallback_signature_schemes, true);
  if (!scheme)
    return Abort(Alert::kHandshakeFailure, "tls: client offers no signature scheme for the certificate");
  std::string alpn;
  if (const Extension* a = ch->Find(ext::kAlpn)) {
    auto offered = read::Alpn(a->data);
    if (!offered) return Abort(Alert::kDecodeError, offered.error().Text());
    if (config_.select_alpn) {
      // The callback may return nothing, and the connection then goes on without ALPN. A choice
      // outside the client's list is the server's own error, hence the internal alert.
      if (auto pick = config_.select_alpn(*offered)) {
        if (std::find(offered->begin(), offered->end(), *pick) == offered->end()) {
          return Abort(Alert::kInternalError, "tls: selected an ALPN protocol the client did not offer");
        }
        alpn = *pick;
      }
    }
  }
  // Zero means the certificate is sent uncompressed; otherwise the first configured algorithm the
  // client also offers is taken.
  uint16_t compression = 0;
  if (const Extension* cc = ch->Find(ext::kCompressCertificate)) {
    auto offered = read::CompressCertificate(cc->data);
    if (!offered) return Abort(Alert::kDecodeError, offered.error().Text());
    for (uint16_t a : config_.certificate_compression) {
      if (Contains<uint16_t>(*offered, a)) {
        compression = a;
        break;
      }
    }
  }
  if (const Extension* sn = ch->Find(ext::kServerName)) {
    auto name = read::ServerName(sn->data);
    if (!name) return Abort(Alert::kDecodeError, name.error().Text());
    info_.server_name = std::move(*name);
  }
  suite_ = suite;
  info_.version = kVersionTls13;
  info_.cipher_suite = suite->id;
  info_.group = chosen->group;
  info_.alpn = alpn;
  // Added only once the hello is accepted. After a retry it follows the hash of the first hello
  // and the HelloRetryRequest.
  transcript_.Add(raw);

  ServerHello sh;
  RandomBytes(sh.random);
  // TLS 1.3 clients check that their session id comes back unchanged.
  sh.session_id = ch->session_id;
  sh.cipher_suite = suite->id;
  const KeyShareEntry mine{chosen->group, kx->share};
  sh.extensions = {build::SelectedVersion(kVersionTls13), build::ServerKeyShare(mine)};
  if (ech_context_) {
    // Bytes 24 to 31 of the random signal ECH acceptance. They are zero while the copy of the
    // transcript is hashed and then take the result; the first 24 stay random.
    std::fill(sh.random.begin() + 24, sh.random.end(), 0);
    Transcript t = transcript_;
    t.Add(EncodeServerHello(sh));
    const auto confirm =
        ech::Confirmation(suite->md(), ch->random, "ech accept confirmation", t.Hash(suite->md()));
    std::copy(confirm.begin(), confirm.end(), sh.random.begin() + 24);
  }
  info_.server_hello_extensions = sh.extensions;
  SendHandshake(Level::kInitial, EncodeServerHello(sh));

  const EVP_MD* md = suite->md();
  schedule_ = std::make_unique<KeySchedule>(md);
  schedule_->SetHandshakeSecret(kx->secret);
  std::fill(kx->secret.begin(), kx->secret.end(), 0);
  // Handshake secrets are bound to the transcript from ClientHello through ServerHello, so this
  // hash must be taken before any later message is added.
  const auto h = transcript_.Hash(md);
  client_hs_ = schedule_->ClientHandshakeSecret(h);
  server_hs_ = schedule_->ServerHandshakeSecret(h);
  // The write secret must come out before EncryptedExtensions, the first message sent under it.
  EmitSecret(Output::Kind::kWriteSecret, Level::kHandshake, server_hs_);
  EmitSecret(Output::Kind::kReadSecret, Level::kHandshake, client_hs_);

  std::vector<Extension> ee;
  if (!alpn.empty()) ee.push_back(build::Alpn({&alpn, 1}));
  // An empty server_name extension tells the client its name was recognised.
  if (!info_.server_name.empty()) ee.push_back(Extension{ext::kServerName, {}});
  info_.encrypted_extensions = ee;
  SendHandshake(Level::kHandshake, EncodeExtensionsMessage(HandshakeType::kEncryptedExtensions, ee));
  if (config_.request_client_certificate) {
    // The request context stays empty, and OnCertificate insists on getting the same empty context
    // back.
    CertificateRequestMsg req;
    req.extensions.push_back(build::SignatureAlgorithms(DefaultSignatureSchemes()));
    SendHandshake(Level::kHandshake, EncodeCertificateRequest(req));
  }
  CertificateMsg cm;
  for (const auto& c : cred->chain) cm.entries.push_back({c, {}});
  if (compression) {
    // Built once per handshake; a server with heavy traffic would cache it per credential.
    auto packed = CompressCertificate(compression, EncodeCertificate(cm));
    if (!packed) return Abort(Alert::kInternalError, packed.error().Text());
    info_.certificate_compression = compression;
    SendHandshake(Level::kHandshake, std::move(*packed));
  } else {
    SendHandshake(Level::kHandshake, EncodeCertificate(cm));
  }
  // The signature covers everything through the server's Certificate, and the Finished MAC below
  // also covers the CertificateVerify. Each hash is therefore taken anew, right before its message
  // is built.
  auto sig = Sign(*scheme, cred->key.get(), CertificateVerifyInput(true, transcript_.Hash(md)));
  if (!sig) return Abort(Alert::kInternalError, sig.error().Text());
  SendHandshake(Level::kHandshake, EncodeCertificateVerify({*scheme, std::move(*sig)}));
  const auto fin = schedule_->FinishedMac(server_hs_, transcript_.Hash(md));
  SendHandshake(Level::kHandshake, EncodeHandshake(HandshakeType::kFinished, fin));
  schedule_->SetMasterSecret();
  // Application secrets are bound to the transcript ending at the server's Finished, so client
  // messages must not be added before this hash.
  const auto fh = transcript_.Hash(md);
  client_ap_ = schedule_->ClientApplicationSecret(fh);
  server_ap_ = schedule_->ServerApplicationSecret(fh);
  info_.exporter_secret = schedule_->ExporterSecret(fh);
  // Only the write side moves to application keys now. The client's remaining handshake messages
  // still use its handshake keys, so the read secret waits for OnFinished.
  EmitSecret(Output::Kind::kWriteSecret, Level::kApplication, server_ap_);
  state_ = config_.request_client_certificate ? State::kCertificate : State::kFinished;
  return {};
}

common::Result<void> ServerHandshake::OnCertificate(std::span<const uint8_t> body) {
  auto cert = ParseCertificate(body);
  if (!cert) return Abort(Alert::kDecodeError, cert.error().Text());
  if (!cert->context.empty()) return Abort(Alert::kIllegalParameter, "tls: bad certificate request context");
  // An empty list means the client declined. No CertificateVerify follows in that case, so the
  // state skips directly to Finished.
  if (cert->entries.empty()) {
    if (config_.require_client_certificate) {
      return Abort(Alert::kCertificateRequired, "tls: client didn't provide a certificate");
    }
    state_ = State::kFinished;
    return {};
  }
  for (auto& e : cert->entries) info_.peer_certificates.push_back(std::move(e.cert_data));
  if (!config_.verify_client_certificate)
    return Abort(Alert::kBadCertificate, "tls: no client certificate check configured");
  // The callback's own error is kept, with the alert to send attached to it.
  if (auto r = config_.verify_client_certificate(info_.peer_certificates, info_.server_name); !r) {
    return common::Unexpected(common::Error::AddDetail(r.error(), Alert::kBadCertificate));
  }
  state_ = State::kCertificateVerify;
  return {};
}

common::Result<void> ServerHandshake::OnCertificateVerify(std::span<const uint8_t> body) {
  auto cv = ParseCertificateVerify(body);
  if (!cv) return Abort(Alert::kDecodeError, cv.error().Text());
  // The accepted schemes are the same list the CertificateRequest advertised.
  if (!Contains<uint16_t>(DefaultSignatureSchemes(), cv->scheme)) {
    return Abort(Alert::kIllegalParameter, "tls: client certificate used with invalid signature algorithm");
  }
  const auto input = CertificateVerifyInput(false, transcript_.Hash(suite_->md()));
  // Index 0 is valid because this state is reached only after OnCertificate has stored at least
  // one certificate; the first one is the client's own.
  if (auto r = VerifySignature(cv->scheme, info_.peer_certificates[0], input, cv->signature, true); !r) {
    return Abort(Alert::kDecryptError, r.error().Text());
  }
  info_.peer_signature_scheme = cv->scheme;
  state_ = State::kFinished;
  return {};
}

common::Result<void> ServerHandshake::OnFinished(std::span<const uint8_t> body) {
  // The expected MAC covers the transcript before this message, including any client certificate
  // messages, so it is computed before the Finished is added.
  const auto expected = schedule_->FinishedMac(client_hs_, transcript_.Hash(suite_->md()));
  if (!ConstantTimeEqual(body, expected))
    return Abort(Alert::kDecryptError, "tls: invalid client finished hash");
  transcript_.Add(EncodeHandshake(HandshakeType::kFinished, body));
  // The client switches keys right after its Finished, so the application read secret takes effect
  // from here.
  EmitSecret(Output::Kind::kReadSecret, Level::kApplication, client_ap_);
  state_ = State::kDone;
  done_ = true;
  Emit(Output{Output::Kind::kDone, Level::kApplication, {}, {}});
  return {};
}

common::Result<void> ServerHandshake::SendKeyUpdate(bool request_peer) {
  if (!done_) return common::Fail("tls: KeyUpdate needs an established TLS 1.3 connection");
  EmitKeyUpdate(server_ap_, request_peer);
  return {};
}

}  // namespace

// Refuses a configuration that asks for client certificates without a callback to check them, so
// the mistake shows at creation rather than in the middle of a handshake.
common::Result<std::unique_ptr<Handshake>> Handshake::NewServer(ServerConfig config) {
  if (!config.certificate) return common::Fail("tls: no certificate configured");
  if (config.request_client_certificate && !config.verify_client_certificate) {
    return common::Fail("tls: no client certificate check configured");
  }
  return std::unique_ptr<Handshake>(new ServerHandshake(std::move(config)));
}

}  // namespace lib::tls
