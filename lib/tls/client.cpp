// The client side of the handshake core: TLS 1.3 with HelloRetryRequest, and TLS 1.2 (ECDHE, AEAD,
// extended master secret) when the server picks it.
#include <arpa/inet.h>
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

// Whether the hello as sent (edits included) offered the protocol.
bool OfferedAlpn(const ClientHello& hello, const std::string& proto) {
  // The list is read from the hello itself rather than from the config, because edit_hello may
  // have changed it after Start built it. A hello without the extension, or one whose ALPN data
  // does not parse, counts as having offered nothing.
  const Extension* e = hello.Find(ext::kAlpn);
  if (!e) return false;
  auto offered = read::Alpn(e->data);
  return offered && std::find(offered->begin(), offered->end(), proto) != offered->end();
}

// Server Name Indication carries host names only, so Start leaves the extension out for address
// literals. The 16-byte buffer holds an IPv6 address; the IPv4 attempt writes just its first 4
// bytes. Only the return value 1 means a valid address, since inet_pton gives 0 for text that does
// not parse.
bool IsIpAddress(const std::string& s) {
  uint8_t buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Callers write Contains<uint16_t>(...) with the type spelled out: a std::vector argument converts
// to a span only when T is not left to be deduced.
template <typename T>
bool Contains(std::span<const T> list, T v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

class ClientHandshake final : public HandshakeCore {
 public:
  explicit ClientHandshake(ClientConfig c) : HandshakeCore(true), config_(std::move(c)) {
    // The same list is advertised in the hello and later used to check the scheme the server signs
    // with. Filling in the defaults here keeps the two uses equal when the caller gives no list.
    if (config_.signature_schemes.empty()) {
      auto d = DefaultSignatureSchemes();
      config_.signature_schemes.assign(d.begin(), d.end());
    }
  }

  common::Result<void> Start() override;
  common::Result<void> ReceiveChangeCipherSpec() override;
  common::Result<void> SendKeyUpdate(bool request_peer) override;

 private:
  // Each value names the message awaited next, not the one last handled. The kTls12 values are
  // entered only from OnServerHello12 onwards, and both paths end in kDone.
  enum class State {
    kStart,
    kServerHello,
    kEncryptedExtensions,
    kCertificateOrRequest,
    kCertificate,
    kCertificateVerify,
    kFinished,
    kTls12Certificate,
    kTls12ServerKeyExchange,
    kTls12HelloDone,
    kTls12ChangeCipherSpec,
    kTls12Finished,
    kDone,
  };

  common::Result<void> Handle(HandshakeType type, std::span<const uint8_t> body,
                              std::span<const uint8_t> raw) override;
  common::Result<void> OnServerHello(std::span<const uint8_t> body, std::span<const uint8_t> raw);
  common::Result<void> OnHelloRetry(const ServerHello& sh, std::span<const uint8_t> raw);
  common::Result<void> OnServerHello13(const ServerHello& sh, std::span<const uint8_t> raw);
  common::Result<void> OnServerHello12(const ServerHello& sh, std::span<const uint8_t> raw);
  common::Result<void> OnEncryptedExtensions(std::span<const uint8_t> body);
  common::Result<void> OnCertificateRequest(std::span<const uint8_t> body);
  common::Result<void> OnCertificate(HandshakeType type, std::span<const uint8_t> body);
  common::Result<void> OnCertificateVerify(std::span<const uint8_t> body);
  common::Result<void> OnFinished(std::span<const uint8_t> body);
  common::Result<void> OnPostHandshake(HandshakeType type, std::span<const uint8_t> body);
  common::Result<void> On12ServerKeyExchange(std::span<const uint8_t> body);
  common::Result<void> On12CertificateRequest(std::span<const uint8_t> body);
  common::Result<void> On12HelloDone();
  common::Result<void> On12Finished(std::span<const uint8_t> body, std::span<const uint8_t> raw);
  void Derive12Keys();
  void Send12Finished();
  common::Result<void> VerifyChain(std::vector<std::vector<uint8_t>> chain);
  common::Result<void> StartEch();
  common::Result<void> SendEch();
  common::Result<void> CheckEchAccepted(const ServerHello& sh, std::span<const uint8_t> raw);

  ClientConfig config_;
  State state_ = State::kStart;
  ClientHelloState hello_;
  // Null until the server picks a cipher suite. HelloRetryRequest sets it early, and
  // OnServerHello13 then insists that the ServerHello names the same suite.
  const Suite* suite_ = nullptr;
  // TLS 1.3 traffic secrets. The handshake pair also keys the two Finished MACs, and server_ap_ is
  // replaced at each KeyUpdate, so it must outlive the handshake.
  std::vector<uint8_t> client_hs_, server_hs_, client_ap_, server_ap_;
  std::optional<CertificateRequestMsg> cert_request_;
  std::vector<uint16_t> tls12_request_schemes_;
  bool tls12_cert_requested_ = false;
  // The TLS 1.2 server promised a NewSessionTicket.
  bool tls12_ticket_expected_ = false;
  // Set when the hello, after edits, still carried the stored ticket. Without it an echoed session
  // id is not taken as a resumption.
  bool tls12_resume_offered_ = false;
  std::vector<uint8_t> tls12_new_ticket_;
  std::vector<uint8_t> server_random_;
  std::vector<uint8_t> tls12_master_;
  // Kept from ServerKeyExchange until the ClientKeyExchange is in the transcript, as the extended
  // master secret needs both; overwritten with zeros after that.
  std::vector<uint8_t> tls12_premaster_;
  // The public share is copied here because the key exchange object is gone by the time
  // On12HelloDone sends it.
  std::vector<uint8_t> tls12_client_share_;
  // Both sets come from one derivation but take effect at different moments: the client's at its
  // own ChangeCipherSpec, the server's when the server's arrives.
  std::optional<TrafficSecret> tls12_server_keys_, tls12_client_keys_;

  // ECH: the chosen config and sender context, the outer hello and its transcript, kept until the
  // ServerHello tells which of the two the server answered.
  struct Ech {
    EchConfig config;
    crypto::HpkeSuite suite;
    std::optional<crypto::HpkeSenderContext> context;
    std::vector<uint8_t> enc;
    std::array<uint8_t, 32> outer_random{};
    Transcript outer_transcript;
    // Once true, the ServerHello must confirm acceptance as well; otherwise the handshake is
    // aborted.
    bool hrr_accepted = false;
    // Final once set: CheckEchAccepted then skips the confirmation, VerifyChain uses the public
    // name, and OnFinished ends with ErrEchRejected instead of completing.
    bool rejected = false;
  };
  std::unique_ptr<Ech> ech_;
};

// Picks the first config and suite, in list order, that this client can use, and sets up the HPKE
// context for it. Configs with an unsupported KEM are skipped, not treated as errors; only an
// unparseable list or one with no usable entry fails.
common::Result<void> ClientHandshake::StartEch() {
  auto list = ParseEchConfigList(config_.ech_config_list);
  if (!list) return common::Fail(list.error());
  for (EchConfig& c : *list) {
    if (!crypto::HpkeKemSupported(c.kem_id)) continue;
    for (auto [kdf, aead] : c.suites) {
      // An export-only AEAD can derive secrets but cannot encrypt, so Seal could not produce the
      // inner hello's ciphertext.
      if (!crypto::HpkeKdfSupported(kdf) || !crypto::HpkeAeadSupported(aead) ||
          aead == static_cast<uint16_t>(crypto::HpkeAead::kExportOnly)) {
        continue;
      }
      auto suite = crypto::HpkeSuiteFromIds(c.kem_id, kdf, aead);
      if (!suite) continue;
      auto sender = crypto::HpkeSetupBaseS(*suite, c.public_key, ech::Info(c.raw));
      if (!sender) continue;  // a public key that does not parse
      ech_ = std::make_unique<Ech>();
      ech_->suite = *suite;
      ech_->enc = std::move(sender->enc);
      ech_->context.emplace(std::move(sender->context));
      // The config is moved last, since the setup above reads its public key and raw bytes. The
      // move also empties the suites vector being iterated, so the function has to return without
      // going round the loop again.
      ech_->config = std::move(c);
      RandomBytes(ech_->outer_random);
      return {};
    }
  }
  return common::Fail("tls: no ECH configuration this client supports");
}

// Seals the inner hello into an outer one for the public name and sends the outer one; each goes
// into its own transcript.
common::Result<void> ClientHandshake::SendEch() {
  // Runs once for the first hello and again after a HelloRetryRequest. The outer hello starts as a
  // copy of the inner one, so changes to hello_.hello, such as a new key share or cookie, reach
  // both.
  ClientHello& inner = hello_.hello;
  inner.Set(Extension{ext::kEncryptedClientHello, {kEchInner}});
  const auto encoded = ech::EncodeInner(inner, ech_->config, config_.server_name);
  ClientHello outer = inner;
  // The outer random is drawn once in StartEch and reused here, so the first and second outer
  // hellos carry the same value, as TLS requires of a retried hello.
  outer.random = ech_->outer_random;
  outer.Set(build::ServerName(ech_->config.public_name));
  ech::OuterExtension oe;
  oe.kdf = static_cast<uint16_t>(ech_->suite.kdf);
  oe.aead = static_cast<uint16_t>(ech_->suite.aead);
  oe.config_id = ech_->config.config_id;
  if (!info_.hello_retry) oe.enc = ech_->enc;  // the second hello reuses the context
  // The associated data is the outer hello with the payload zeroed but already at its final
  // length, so that every length field in it matches the message sent. A 224-byte encoded inner
  // hello with a 16-byte tag gives 240 zero bytes, later replaced by 240 bytes of ciphertext.
  oe.payload.assign(encoded.size() + crypto::HpkeTagSize(ech_->suite.aead), 0);
  outer.Set(ech::EncodeOuter(oe));
  auto aad = EncodeClientHello(outer);
  // Drops the four-byte handshake header (one byte of type, three of length); the associated data
  // is the ClientHello body alone.
  aad.erase(aad.begin(), aad.begin() + 4);
  auto sealed = ech_->context->Seal(aad, encoded);
  if (!sealed) return common::Fail(sealed.error());
  oe.payload = std::move(*sealed);
  outer.Set(ech::EncodeOuter(oe));
  transcript_.Add(EncodeClientHello(inner));
  auto msg = EncodeClientHello(outer);
  ech_->outer_transcript.Add(msg);
  // Emitted directly instead of through SendHandshake, because the bytes sent are the outer
  // hello's while transcript_ must hold the inner hello's.
  Emit(Output{Output::Kind::kData, Level::kInitial, std::move(msg), {}});
  return {};
}

// Which hello the ServerHello answers: the confirmation in its random tells. A rejection goes on with
// the outer transcript, to fail once the server has proved itself for the public name.
common::Result<void> ClientHandshake::CheckEchAccepted(const ServerHello& sh, std::span<const uint8_t> raw) {
  // Must run after suite_ is set, since the hash comes from it, and before the ServerHello joins
  // transcript_, since a rejection swaps the whole transcript for the outer one.
  bool accepted = false;
  if (!ech_->rejected) {
    const EVP_MD* md = suite_->md();
    std::vector<uint8_t> zeroed(raw.begin(), raw.end());
    // The confirmation sits in the last 8 bytes of the random, so it is computed over a
    // ServerHello with those bytes zeroed. In raw they follow the 4-byte header, the 2-byte
    // version and 24 bytes of random: offsets 30 to 37. The work is done on copies, leaving
    // transcript_ to receive the real bytes later.
    std::fill(zeroed.begin() + 4 + 2 + 24, zeroed.begin() + 4 + 2 + 32, 0);
    Transcript t = transcript_;
    t.Add(zeroed);
    const auto want = ech::Confirmation(md, hello_.hello.random, "ech accept confirmation", t.Hash(md));
    accepted = ConstantTimeEqual(std::span<const uint8_t>(sh.random).subspan(24), want);
  }
  if (ech_->hrr_accepted && !accepted) {
    return Abort(Alert::kIllegalParameter, "tls: server accepted ECH in HelloRetryRequest but not after");
  }
  if (accepted) {
    info_.ech_accepted = true;
  } else {
    ech_->rejected = true;
    transcript_ = std::move(ech_->outer_transcript);
  }
  return {};
}

// Builds the hello in a fixed extension order, lets the caller edit it, then brings the client's
// own state in line with the edited result before sending. A second call returns success and sends
// nothing.
common::Result<void> ClientHandshake::Start() {
  if (state_ != State::kStart) return {};
  if (!config_.verify_certificate) return Fail(common::Error("tls: no certificate check configured"));
  if (!config_.ech_config_list.empty()) {
    // ECH exists only in TLS 1.3: the server signals acceptance in its TLS 1.3 ServerHello. This
    // has to come before the suites, extensions and versions below, which all depend on
    // allow_tls12.
    config_.allow_tls12 = false;
    if (auto r = StartEch(); !r) return Fail(r.error());
  }
  ClientHello& h = hello_.hello;
  RandomBytes(h.random);
  // A random 32-byte id serves both versions. A TLS 1.3 server has to echo it, and a TLS 1.2
  // server echoes it only when it accepts the ticket, which is how OnServerHello12 recognises a
  // resumption.
  h.session_id.resize(32);
  RandomBytes(h.session_id);
  h.cipher_suites = config_.cipher_suites;
  if (config_.allow_tls12) {
    for (uint16_t s : {suite::kEcdheEcdsaAes128GcmSha256, suite::kEcdheRsaAes128GcmSha256,
                       suite::kEcdheEcdsaAes256GcmSha384, suite::kEcdheRsaAes256GcmSha384,
                       suite::kEcdheEcdsaChacha20Poly1305, suite::kEcdheRsaChacha20Poly1305}) {
      h.cipher_suites.push_back(s);
    }
  }
  if (!config_.server_name.empty() && !IsIpAddress(config_.server_name)) {
    h.extensions.push_back(build::ServerName(config_.server_name));
  }
  if (config_.allow_tls12) {
    h.extensions.push_back(build::ExtendedMasterSecret());
    h.extensions.push_back(build::RenegotiationInfo());
    // Tickets are asked for when the caller keeps them.
    if (config_.tls12_session) {
      // With a stored session the extension carries its ticket. Otherwise an empty extension asks
      // the server for a new one, and only if there is a callback to receive it.
      h.extensions.push_back({ext::kSessionTicket, config_.tls12_session->ticket});
    } else if (config_.on_tls12_session) {
      h.extensions.push_back({ext::kSessionTicket, {}});
    }
  }
  h.extensions.push_back(build::SupportedGroups(config_.groups));
  if (config_.allow_tls12) h.extensions.push_back(build::EcPointFormats());
  h.extensions.push_back(build::SignatureAlgorithms(config_.signature_schemes));
  if (!config_.alpn.empty()) h.extensions.push_back(build::Alpn(config_.alpn));
  if (!config_.certificate_compression.empty()) {
    h.extensions.push_back(build::CompressCertificate(config_.certificate_compression));
  }
  const std::vector<uint16_t> versions = config_.allow_tls12
                                             ? std::vector<uint16_t>{kVersionTls13, kVersionTls12}
                                             : std::vector<uint16_t>{kVersionTls13};
  h.extensions.push_back(build::SupportedVersions(versions));
  const uint8_t psk_dhe = 1;
  h.extensions.push_back(build::PskKeyExchangeModes({&psk_dhe, 1}));
  h.extensions.push_back(build::KeyShare({}));
  for (uint16_t g : config_.key_share_groups) {
    if (auto r = hello_.AddKeyShare(g); !r) return Fail(r.error());
  }
  if (config_.edit_hello) {
    if (auto r = config_.edit_hello(hello_); !r) return Fail(r.error());
  }
  // The shares the edited hello still carries are the ones the server may pick.
  if (const Extension* e = h.Find(ext::kKeyShare)) {
    auto shares = read::KeyShares(e->data);
    if (!shares) return Fail(shares.error());
    // Drops the private half of any share the edit removed or changed; both group and public bytes
    // must match. If the edit takes out the secp256r1 entry, a ServerHello choosing secp256r1
    // finds no key and is refused, whereas a HelloRetryRequest for that group is accepted, because
    // no share for it was sent.
    std::erase_if(hello_.key_shares, [&](const auto& k) {
      return std::none_of(shares->begin(), shares->end(), [&](const KeyShareEntry& s) {
        return s.group == k->Group() && std::ranges::equal(s.key_exchange, k->Share());
      });
    });
  } else {
    hello_.key_shares.clear();
  }
  if (config_.allow_tls12 && config_.tls12_session && !config_.tls12_session->ticket.empty()) {
    const Extension* t = h.Find(ext::kSessionTicket);
    // The ticket must have survived the edit byte for byte. The session id must be non-empty,
    // because two empty ids compare equal and a full handshake would then look like a resumption.
    tls12_resume_offered_ = t && t->data == config_.tls12_session->ticket && !h.session_id.empty();
  }
  state_ = State::kServerHello;
  if (ech_) {
    if (auto r = SendEch(); !r) return Fail(r.error());
    return {};
  }
  SendHandshake(Level::kInitial, EncodeClientHello(h));
  return {};
}

// Checks message order and decides when each message enters the transcript. Most are added before
// their handler runs; those whose check covers only the messages before them are added afterwards.
// The ServerHello is left to its handlers, as a retry or ECH first changes what the transcript
// holds.
common::Result<void> ClientHandshake::Handle(HandshakeType type, std::span<const uint8_t> body,
                                             std::span<const uint8_t> raw) {
  auto unexpected = [] { return Abort(Alert::kUnexpectedMessage, "tls: unexpected handshake message"); };
  switch (state_) {
    case State::kServerHello:
      if (type != HandshakeType::kServerHello) return unexpected();
      return OnServerHello(body, raw);
    case State::kEncryptedExtensions:
      if (type != HandshakeType::kEncryptedExtensions) return unexpected();
      transcript_.Add(raw);
      return OnEncryptedExtensions(body);
    case State::kCertificateOrRequest:
      if (type == HandshakeType::kCertificateRequest) {
        transcript_.Add(raw);
        return OnCertificateRequest(body);
      }
      // CertificateRequest is optional, so a Certificate may arrive here directly. After a request
      // the state is kCertificate, where a second request is refused.
      [[fallthrough]];
    case State::kCertificate:
      if (type != HandshakeType::kCertificate && type != HandshakeType::kCompressedCertificate)
        return unexpected();
      transcript_.Add(raw);
      return OnCertificate(type, body);
    case State::kCertificateVerify:
      if (type != HandshakeType::kCertificateVerify) return unexpected();
      // The signature covers the transcript up to and including Certificate, so this message is
      // added only once it has been verified.
      if (auto r = OnCertificateVerify(body); !r) return r;
      transcript_.Add(raw);
      return {};
    case State::kFinished:
      if (type != HandshakeType::kFinished) return unexpected();
      // The raw bytes are not added here: the MAC covers everything before Finished. OnFinished
      // adds the message itself after checking it.
      return OnFinished(body);
    case State::kTls12Certificate:
      if (type != HandshakeType::kCertificate) return unexpected();
      transcript_.Add(raw);
      {
        auto chain = ParseCertificate12(body);
        if (!chain) return Abort(Alert::kDecodeError, chain.error().Text());
        if (auto r = VerifyChain(std::move(*chain)); !r) return r;
      }
      state_ = State::kTls12ServerKeyExchange;
      return {};
    case State::kTls12ServerKeyExchange:
      if (type != HandshakeType::kServerKeyExchange) {
        return Abort(Alert::kHandshakeFailure, "tls: server did not offer an ECDHE key exchange");
      }
      transcript_.Add(raw);
      return On12ServerKeyExchange(body);
    case State::kTls12HelloDone:
      transcript_.Add(raw);
      // The state does not change after a CertificateRequest, so ServerHelloDone is still accepted
      // next; the flag is what stops a second request.
      if (type == HandshakeType::kCertificateRequest && !tls12_cert_requested_)
        return On12CertificateRequest(body);
      if (type != HandshakeType::kServerHelloDone || !body.empty()) return unexpected();
      return On12HelloDone();
    case State::kTls12ChangeCipherSpec:
      // A hello that offered session_ticket may get a ticket before the server's Finished; it is
      // part of the transcript and otherwise ignored.
      if (type != HandshakeType::kNewSessionTicket || !tls12_ticket_expected_) return unexpected();
      // Cleared so that at most one ticket is accepted per handshake.
      tls12_ticket_expected_ = false;
      transcript_.Add(raw);
      {
        Reader r(body);
        uint32_t lifetime = 0;
        std::span<const uint8_t> ticket;
        if (!r.U32(lifetime) || !r.Vec16(ticket) || !r.Done())
          return Abort(Alert::kDecodeError, "tls: malformed NewSessionTicket");
        // Only stored for now. On12Finished hands it to the caller after the server's Finished has
        // verified the transcript that contains it.
        tls12_new_ticket_.assign(ticket.begin(), ticket.end());
      }
      return {};
    case State::kTls12Finished:
      if (type != HandshakeType::kFinished) return unexpected();
      return On12Finished(body, raw);
    case State::kDone:
      return OnPostHandshake(type, body);
    default:
      return unexpected();
  }
}

// Settles the version before anything else in the message is acted on. A supported_versions
// extension overrides the legacy field and may name only TLS 1.3; a server choosing TLS 1.2 has to
// do so through the legacy field, which is accepted only if allow_tls12 is set.
common::Result<void> ClientHandshake::OnServerHello(std::span<const uint8_t> body,
                                                    std::span<const uint8_t> raw) {
  auto sh = ParseServerHello(body);
  if (!sh) return Abort(Alert::kDecodeError, sh.error().Text());
  uint16_t version = sh->legacy_version;
  if (const Extension* sv = sh->Find(ext::kSupportedVersions)) {
    Reader r(sv->data);
    if (!r.U16(version) || !r.Done()) return Abort(Alert::kDecodeError, "tls: malformed supported_versions");
    if (version != kVersionTls13)
      return Abort(Alert::kIllegalParameter, "tls: server selected an invalid version");
  }
  if (sh->compression_method != 0)
    return Abort(Alert::kIllegalParameter, "tls: server selected unsupported compression");
  if (version == kVersionTls13) {
    if (!ConstantTimeEqual(sh->session_id, hello_.hello.session_id)) {
      return Abort(Alert::kIllegalParameter, "tls: server did not echo the legacy session ID");
    }
    if (sh->IsHelloRetryRequest()) return OnHelloRetry(*sh, raw);
    return OnServerHello13(*sh, raw);
  }
  if (version == kVersionTls12 && config_.allow_tls12) return OnServerHello12(*sh, raw);
  return Abort(Alert::kProtocolVersion,
               fmt::format("tls: server selected unsupported protocol version {:x}", version));
}

// Changes the stored hello as the server asks and sends it again, at most once per connection. The
// suite is fixed here because its hash is needed to condense the first hello in the transcript.
common::Result<void> ClientHandshake::OnHelloRetry(const ServerHello& sh, std::span<const uint8_t> raw) {
  if (info_.hello_retry)
    return Abort(Alert::kUnexpectedMessage, "tls: server sent two HelloRetryRequest messages");
  suite_ = FindSuite(sh.cipher_suite);
  if (!suite_ || !suite_->tls13 || !Contains<uint16_t>(hello_.hello.cipher_suites, sh.cipher_suite)) {
    return Abort(Alert::kIllegalParameter, "tls: server chose an unconfigured cipher suite");
  }
  info_.hello_retry = true;
  info_.cipher_suite = sh.cipher_suite;
  const Extension* ks = sh.Find(ext::kKeyShare);
  const Extension* cookie = sh.Find(ext::kCookie);
  // Without a new group or a cookie the second hello would gain nothing over the first, so the
  // retry is refused.
  if (!ks && !cookie)
    return Abort(Alert::kIllegalParameter, "tls: server sent an unnecessary HelloRetryRequest");
  ClientHello& h = hello_.hello;
  if (ks) {
    Reader r(ks->data);
    uint16_t g = 0;
    if (!r.U16(g) || !r.Done()) return Abort(Alert::kDecodeError, "tls: malformed key_share");
    std::vector<uint16_t> offered;
    if (const Extension* sg = h.Find(ext::kSupportedGroups)) {
      if (auto l = read::U16List(sg->data)) offered = std::move(*l);
    }
    const bool have_share = std::any_of(hello_.key_shares.begin(), hello_.key_shares.end(),
                                        [g](const auto& k) { return k->Group() == g; });
    // The group must be one the hello listed, one this build knows, and one without a share
    // already sent. If the hello listed X25519 and secp256r1 with a share for X25519 only, a retry
    // for secp256r1 passes and one for X25519 is an error.
    if (!Contains<uint16_t>(offered, g) || have_share || !FindGroup(g)) {
      return Abort(Alert::kIllegalParameter, "tls: server selected unsupported group");
    }
    auto kx = NewKeyExchange(g);
    if (!kx) return common::Fail(kx.error());
    const auto share = (*kx)->Share();
    const KeyShareEntry entry{g, std::vector<uint8_t>(share.begin(), share.end())};
    h.Set(build::KeyShare({&entry, 1}));
    // The old private keys go together with their shares, so the ServerHello can only match the
    // group asked for here.
    hello_.key_shares.clear();
    hello_.key_shares.push_back(std::move(*kx));
  }
  if (cookie) {
    auto c = read::Cookie(cookie->data);
    if (!c) return Abort(Alert::kDecodeError, c.error().Text());
    // The cookie goes before a trailing padding extension, elsewhere at the end.
    Extension ce = build::Cookie(*c);
    h.Remove(ext::kCookie);
    auto at = std::find_if(h.extensions.begin(), h.extensions.end(), [](const Extension& e) {
      return e.type == ext::kPadding || e.type == ext::kPreSharedKey;
    });
    // When neither type is present, find_if returns end() and the cookie is appended. A
    // pre_shared_key extension must stay last in a ClientHello, so the cookie goes in front of
    // that too.
    h.extensions.insert(at, std::move(ce));
  }
  h.Remove(ext::kEarlyData);
  if (ech_) {
    const EVP_MD* md = suite_->md();
    // Acceptance is signalled by an extension of exactly the confirmation size. The expected value
    // is computed on a copy of the transcript: the hash of the first inner hello, then this
    // message with the confirmation zeroed. A missing or wrongly sized extension leaves
    // hrr_accepted false and so counts as rejection.
    if (const Extension* e = sh.Find(ext::kEncryptedClientHello);
        e && e->data.size() == kEchConfirmationSize) {
      ServerHello zeroed = sh;
      FindExtension(zeroed.extensions, ext::kEncryptedClientHello)->data.assign(kEchConfirmationSize, 0);
      Transcript t = transcript_;
      t.ReplaceWithMessageHash(md);
      t.Add(EncodeServerHello(zeroed));
      const auto want = ech::Confirmation(md, h.random, "hrr ech accept confirmation", t.Hash(md));
      ech_->hrr_accepted = ConstantTimeEqual(e->data, want);
    }
    ech_->rejected = !ech_->hrr_accepted;
    transcript_.ReplaceWithMessageHash(md);
    transcript_.Add(raw);
    // Both transcripts get the same treatment, since a rejected handshake continues on the outer
    // one.
    ech_->outer_transcript.ReplaceWithMessageHash(md);
    ech_->outer_transcript.Add(raw);
    return SendEch();
  }
  // TLS 1.3 replaces the first hello with a synthetic message holding its hash. This must happen
  // before the retry message is added, or that message would be folded into the hash too.
  transcript_.ReplaceWithMessageHash(suite_->md());
  transcript_.Add(raw);
  SendHandshake(Level::kInitial, EncodeClientHello(h));
  return {};
}

// Completes the key exchange and switches both directions to handshake keys. The order matters:
// suite first, then the ECH check, which may swap the transcript, then the ServerHello added, and
// only then the hash from which both handshake secrets are derived.
common::Result<void> ClientHandshake::OnServerHello13(const ServerHello& sh, std::span<const uint8_t> raw) {
  const Suite* s = FindSuite(sh.cipher_suite);
  if (!s || !s->tls13 || !Contains<uint16_t>(hello_.hello.cipher_suites, sh.cipher_suite) ||
      (suite_ && suite_ != s)) {
    return Abort(Alert::kIllegalParameter, "tls: server chose an unconfigured cipher suite");
  }
  suite_ = s;
  if (sh.Find(ext::kPreSharedKey))
    return Abort(Alert::kIllegalParameter, "tls: server selected a PSK not offered");
  if (sh.Find(ext::kCookie))
    return Abort(Alert::kUnsupportedExtension, "tls: unexpected cookie in ServerHello");
  const Extension* ks = sh.Find(ext::kKeyShare);
  if (!ks) return Abort(Alert::kMissingExtension, "tls: server did not send a key share");
  Reader r(ks->data);
  uint16_t g = 0;
  std::span<const uint8_t> share;
  if (!r.U16(g) || !r.Vec16(share) || !r.Done())
    return Abort(Alert::kDecodeError, "tls: malformed key_share");
  KeyExchange* kx = nullptr;
  for (auto& k : hello_.key_shares) {
    if (k->Group() == g) kx = k.get();
  }
  if (!kx) return Abort(Alert::kIllegalParameter, "tls: server selected unsupported group");
  auto secret = kx->Finish(share);
  if (!secret) return Abort(Alert::kIllegalParameter, secret.error().Text());
  if (ech_) {
    if (auto r = CheckEchAccepted(sh, raw); !r) return r;
  }
  info_.version = kVersionTls13;
  info_.cipher_suite = s->id;
  info_.group = g;
  info_.server_hello_extensions = sh.extensions;
  transcript_.Add(raw);
  schedule_ = std::make_unique<KeySchedule>(s->md());
  schedule_->SetHandshakeSecret(*secret);
  const auto h = transcript_.Hash(s->md());
  client_hs_ = schedule_->ClientHandshakeSecret(h);
  server_hs_ = schedule_->ServerHandshakeSecret(h);
  // The server's next message, EncryptedExtensions, is already encrypted, so the read secret has
  // to be in place before it can be handled.
  EmitSecret(Output::Kind::kReadSecret, Level::kHandshake, server_hs_);
  EmitSecret(Output::Kind::kWriteSecret, Level::kHandshake, client_hs_);
  state_ = State::kEncryptedExtensions;
  return {};
}

// Refuses extensions that belong in other messages and takes the ALPN choice, which must be
// exactly one protocol from the hello. The list is kept whole in info_, where OnFinished later
// looks for ECH retry configs.
common::Result<void> ClientHandshake::OnEncryptedExtensions(std::span<const uint8_t> body) {
  auto exts = ParseExtensions(body);
  if (!exts) return Abort(Alert::kDecodeError, exts.error().Text());
  for (const Extension& e : *exts) {
    if (e.type == ext::kKeyShare || e.type == ext::kSupportedVersions || e.type == ext::kPreSharedKey ||
        e.type == ext::kCookie) {
      return Abort(Alert::kIllegalParameter, "tls: unexpected extension in EncryptedExtensions");
    }
  }
  if (const Extension* alpn = FindExtension(*exts, ext::kAlpn)) {
    auto protos = read::Alpn(alpn->data);
    if (!protos || protos->size() != 1) return Abort(Alert::kDecodeError, "tls: malformed ALPN response");
    if (!OfferedAlpn(hello_.hello, (*protos)[0])) {
      return Abort(Alert::kIllegalParameter, "tls: server selected unadvertised ALPN protocol");
    }
    info_.alpn = (*protos)[0];
  }
  info_.encrypted_extensions = std::move(*exts);
  state_ = State::kCertificateOrRequest;
  return {};
}

common::Result<void> ClientHandshake::OnCertificateRequest(std::span<const uint8_t> body) {
  auto req = ParseCertificateRequest(body);
  if (!req) return Abort(Alert::kDecodeError, req.error().Text());
  // TLS 1.3 makes this extension mandatory here. OnFinished relies on the check, as it
  // dereferences the lookup without testing for null.
  if (!FindExtension(req->extensions, ext::kSignatureAlgorithms)) {
    return Abort(Alert::kMissingExtension, "tls: CertificateRequest without signature_algorithms");
  }
  cert_request_ = std::move(*req);
  state_ = State::kCertificate;
  return {};
}

common::Result<void> ClientHandshake::VerifyChain(std::vector<std::vector<uint8_t>> chain) {
  // Refusing an empty chain is what lets the signature checks of both versions use
  // peer_certificates[0] without a test of their own.
  if (chain.empty()) return Abort(Alert::kDecodeError, "tls: received empty certificates message");
  info_.peer_certificates = std::move(chain);
  // A server that rejected ECH proves itself for the public name.
  const std::string& name = ech_ && ech_->rejected ? ech_->config.public_name : config_.server_name;
  if (auto r = config_.verify_certificate(info_.peer_certificates, name); !r) {
    // The caller's own error is kept and the alert is attached as a detail, so the reason for the
    // failure is not lost.
    return common::Unexpected(common::Error::AddDetail(r.error(), Alert::kBadCertificate));
  }
  return {};
}

common::Result<void> ClientHandshake::OnCertificate(HandshakeType type, std::span<const uint8_t> body) {
  // Declared at function scope because body is pointed into it below and must stay valid while the
  // certificate is parsed. The transcript already holds the message as received, compressed or
  // not, since Handle added it first.
  std::vector<uint8_t> inflated;
  if (type == HandshakeType::kCompressedCertificate) {
    auto cm = ParseCompressedCertificate(body);
    if (!cm) return Abort(Alert::kDecodeError, cm.error().Text());
    if (!Contains<uint16_t>(config_.certificate_compression, cm->algorithm)) {
      return Abort(Alert::kIllegalParameter, "tls: certificate compressed with an algorithm not offered");
    }
    auto d = DecompressCertificate(*cm);
    if (!d) return Abort(Alert::kBadCertificate, d.error().Text());
    inflated = std::move(*d);
    info_.certificate_compression = cm->algorithm;
    // The inflated data is parsed from its fifth byte on, past the length of a handshake header,
    // because ParseCertificate takes a message body as in the uncompressed case.
    body = std::span<const uint8_t>(inflated).subspan(4);
  }
  auto cert = ParseCertificate(body);
  if (!cert) return Abort(Alert::kDecodeError, cert.error().Text());
  if (!cert->context.empty())
    return Abort(Alert::kIllegalParameter, "tls: certificate context in server Certificate");
  std::vector<std::vector<uint8_t>> chain;
  for (auto& e : cert->entries) chain.push_back(std::move(e.cert_data));
  if (auto r = VerifyChain(std::move(chain)); !r) return r;
  state_ = State::kCertificateVerify;
  return {};
}

// Proves that the server holds the key of the certificate just checked. The scheme must be one
// from the config's list, and the signed input is built from the transcript hash up to
// Certificate.
common::Result<void> ClientHandshake::OnCertificateVerify(std::span<const uint8_t> body) {
  auto cv = ParseCertificateVerify(body);
  if (!cv) return Abort(Alert::kDecodeError, cv.error().Text());
  if (!Contains<uint16_t>(config_.signature_schemes, cv->scheme)) {
    return Abort(Alert::kIllegalParameter, "tls: certificate used with invalid signature algorithm");
  }
  const auto input = CertificateVerifyInput(true, transcript_.Hash(suite_->md()));
  if (auto r = VerifySignature(cv->scheme, info_.peer_certificates[0], input, cv->signature, true); !r) {
    return Abort(Alert::kDecryptError, r.error().Text());
  }
  info_.peer_signature_scheme = cv->scheme;
  state_ = State::kFinished;
  return {};
}

common::Result<void> ClientHandshake::OnFinished(std::span<const uint8_t> body) {
  const EVP_MD* md = suite_->md();
  const auto expected = schedule_->FinishedMac(server_hs_, transcript_.Hash(md));
  if (!ConstantTimeEqual(body, expected))
    return Abort(Alert::kDecryptError, "tls: invalid server finished hash");
  // Raised only now because the server has by this point proved itself for the public name and its
  // Finished covers EncryptedExtensions, so the retry configs are authenticated. No application
  // secret is derived and no client Finished is sent.
  if (ech_ && ech_->rejected) {
    EchRejection rejection;
    if (const Extension* e = FindExtension(info_.encrypted_extensions, ext::kEncryptedClientHello)) {
      rejection.retry_configs = e->data;
    }
    return common::Unexpected(common::Error::AddDetail(
        common::Error::AddDetail(ErrEchRejected, std::move(rejection)), Alert::kEchRequired));
  }
  transcript_.Add(EncodeHandshake(HandshakeType::kFinished, body));
  schedule_->SetMasterSecret();
  // Application and exporter secrets are bound to the transcript through the server's Finished.
  // The hash is taken before the client's own messages are sent, as those must not influence it.
  const auto h = transcript_.Hash(md);
  client_ap_ = schedule_->ClientApplicationSecret(h);
  server_ap_ = schedule_->ServerApplicationSecret(h);
  info_.exporter_secret = schedule_->ExporterSecret(h);
  EmitSecret(Output::Kind::kReadSecret, Level::kApplication, server_ap_);
  if (cert_request_) {
    const Credential* cred = config_.certificate.get();
    std::optional<uint16_t> scheme;
    if (cred) {
      std::vector<uint16_t> peer_schemes;
      if (auto l = read::U16List(FindExtension(cert_request_->extensions, ext::kSignatureAlgorithms)->data)) {
        peer_schemes = std::move(*l);
      }
      scheme = PickSignatureScheme(cred->key.get(), peer_schemes, true);
      // An empty Certificate still answers the request and leaves the decision to the server.
      // CertificateVerify is then left out, since there is no key to prove.
      if (!scheme) cred = nullptr;  // no common scheme: send no certificate rather than a bad one
    }
    CertificateMsg cm;
    cm.context = cert_request_->context;
    if (cred) {
      for (const auto& c : cred->chain) cm.entries.push_back({c, {}});
    }
    SendHandshake(Level::kHandshake, EncodeCertificate(cm));
    if (cred) {
      // Hashed after the client's Certificate has been sent, so the signature covers that message.
      const auto input = CertificateVerifyInput(false, transcript_.Hash(md));
      auto sig = Sign(*scheme, cred->key.get(), input);
      if (!sig) return common::Fail(sig.error());
      SendHandshake(Level::kHandshake, EncodeCertificateVerify({*scheme, std::move(*sig)}));
    }
  }
  const auto fin = schedule_->FinishedMac(client_hs_, transcript_.Hash(md));
  SendHandshake(Level::kHandshake, EncodeHandshake(HandshakeType::kFinished, fin));
  // The client's last flight goes out under the handshake keys, so its write direction changes
  // only after its Finished, whereas the read direction changed before the flight.
  EmitSecret(Output::Kind::kWriteSecret, Level::kApplication, client_ap_);
  state_ = State::kDone;
  done_ = true;
  Emit(Output{Output::Kind::kDone, Level::kApplication, {}, {}});
  return {};
}

// Handles what arrives once the handshake is done. TLS 1.2 has nothing acceptable left here, so
// every message aborts, a HelloRequest with its own alert. TLS 1.3 allows session tickets and key
// updates.
common::Result<void> ClientHandshake::OnPostHandshake(HandshakeType type, std::span<const uint8_t> body) {
  if (info_.version == kVersionTls12) {
    if (type == HandshakeType::kHelloRequest) {
      return Abort(Alert::kNoRenegotiation, "tls: server asked for renegotiation, which is not supported");
    }
    return Abort(Alert::kUnexpectedMessage, "tls: unexpected handshake message");
  }
  switch (type) {
    case HandshakeType::kNewSessionTicket:
      return {};  // resumption is not used
    case HandshakeType::kKeyUpdate: {
      if (body.size() != 1 || body[0] > 1) return Abort(Alert::kDecodeError, "tls: malformed KeyUpdate");
      // Each new secret is derived from the one before, so the stored value must advance exactly
      // once per KeyUpdate. If the byte is 1 the server wants an update in return, which is only
      // flagged here, not sent.
      server_ap_ = schedule_->NextSecret(server_ap_);
      EmitSecret(Output::Kind::kReadSecret, Level::kApplication, server_ap_);
      if (body[0] == 1) key_update_pending_ = true;
      return {};
    }
    default:
      return Abort(Alert::kUnexpectedMessage, "tls: unexpected post-handshake message");
  }
}

common::Result<void> ClientHandshake::SendKeyUpdate(bool request_peer) {
  if (!done_ || info_.version != kVersionTls13)
    return common::Fail("tls: KeyUpdate needs an established TLS 1.3 connection");
  EmitKeyUpdate(client_ap_, request_peer);
  return {};
}

// ---- TLS 1.2 ----

common::Result<void> ClientHandshake::OnServerHello12(const ServerHello& sh, std::span<const uint8_t> raw) {
  // A TLS 1.3 server only answers TLS 1.2 when something in between removed 1.3 from our hello.
  const uint8_t* tail = sh.random.data() + 24;
  // A TLS 1.3 server that settles for a lower version marks the last 8 bytes of its random.
  // ErrDowngrade is returned before any part of the choice is recorded in info_.
  if (std::memcmp(tail, kDowngradeTls12, 8) == 0 || std::memcmp(tail, kDowngradeTls11, 8) == 0) {
    return common::Unexpected(common::Error::AddDetail(ErrDowngrade, Alert::kIllegalParameter));
  }
  const Suite* s = FindSuite(sh.cipher_suite);
  if (!s || s->tls13 || !Contains<uint16_t>(hello_.hello.cipher_suites, sh.cipher_suite)) {
    return Abort(Alert::kHandshakeFailure, "tls: server chose an unconfigured cipher suite");
  }
  tls12_ticket_expected_ = sh.Find(ext::kSessionTicket) != nullptr;
  if (!sh.Find(ext::kExtendedMasterSecret)) {
    return Abort(Alert::kHandshakeFailure, "tls: server does not support the extended master secret");
  }
  // On a first handshake the extension holds an empty value, encoded as a single zero length byte.
  // Leaving the extension out is accepted; other content is not.
  if (const Extension* ri = sh.Find(ext::kRenegotiationInfo); ri && ri->data != std::vector<uint8_t>{0}) {
    return Abort(Alert::kHandshakeFailure, "tls: initial handshake had non-empty renegotiation extension");
  }
  if (const Extension* alpn = sh.Find(ext::kAlpn)) {
    auto protos = read::Alpn(alpn->data);
    if (!protos || protos->size() != 1) return Abort(Alert::kDecodeError, "tls: malformed ALPN response");
    if (!OfferedAlpn(hello_.hello, (*protos)[0])) {
      return Abort(Alert::kIllegalParameter, "tls: server selected unadvertised ALPN protocol");
    }
    info_.alpn = (*protos)[0];
  }
  suite_ = s;
  info_.version = kVersionTls12;
  info_.cipher_suite = s->id;
  info_.server_hello_extensions = sh.extensions;
  server_random_.assign(sh.random.begin(), sh.random.end());
  transcript_.Add(raw);
  // A server that takes the ticket echoes the session id and goes straight to its Finished.
  if (tls12_resume_offered_ && ConstantTimeEqual(sh.session_id, hello_.hello.session_id)) {
    // The stored master secret belongs to the suite it was negotiated with, so a resumption must
    // keep that suite.
    if (s->id != config_.tls12_session->suite) {
      return Abort(Alert::kIllegalParameter, "tls: server resumed a session with a different cipher suite");
    }
    info_.resumed = true;
    // The old master secret replaces the key exchange, but the keys are new because both randoms
    // are. No certificate arrives on this path, so peer_certificates stays empty and
    // verify_certificate is not called.
    tls12_master_ = config_.tls12_session->master_secret;
    Derive12Keys();
    state_ = State::kTls12ChangeCipherSpec;
    return {};
  }
  state_ = State::kTls12Certificate;
  return {};
}

// The key block from the master secret: the client's keys kept until it sends its ChangeCipherSpec,
// the server's until the server's.
void ClientHandshake::Derive12Keys() {
  const EVP_MD* md = suite_->md();
  // ChaCha20-Poly1305 takes its whole 12-byte nonce base from the key block; AES-GCM takes only a
  // 4-byte fixed part, the rest of the nonce travelling with each record.
  const size_t iv_len = suite_->chacha ? 12 : 4;
  // The server's random comes first here, the reverse of the order in the ServerKeyExchange
  // signature. Swapping them would give keys the server does not share.
  std::vector<uint8_t> seed(server_random_.begin(), server_random_.end());
  seed.insert(seed.end(), hello_.hello.random.begin(), hello_.hello.random.end());
  const auto block = Prf12(md, tls12_master_, "key expansion", seed, 2 * suite_->key_size + 2 * iv_len);
  auto part = [&block](size_t at, size_t n) {
    return std::vector<uint8_t>(block.begin() + static_cast<ptrdiff_t>(at),
                                block.begin() + static_cast<ptrdiff_t>(at + n));
  };
  const size_t k = suite_->key_size;
  // The block is laid out as client key, server key, client IV, server IV. For AES-128-GCM that is
  // 2 * 16 + 2 * 4 = 40 bytes: client key at 0, server key at 16, client IV at 32, server IV at
  // 36.
  tls12_server_keys_ = TrafficSecret{Level::kHandshake,           suite_->id, kVersionTls12, {}, part(k, k),
                                     part(2 * k + iv_len, iv_len)};
  tls12_client_keys_ =
      TrafficSecret{Level::kHandshake, suite_->id, kVersionTls12, {}, part(0, k), part(2 * k, iv_len)};
}

// ChangeCipherSpec, the client's write keys and its Finished over the transcript so far.
void ClientHandshake::Send12Finished() {
  // Needs Derive12Keys to have run. ChangeCipherSpec still goes out unencrypted and the keys
  // follow it, so that Finished is the first message protected by them. Its 12 bytes of verify
  // data cover whatever the transcript holds: up to the client's last message in a full handshake,
  // through the server's Finished in a resumed one.
  Emit(Output{Output::Kind::kChangeCipherSpec, Level::kInitial, {}, {}});
  Output w{Output::Kind::kWriteSecret, Level::kHandshake, {}, {}};
  w.secret = std::move(*tls12_client_keys_);
  tls12_client_keys_.reset();
  Emit(std::move(w));
  const auto verify =
      Prf12(suite_->md(), tls12_master_, "client finished", transcript_.Hash(suite_->md()), 12);
  SendHandshake(Level::kHandshake, EncodeHandshake(HandshakeType::kFinished, verify));
}

// Checks that the server's ephemeral share is signed by its certificate key, then completes the
// exchange at once. Sending the client's share waits until ServerHelloDone.
common::Result<void> ClientHandshake::On12ServerKeyExchange(std::span<const uint8_t> body) {
  Reader r(body);
  uint8_t curve_type = 0;
  uint16_t g = 0, scheme = 0;
  std::span<const uint8_t> point, sig;
  if (!r.U8(curve_type) || !r.U16(g) || !r.Vec8(point))
    return Abort(Alert::kDecodeError, "tls: malformed ServerKeyExchange");
  // The signature covers the parameters only, so their length is noted before the scheme and
  // signature are read. An X25519 share gives 1 + 2 + 1 + 32 = 36 bytes.
  const size_t params_len = r.Pos();
  if (!r.U16(scheme) || !r.Vec16(sig) || !r.Done())
    return Abort(Alert::kDecodeError, "tls: malformed ServerKeyExchange");
  if (curve_type != 3 || !Contains<uint16_t>(config_.groups, g) || !FindGroup(g) ||
      (g != group::kX25519 && g != group::kSecp256r1 && g != group::kSecp384r1)) {
    return Abort(Alert::kHandshakeFailure, "tls: server selected unsupported curve");
  }
  // As in TLS 1.3, the scheme has to come from the config's own list, whatever the certificate's
  // key could support.
  if (!Contains<uint16_t>(config_.signature_schemes, scheme)) {
    return Abort(Alert::kIllegalParameter, "tls: certificate used with invalid signature algorithm");
  }
  // Both randoms are signed along with the parameters, which ties the share to this connection.
  // With X25519 the signed data is 32 + 32 + 36 = 100 bytes.
  std::vector<uint8_t> signed_data(hello_.hello.random.begin(), hello_.hello.random.end());
  signed_data.insert(signed_data.end(), server_random_.begin(), server_random_.end());
  signed_data.insert(signed_data.end(), body.begin(), body.begin() + static_cast<ptrdiff_t>(params_len));
  if (auto v = VerifySignature(scheme, info_.peer_certificates[0], signed_data, sig, false); !v) {
    return Abort(Alert::kDecryptError, v.error().Text());
  }
  info_.peer_signature_scheme = scheme;
  // A share the hello already made for this curve is used once here instead of a fresh one, so that
  // a caller can commit to its ClientKeyExchange before the hello goes out.
  std::unique_ptr<KeyExchange> kx;
  for (auto& k : hello_.key_shares) {
    if (k && k->Group() == g) {
      // The move leaves a null entry in the list. The share is thereby used up, and the remaining
      // TLS 1.2 steps do not read the list again.
      kx = std::move(k);
      break;
    }
  }
  if (!kx) {
    auto fresh = NewKeyExchange(g);
    if (!fresh) return common::Fail(fresh.error());
    kx = std::move(*fresh);
  }
  auto secret = kx->Finish(point);
  if (!secret) return Abort(Alert::kIllegalParameter, secret.error().Text());
  info_.group = g;
  tls12_premaster_ = std::move(*secret);
  const auto share = kx->Share();
  tls12_client_share_.assign(share.begin(), share.end());
  state_ = State::kTls12HelloDone;
  return {};
}

// Keeps only the signature schemes; the certificate types and authority names are read to check
// the framing. The scheme list must have an even length, as each entry is two bytes with the high
// one first: 0x08 0x04 becomes 0x0804.
common::Result<void> ClientHandshake::On12CertificateRequest(std::span<const uint8_t> body) {
  Reader r(body);
  std::span<const uint8_t> types, schemes, cas;
  if (!r.Vec8(types) || !r.Vec16(schemes) || !r.Vec16(cas) || !r.Done() || schemes.size() % 2 != 0) {
    return Abort(Alert::kDecodeError, "tls: malformed CertificateRequest");
  }
  for (size_t i = 0; i < schemes.size(); i += 2) {
    tls12_request_schemes_.push_back(static_cast<uint16_t>(schemes[i] << 8 | schemes[i + 1]));
  }
  tls12_cert_requested_ = true;
  return {};
}

// Sends the client's whole flight in the order TLS 1.2 fixes: Certificate if asked for,
// ClientKeyExchange, CertificateVerify if a certificate was sent, ChangeCipherSpec, Finished.
// Without a usable credential the Certificate is empty.
common::Result<void> ClientHandshake::On12HelloDone() {
  const EVP_MD* md = suite_->md();
  const Credential* cred = nullptr;
  std::optional<uint16_t> scheme;
  if (tls12_cert_requested_) {
    if (config_.certificate) {
      scheme = PickSignatureScheme(config_.certificate->key.get(), tls12_request_schemes_, false);
      if (scheme) cred = config_.certificate.get();
    }
    const std::vector<std::vector<uint8_t>> none;
    SendHandshake(Level::kInitial, EncodeCertificate12(cred ? std::span(cred->chain) : std::span(none)));
  }
  std::vector<uint8_t> cke;
  Writer(cke).Vec8(tls12_client_share_);
  SendHandshake(Level::kInitial, EncodeHandshake(HandshakeType::kClientKeyExchange, cke));
  // Extended master secret: the session hash runs through the ClientKeyExchange.
  tls12_master_ = Prf12(md, tls12_premaster_, "extended master secret", transcript_.Hash(md), 48);
  // The master secret has been derived and nothing later needs the premaster, so its bytes are
  // cleared.
  std::fill(tls12_premaster_.begin(), tls12_premaster_.end(), 0);
  if (cred) {
    // TLS 1.2 signs the handshake messages themselves, not the transcript hash, because the
    // signature scheme may use a different hash from the cipher suite.
    auto sig = Sign(*scheme, cred->key.get(), transcript_.Data());
    if (!sig) return common::Fail(sig.error());
    SendHandshake(Level::kInitial, EncodeCertificateVerify({*scheme, std::move(*sig)}));
  }
  Derive12Keys();
  Send12Finished();
  state_ = State::kTls12ChangeCipherSpec;
  return {};
}

// In TLS 1.2 this is the moment the server's keys take effect, so it is accepted only in the one
// state where they have been derived and are due. It comes outside Handle because ChangeCipherSpec
// is not a handshake message and never enters the transcript.
common::Result<void> ClientHandshake::ReceiveChangeCipherSpec() {
  if (failed_) return common::Fail(*failed_);
  if (info_.version == kVersionTls12) {
    // A partly received handshake message must not straddle the key change, or its two halves
    // would be read under different keys.
    if (state_ != State::kTls12ChangeCipherSpec || MessagePending()) {
      return Fail(AlertError(Alert::kUnexpectedMessage, "tls: unexpected ChangeCipherSpec"));
    }
    Output r{Output::Kind::kReadSecret, Level::kHandshake, {}, {}};
    r.secret = std::move(*tls12_server_keys_);
    Emit(std::move(r));
    state_ = State::kTls12Finished;
    return {};
  }
  if (state_ == State::kDone || state_ == State::kStart) {
    return Fail(AlertError(Alert::kUnexpectedMessage, "tls: unexpected ChangeCipherSpec"));
  }
  return {};  // middlebox compatibility: ignored during a TLS 1.3 handshake
}

// Checks the server's Finished against the transcript before it. In a full handshake that already
// includes the client's Finished; in a resumed one the client's is still to be sent, so the
// server's is added first.
common::Result<void> ClientHandshake::On12Finished(std::span<const uint8_t> body,
                                                   std::span<const uint8_t> raw) {
  const EVP_MD* md = suite_->md();
  const auto expected = Prf12(md, tls12_master_, "server finished", transcript_.Hash(md), 12);
  if (!ConstantTimeEqual(body, expected))
    return Abort(Alert::kDecryptError, "tls: invalid server finished hash");
  // On a resumed session the client's Finished comes last, over the server's.
  if (info_.resumed) {
    transcript_.Add(raw);
    Send12Finished();
  }
  // Sessions are reported only after the Finished check has passed. A new ticket is paired with
  // the current master secret, also when the session was itself resumed; a full handshake without
  // a ticket reports nothing.
  if (config_.on_tls12_session) {
    if (!tls12_new_ticket_.empty()) {
      config_.on_tls12_session(Tls12Session{suite_->id, std::move(tls12_new_ticket_), tls12_master_});
    } else if (info_.resumed) {
      config_.on_tls12_session(*config_.tls12_session);  // the server kept the ticket valid
    }
  }
  state_ = State::kDone;
  done_ = true;
  Emit(Output{Output::Kind::kDone, Level::kApplication, {}, {}});
  return {};
}

}  // namespace

// Refuses a config without a certificate check before any object exists. The handshake returned
// has sent nothing yet; the hello goes out when Start is called.
common::Result<std::unique_ptr<Handshake>> Handshake::NewClient(ClientConfig config) {
  if (!config.verify_certificate) return common::Fail("tls: no certificate check configured");
  return std::unique_ptr<Handshake>(new ClientHandshake(std::move(config)));
}

}  // namespace lib::tls
