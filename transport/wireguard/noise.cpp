/*
 * Runs both sides of the handshake over a chain key and a transcript hash that each step folds new
 * data into. An initiator calls CreateInitiation, then ConsumeResponse on the same HandshakeState;
 * a responder calls ConsumeInitiation, then CreateResponse on the state it got back. Both sides
 * must mix the same bytes in the same order, since the handshake's AEAD tags are bound to the hash
 * so far and one difference makes the next Open fail. The last step splits the chain key into the
 * two keys of SessionKeys. The MAC and cookie functions work on message bytes and touch no
 * handshake state.
 */
#include "transport/wireguard/noise.h"

#include <cstring>
#include <string_view>

#include "lib/crypto/blake2s.h"
#include "lib/crypto/ecdh.h"
#include "lib/crypto/library_aead.h"

namespace transport::wireguard {

namespace crypto = lib::crypto;

namespace {

// Both ends hash these strings, so changing a single byte breaks the handshake with other
// WireGuard peers.
constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// One shared error for a rejected message, so the caller cannot tell which check failed. Errors
// from key generation are passed on instead.
const common::Error& HandshakeFailed() {
  static const common::Error e("wireguard: handshake message rejected");
  return e;
}

struct Initial {
  Key chain, hash;
};
// Computed once, on first use; C++ makes the initialisation of a local static thread-safe. The
// values hold no secret, so one copy serves both roles.
const Initial& InitialState() {
  static const Initial s = [] {
    Initial i;
    i.chain = crypto::Blake2s256(Bytes(kConstruction));
    i.hash = crypto::Blake2s256(i.chain, Bytes(kIdentifier));
    return i;
  }();
  return s;
}

Key LabelHash(std::string_view label, const Key& key) { return crypto::Blake2s256(Bytes(label), key); }

// h = HASH(h || data)
void MixHash(SecretKey& h, std::span<const uint8_t> data) {
  auto next = crypto::Blake2s256(h.Span(), data);
  std::memcpy(h.data(), next.data(), kKeySize);
  crypto::Wipe(next.data(), next.size());
}

// KDFn(key, input): t0 = HMAC(key, input), t_i = HMAC(t0, t_{i-1} || i).
void Kdf(std::span<const uint8_t> key, std::span<const uint8_t> input, uint8_t* t1, uint8_t* t2 = nullptr,
         uint8_t* t3 = nullptr) {
  // key and input are read only here, so the outputs may overlap them. t3 is written only when t2
  // is given as well.
  auto t0 = crypto::HmacBlake2s(key, input);
  uint8_t buf[kKeySize + 1];
  buf[0] = 1;
  auto a = crypto::HmacBlake2s(t0, std::span(buf, 1));
  std::memcpy(t1, a.data(), kKeySize);
  if (t2 != nullptr) {
    // Later rounds hash 33 bytes: the previous output in buf[0..31] and the round number in
    // buf[32], so t2 comes from t1 followed by 2.
    std::memcpy(buf, a.data(), kKeySize);
    buf[kKeySize] = 2;
    auto b = crypto::HmacBlake2s(t0, buf);
    std::memcpy(t2, b.data(), kKeySize);
    if (t3 != nullptr) {
      std::memcpy(buf, b.data(), kKeySize);
      buf[kKeySize] = 3;
      auto c = crypto::HmacBlake2s(t0, buf);
      std::memcpy(t3, c.data(), kKeySize);
      crypto::Wipe(c.data(), c.size());
    }
    crypto::Wipe(b.data(), b.size());
  }
  // t0 alone could regenerate the three outputs, so it is wiped along with the intermediate
  // blocks.
  crypto::Wipe(a.data(), a.size());
  crypto::Wipe(t0.data(), t0.size());
  crypto::Wipe(buf, sizeof(buf));
}

// c = KDF1(c, input)
void MixKey(SecretKey& c, std::span<const uint8_t> input) {
  SecretKey next;
  Kdf(c.Span(), input, next.data());
  c = next;
}

// (c, k) = KDF2(c, input)
void MixKey2(SecretKey& c, std::span<const uint8_t> input, SecretKey& k) {
  // The old chain key is replaced by the first output, from which it cannot be worked back. k gets
  // the second output and serves one Seal or Open.
  SecretKey next;
  Kdf(c.Span(), input, next.data(), k.data());
  c = next;
}

// The nonce can stay fixed because each handshake key seals a single field: a new k is derived
// before the next Seal. Using one k twice would repeat the ChaCha20 keystream.
constexpr std::array<uint8_t, 12> kZeroNonce{};

// out needs room for plain plus the 16-byte tag. A cipher that cannot be built and a failed seal
// both come back as false.
bool Seal(const SecretKey& key, std::span<const uint8_t> plain, std::span<const uint8_t> aad,
          std::span<uint8_t> out) {
  auto aead = crypto::NewChacha20Poly1305(key.Span());
  return aead && (*aead)->Seal(kZeroNonce, aad, plain, out).has_value();
}

// aad must be the hash as it stood when the sender sealed, so callers mix the ciphertext in only
// after opening it.
bool Open(const SecretKey& key, std::span<const uint8_t> sealed, std::span<const uint8_t> aad,
          std::span<uint8_t> out) {
  auto aead = crypto::NewChacha20Poly1305(key.Span());
  return aead && (*aead)->Open(kZeroNonce, aad, sealed, out).has_value();
}

// Leaves out untouched when X25519 fails, so callers have to stop on false rather than go on with
// an older secret.
bool Dh(std::span<const uint8_t> priv, std::span<const uint8_t> pub, SecretKey& out) {
  auto s = crypto::X25519(priv, pub);
  if (!s) return false;
  std::memcpy(out.data(), s->data(), kKeySize);
  return true;
}

// The initiator sends with the first output and the responder with the second, so one side's send
// key is the other's receive key. Both indices must be set in hs before the call.
SessionKeys DeriveSession(const SecretKey& chain, const HandshakeState& hs, bool initiator) {
  SessionKeys keys;
  SecretKey first, second;
  Kdf(chain.Span(), {}, first.data(), second.data());
  keys.send = initiator ? first : second;
  keys.receive = initiator ? second : first;
  keys.local_index = hs.local_index;
  keys.remote_index = hs.remote_index;
  keys.initiator = initiator;
  return keys;
}

}  // namespace

// The volatile accumulator keeps the loop from ending early: 0x41 against 0x43 leaves 0x02 in
// diff, and equal pairs after it cannot clear that bit.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  volatile uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = diff | (a[i] ^ b[i]);
  return diff == 0;
}

