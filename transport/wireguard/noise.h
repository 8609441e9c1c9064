// The Noise_IKpsk2 handshake of WireGuard (X25519, ChaCha20-Poly1305, BLAKE2s), the MACs of its
// messages and the cookie of its load defence. Pure computation over message bytes: the device owns
// indices, peers, clocks and sockets. Every comparison of secret-derived bytes is constant-time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "common/error.h"
#include "lib/crypto/aead.h"
#include "lib/crypto/secret.h"
#include "transport/wireguard/codec.h"

namespace transport::wireguard {

using Key = std::array<uint8_t, kKeySize>;
using SecretKey = lib::crypto::Secret<kKeySize>;
using Mac = std::array<uint8_t, kMacSize>;

// True when the two spans hold the same bytes; time depends on the length only.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);
bool IsZero(std::span<const uint8_t> a);

// The local static key pair and the keys derived from its public half.
struct Identity {
  SecretKey private_key;
  Key public_key{};
  Key mac1_key{};    // HASH("mac1----" || public): checks mac1 of messages sent to us
  Key cookie_key{};  // HASH("cookie--" || public): seals the cookies we send
};
common::Result<Identity> NewIdentity(std::span<const uint8_t, kKeySize> private_key);

// What the handshake knows of one peer.
struct PeerKeys {
  Key public_key{};
  SecretKey preshared;  // zero when none
  SecretKey static_dh;  // DH(local static, peer static), zero when the pair is unusable
  Key mac1_key{};       // HASH("mac1----" || peer public)
  Key cookie_key{};     // HASH("cookie--" || peer public)
};
PeerKeys NewPeerKeys(const Identity& local, const Key& peer_public, const SecretKey& preshared);

// One handshake in flight; wiped when it goes.
struct HandshakeState {
  enum class Stage { None, InitiationSent, InitiationReceived } stage = Stage::None;
  SecretKey chain_key;
  SecretKey hash;
  SecretKey ephemeral_private;
  Key remote_ephemeral{};
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
  void Clear();
};

// The transport keys a finished handshake yields.
struct SessionKeys {
  SecretKey send;
  SecretKey receive;
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
  bool initiator = false;
};

// Writes an initiation (type field `type_value`, MACs left zero) and moves `hs` to InitiationSent.
common::Result<void> CreateInitiation(const Identity& local, const PeerKeys& peer, HandshakeState& hs,
                                      uint32_t local_index, uint32_t type_value,
                                      std::span<const uint8_t, kTimestampSize> timestamp,
                                      std::span<uint8_t, kInitiationSize> msg);

struct ReceivedInitiation {
  Key peer_public{};
  std::array<uint8_t, kTimestampSize> timestamp{};
  HandshakeState state;  // stage InitiationReceived; local_index still unset
};
// Opens an initiation whose mac1 has been checked; `find` names the peer by its static key (null for
// an unknown key). Any failure is reported without detail: the device drops the message.
common::Result<ReceivedInitiation> ConsumeInitiation(const Identity& local,
                                                     const std::function<const PeerKeys*(const Key&)>& find,
                                                     std::span<const uint8_t, kInitiationSize> msg);

// Answers a received initiation: writes the response (MACs zero) and derives the session.
common::Result<SessionKeys> CreateResponse(const PeerKeys& peer, HandshakeState& hs, uint32_t local_index,
                                           uint32_t type_value, std::span<uint8_t, kResponseSize> msg);

// Opens the response to our initiation and derives the session.
common::Result<SessionKeys> ConsumeResponse(const Identity& local, const PeerKeys& peer, HandshakeState& hs,
                                            std::span<const uint8_t, kResponseSize> msg);

// mac1 and mac2 sit in the last 32 bytes of the two handshake messages.
void WriteMac1(std::span<uint8_t> msg, const Key& mac1_key);
void WriteMac2(std::span<uint8_t> msg, std::span<const uint8_t, kMacSize> cookie);
bool CheckMac1(std::span<const uint8_t> msg, const Key& mac1_key);
bool CheckMac2(std::span<const uint8_t> msg, std::span<const uint8_t, kMacSize> cookie);

// The cookie of a source address: MAC(secret, address bytes || port) under a 32-byte secret.
Mac MakeCookie(std::span<const uint8_t, kKeySize> secret, std::span<const uint8_t> address, uint16_t port);
// Writes a cookie reply for the message whose mac1 is `mac1`, sealed under our cookie key.
common::Result<void> SealCookieReply(const Key& cookie_key, uint32_t receiver, std::span<const uint8_t> mac1,
                                     const Mac& cookie, std::span<const uint8_t, 24> nonce,
                                     uint32_t type_value, std::span<uint8_t, kCookieReplySize> msg);
// Opens a cookie reply with the peer's cookie key and the mac1 we sent.
common::Result<Mac> OpenCookieReply(const Key& cookie_key, std::span<const uint8_t> sent_mac1,
                                    std::span<const uint8_t, kCookieReplySize> msg);

// The transport AEAD of one direction: ChaCha20-Poly1305 with the counter as nonce.
class TransportCipher {
 public:
  static common::Result<TransportCipher> New(const SecretKey& key);
  // Seals `plain` into `out` (plain.size() + 16 bytes; may alias plain).
  common::Result<void> Seal(uint64_t counter, std::span<const uint8_t> plain, std::span<uint8_t> out);
  common::Result<size_t> Open(uint64_t counter, std::span<const uint8_t> sealed, std::span<uint8_t> out);

 private:
  std::shared_ptr<lib::crypto::Aead> aead_;
};

}  // namespace transport::wireguard