// Used on secrets whose zero value means unset, so it too reads each byte before deciding. An
// empty span counts as zero.
bool IsZero(std::span<const uint8_t> a) {
  volatile uint8_t acc = 0;
  for (uint8_t b : a) acc = acc | b;
  return acc == 0;
}

common::Result<Identity> NewIdentity(std::span<const uint8_t, kKeySize> private_key) {
  Identity id;
  id.private_key = SecretKey(private_key);
  // Clamping is X25519's own; the public key follows from the bytes as given.
  auto pub = crypto::X25519PublicKey(private_key);
  if (!pub) return common::Fail(pub.error());
  id.public_key = *pub;
  id.mac1_key = LabelHash(kLabelMac1, id.public_key);
  id.cookie_key = LabelHash(kLabelCookie, id.public_key);
  return id;
}

// static_dh depends on the local private key, so a changed Identity calls for new PeerKeys.
PeerKeys NewPeerKeys(const Identity& local, const Key& peer_public, const SecretKey& preshared) {
  PeerKeys p;
  p.public_key = peer_public;
  p.preshared = preshared;
  // A zero local key skips the exchange and a failed one resets the result; either way static_dh
  // is zero, and CreateInitiation and ConsumeInitiation refuse the peer.
  if (!IsZero(local.private_key.Span()) && !Dh(local.private_key.Span(), peer_public, p.static_dh)) {
    p.static_dh = SecretKey();
  }
  p.mac1_key = LabelHash(kLabelMac1, peer_public);
  p.cookie_key = LabelHash(kLabelCookie, peer_public);
  return p;
}

void HandshakeState::Clear() { *this = HandshakeState(); }

common::Result<void> CreateInitiation(const Identity& local, const PeerKeys& peer, HandshakeState& hs,
                                      uint32_t local_index, uint32_t type_value,
                                      std::span<const uint8_t, kTimestampSize> timestamp,
                                      std::span<uint8_t, kInitiationSize> msg) {
  // Tested before hs is cleared, so an unusable peer leaves a handshake already held in hs as it
  // was.
  if (IsZero(peer.static_dh.Span())) return common::Fail(HandshakeFailed());
  hs.Clear();
  const auto& init = InitialState();
  hs.chain_key = SecretKey(std::span<const uint8_t, kKeySize>(init.chain));
  hs.hash = SecretKey(std::span<const uint8_t, kKeySize>(init.hash));
  // Both sides start from the responder's static key: here it is the peer's, in ConsumeInitiation
  // our own.
  MixHash(hs.hash, peer.public_key);

  auto eph = crypto::X25519GeneratePrivateKey();
  if (!eph) return common::Fail(eph.error());
  hs.ephemeral_private = *eph;
  auto eph_pub = crypto::X25519PublicKey(hs.ephemeral_private.Span());
  if (!eph_pub) return common::Fail(eph_pub.error());

  std::memset(msg.data(), 0, msg.size());
  Store32(msg.data(), type_value);
  Store32(msg.data() + initiation::kSender, local_index);
  std::memcpy(msg.data() + initiation::kEphemeral, eph_pub->data(), kKeySize);
  // The ephemeral public key goes into the chain key as well as the hash, as Noise requires of
  // patterns with a preshared key.
  MixKey(hs.chain_key, *eph_pub);
  MixHash(hs.hash, *eph_pub);

  SecretKey dh, k;
  if (!Dh(hs.ephemeral_private.Span(), peer.public_key, dh)) return common::Fail(HandshakeFailed());
  // Our ephemeral key with the peer's static key: on the other side only the holder of the peer's
  // private key can derive k and read our static key.
  MixKey2(hs.chain_key, dh.Span(), k);
  auto enc_static = msg.subspan(initiation::kStatic, kKeySize + kTagSize);
  if (!Seal(k, local.public_key, hs.hash.Span(), enc_static)) return common::Fail(HandshakeFailed());
  // Mixes the ciphertext and its tag, and only after sealing, because the tag was computed over
  // the hash without them.
  MixHash(hs.hash, enc_static);

  // The static-static secret from NewPeerKeys authenticates the initiator: deriving it takes one
  // of the two static private keys.
  MixKey2(hs.chain_key, peer.static_dh.Span(), k);
  auto enc_ts = msg.subspan(initiation::kTimestamp, kTimestampSize + kTagSize);
  if (!Seal(k, timestamp, hs.hash.Span(), enc_ts)) return common::Fail(HandshakeFailed());
  MixHash(hs.hash, enc_ts);

  hs.local_index = local_index;
  // Set last, so that ConsumeResponse refuses a state whose initiation failed part way.
  hs.stage = HandshakeState::Stage::InitiationSent;
  return {};
}

common::Result<ReceivedInitiation> ConsumeInitiation(const Identity& local,
                                                     const std::function<const PeerKeys*(const Key&)>& find,
                                                     std::span<const uint8_t, kInitiationSize> msg) {
  ReceivedInitiation out;
  HandshakeState& hs = out.state;
  const auto& init = InitialState();
  hs.chain_key = SecretKey(std::span<const uint8_t, kKeySize>(init.chain));
  hs.hash = SecretKey(std::span<const uint8_t, kKeySize>(init.hash));
  MixHash(hs.hash, local.public_key);

  std::memcpy(hs.remote_ephemeral.data(), msg.data() + initiation::kEphemeral, kKeySize);
  MixKey(hs.chain_key, hs.remote_ephemeral);
  MixHash(hs.hash, hs.remote_ephemeral);

  SecretKey dh, k;
  if (!Dh(local.private_key.Span(), hs.remote_ephemeral, dh)) return common::Fail(HandshakeFailed());
  MixKey2(hs.chain_key, dh.Span(), k);
  auto enc_static = msg.subspan(initiation::kStatic, kKeySize + kTagSize);
  // Opening this field shows that the sender knew our public key, not who it is: peer_public stays
  // unproven until the timestamp opens below.
  if (!Open(k, enc_static, hs.hash.Span(), out.peer_public)) return common::Fail(HandshakeFailed());
  MixHash(hs.hash, enc_static);

  // The pointer from find must stay valid until the timestamp key has been derived from its
  // static_dh.
  const PeerKeys* peer = find(out.peer_public);
  if (peer == nullptr || IsZero(peer->static_dh.Span())) return common::Fail(HandshakeFailed());
  MixKey2(hs.chain_key, peer->static_dh.Span(), k);
  auto enc_ts = msg.subspan(initiation::kTimestamp, kTimestampSize + kTagSize);
  // A valid tag proves the static key named above. The timestamp is handed back and not compared
  // with earlier ones here.
  if (!Open(k, enc_ts, hs.hash.Span(), out.timestamp)) return common::Fail(HandshakeFailed());
  MixHash(hs.hash, enc_ts);

  hs.remote_index = Load32(msg.data() + initiation::kSender);
  hs.stage = HandshakeState::Stage::InitiationReceived;
  return out;
}

common::Result<SessionKeys> CreateResponse(const PeerKeys& peer, HandshakeState& hs, uint32_t local_index,
                                           uint32_t type_value, std::span<uint8_t, kResponseSize> msg) {
  // hs must come from ConsumeInitiation, since its chain key, hash, remote ephemeral and remote
  // index are carried on here.
  if (hs.stage != HandshakeState::Stage::InitiationReceived) return common::Fail(HandshakeFailed());
  auto eph = crypto::X25519GeneratePrivateKey();
  if (!eph) return common::Fail(eph.error());
  hs.ephemeral_private = *eph;
  auto eph_pub = crypto::X25519PublicKey(hs.ephemeral_private.Span());
  if (!eph_pub) return common::Fail(eph_pub.error());

  std::memset(msg.data(), 0, msg.size());
  Store32(msg.data(), type_value);
  Store32(msg.data() + response::kSender, local_index);
  Store32(msg.data() + response::kReceiver, hs.remote_index);
  std::memcpy(msg.data() + response::kEphemeral, eph_pub->data(), kKeySize);
  MixKey(hs.chain_key, *eph_pub);
  MixHash(hs.hash, *eph_pub);

  SecretKey dh;
  // Ephemeral with ephemeral, then our ephemeral with the peer's static key. ConsumeResponse
  // reaches the same two values from the opposite halves, so the order cannot change on one side
  // alone.
  if (!Dh(hs.ephemeral_private.Span(), hs.remote_ephemeral, dh)) return common::Fail(HandshakeFailed());
  MixKey(hs.chain_key, dh.Span());
  if (!Dh(hs.ephemeral_private.Span(), peer.public_key, dh)) return common::Fail(HandshakeFailed());
  MixKey(hs.chain_key, dh.Span());

  SecretKey next, tau, k;
  // The three outputs are the next chain key, tau for the hash and the key of the empty field.
  // Mixing tau before sealing binds the tag to the preshared key through the hash too.
  Kdf(hs.chain_key.Span(), peer.preshared.Span(), next.data(), tau.data(), k.data());
  hs.chain_key = next;
  MixHash(hs.hash, tau.Span());
  auto empty = msg.subspan(response::kEmpty, kTagSize);
  // With no plaintext the output is just the 16-byte tag, which confirms that both sides hold the
  // same keys and hash.
  if (!Seal(k, {}, hs.hash.Span(), empty)) return common::Fail(HandshakeFailed());
  MixHash(hs.hash, empty);

  hs.local_index = local_index;
  SessionKeys keys = DeriveSession(hs.chain_key, hs, false);
  // A finished state is single-use. Clearing it drops the ephemeral private key, on which the
  // forward secrecy of the session rests.
  hs.Clear();
  return keys;
}

common::Result<SessionKeys> ConsumeResponse(const Identity& local, const PeerKeys& peer, HandshakeState& hs,
                                            std::span<const uint8_t, kResponseSize> msg) {
  if (hs.stage != HandshakeState::Stage::InitiationSent) return common::Fail(HandshakeFailed());
  // Work on a copy: a forged response must not spoil the handshake in flight.
  HandshakeState t = hs;
  Key remote_eph;
  std::memcpy(remote_eph.data(), msg.data() + response::kEphemeral, kKeySize);
  MixKey(t.chain_key, remote_eph);
  MixHash(t.hash, remote_eph);
  SecretKey dh;
  if (!Dh(t.ephemeral_private.Span(), remote_eph, dh)) return common::Fail(HandshakeFailed());
  MixKey(t.chain_key, dh.Span());
  if (!Dh(local.private_key.Span(), remote_eph, dh)) return common::Fail(HandshakeFailed());
  MixKey(t.chain_key, dh.Span());

  SecretKey next, tau, k;
  Kdf(t.chain_key.Span(), peer.preshared.Span(), next.data(), tau.data(), k.data());
  t.chain_key = next;
  MixHash(t.hash, tau.Span());
  auto empty = msg.subspan(response::kEmpty, kTagSize);
  uint8_t nothing[1];
  if (!Open(k, empty, t.hash.Span(), std::span(nothing, 0))) return common::Fail(HandshakeFailed());
  t.remote_index = Load32(msg.data() + response::kSender);
  SessionKeys keys = DeriveSession(t.chain_key, t, true);
  // Reached only once the tag has opened; on the earlier returns hs is unchanged and can still
  // take the genuine response.
  hs.Clear();
  return keys;
}

// mac1 covers the bytes before itself. In WireGuard's 148-byte initiation at is 148 - 32 = 116, so
// bytes 0 to 115 are covered and 116 to 131 written. msg must have at least 32 bytes, or the
// subtraction wraps.
void WriteMac1(std::span<uint8_t> msg, const Key& mac1_key) {
  const size_t at = msg.size() - 2 * kMacSize;
  auto mac = crypto::Blake2sMac128(mac1_key, msg.first(at));
  std::memcpy(msg.data() + at, mac.data(), kMacSize);
}

// mac2 covers mac1 too, so WriteMac1 has to run first: in the same 148-byte message bytes 0 to 131
// are covered and 132 to 147 written.
void WriteMac2(std::span<uint8_t> msg, std::span<const uint8_t, kMacSize> cookie) {
  const size_t at = msg.size() - kMacSize;
  auto mac = crypto::Blake2sMac128(cookie, msg.first(at));
  std::memcpy(msg.data() + at, mac.data(), kMacSize);
}

bool CheckMac1(std::span<const uint8_t> msg, const Key& mac1_key) {
  const size_t at = msg.size() - 2 * kMacSize;
  auto mac = crypto::Blake2sMac128(mac1_key, msg.first(at));
  return ConstantTimeEqual(mac, msg.subspan(at, kMacSize));
}

bool CheckMac2(std::span<const uint8_t> msg, std::span<const uint8_t, kMacSize> cookie) {
  const size_t at = msg.size() - kMacSize;
  auto mac = crypto::Blake2sMac128(cookie, msg.first(at));
  return ConstantTimeEqual(mac, msg.subspan(at, kMacSize));
}

Mac MakeCookie(std::span<const uint8_t, kKeySize> secret, std::span<const uint8_t> address, uint16_t port) {
  // Room for a 16-byte address and the port, which follows the address directly, high byte first:
  // a 4-byte address with port 51820 gives 6 bytes ending in 0xCA 0x6C.
  uint8_t in[18];
  std::memcpy(in, address.data(), std::min<size_t>(address.size(), 16));
  const size_t n = std::min<size_t>(address.size(), 16);
  in[n] = uint8_t(port >> 8);
  in[n + 1] = uint8_t(port);
  return crypto::Blake2sMac128(secret, std::span(in, n + 2));
}

// The nonce comes from the caller and must not repeat under one cookie_key. Passing mac1 as
// associated data ties the reply to the message that caused it.
common::Result<void> SealCookieReply(const Key& cookie_key, uint32_t receiver, std::span<const uint8_t> mac1,
                                     const Mac& cookie, std::span<const uint8_t, 24> nonce,
                                     uint32_t type_value, std::span<uint8_t, kCookieReplySize> msg) {
  std::memset(msg.data(), 0, msg.size());
  Store32(msg.data(), type_value);
  // cookie:: still names the namespace although a parameter is called cookie, because lookup
  // before :: ignores variables.
  Store32(msg.data() + cookie::kReceiver, receiver);
  std::memcpy(msg.data() + cookie::kNonce, nonce.data(), nonce.size());
  auto aead = crypto::NewXChacha20Poly1305(cookie_key);
  if (!aead) return common::Fail(aead.error());
  return (*aead)->Seal(nonce, mac1, cookie, msg.subspan(cookie::kCookie, kMacSize + kTagSize));
}

common::Result<Mac> OpenCookieReply(const Key& cookie_key, std::span<const uint8_t> sent_mac1,
                                    std::span<const uint8_t, kCookieReplySize> msg) {
  auto aead = crypto::NewXChacha20Poly1305(cookie_key);
  if (!aead) return common::Fail(aead.error());
  Mac cookie;
  // Fails unless sent_mac1 equals the mac1 the reply was sealed with, so a reply to another
  // message is refused.
  auto r = (*aead)->Open(msg.subspan(cookie::kNonce, 24), sent_mac1, msg.subspan(cookie::kCookie), cookie);
  if (!r) return common::Fail(HandshakeFailed());
  return cookie;
}

// Use this to get a working cipher: a default-constructed one holds a null aead_, which Seal and
// Open dereference. Copies share one cipher object.
common::Result<TransportCipher> TransportCipher::New(const SecretKey& key) {
  auto aead = crypto::NewChacha20Poly1305(key.Span());
  if (!aead) return common::Fail(aead.error());
  TransportCipher c;
  c.aead_ = std::shared_ptr<crypto::Aead>(std::move(*aead));
  return c;
}

namespace {
// The first 4 bytes stay zero and the counter fills the other 8, so distinct counters give
// distinct nonces.
std::array<uint8_t, 12> CounterNonce(uint64_t counter) {
  std::array<uint8_t, 12> n{};
  Store64(n.data() + 4, counter);
  return n;
}
}  // namespace

// The caller must not use a counter twice under one key, as that would repeat the keystream; no
// count is kept here.
common::Result<void> TransportCipher::Seal(uint64_t counter, std::span<const uint8_t> plain,
                                           std::span<uint8_t> out) {
  return aead_->Seal(CounterNonce(counter), {}, plain, out);
}

// Checks the tag but not whether the counter was seen before; that is for ReplayWindow::Accept,
// after this call succeeds.
common::Result<size_t> TransportCipher::Open(uint64_t counter, std::span<const uint8_t> sealed,
                                             std::span<uint8_t> out) {
  return aead_->Open(CounterNonce(counter), {}, sealed, out);
}

}  // namespace transport::wireguard
