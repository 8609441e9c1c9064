// The long-lived VLESS encryption state of one outbound (ClientInstance, from its `encryption` text)
// or one listener (ServerInstance, from its `decryption` text), shared by all their connections:
// the server keys of every hop, the xor mode, the 0-RTT settings, the handshake padding rules, and the
// ticket state (the client's stored ticket; the server's live sessions and their purge).
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "lib/crypto/mlkem.h"
#include "lib/crypto/secret.h"
#include "transport/vless/encryption/padding.h"

namespace transport::vless::encryption {

class CommonConn;
class ClientInstancePeer;
class ServerInstancePeer;

enum XorMode : uint32_t { kXorNative = 0, kXorPub = 1, kXorRandom = 2 };

using Hash32 = std::array<uint8_t, 32>;
using Ticket = std::array<uint8_t, 16>;
using PfsKey = lib::crypto::Secret<64>;

// The process-wide choice of a client's AEAD: AES-256-GCM when the processor has AES and carry-less
// multiplication instructions, else ChaCha20-Poly1305.
bool PreferAES();

struct ClientKey {
  bool mlkem = false;
  std::vector<uint8_t> public_bytes;  // 32 (X25519) or 1184 (ML-KEM-768 encapsulation key)
  Hash32 hash{};
};

class ClientInstance : public std::enable_shared_from_this<ClientInstance> {
 public:
  explicit ClientInstance(common::SteadyClock clock = {});

  common::Result<void> Init(const std::vector<std::vector<uint8_t>>& public_keys, uint32_t xor_mode,
                            uint32_t seconds, std::string_view padding);

  // Turns a freshly dialled carrier into an encrypted stream: a full handshake (one round trip), or,
  // with a live ticket, a 0-RTT stream whose hello goes out with the first write.
  common::net::Task<common::Result<std::shared_ptr<CommonConn>>> Handshake(common::net::ConnPtr conn);

  const std::vector<ClientKey>& Keys() const { return keys_; }
  size_t RelaysLength() const { return relays_length_; }
  uint32_t Mode() const { return xor_mode_; }
  uint32_t Seconds() const { return seconds_; }
  const std::vector<PaddingRule>& PaddingLens() const { return lens_; }
  const std::vector<PaddingRule>& PaddingGaps() const { return gaps_; }

  // A ticket stream whose first record showed the server no longer knows the ticket: the ticket is
  // given up, unless a newer full handshake replaced it meanwhile.
  void GiveUpTicket(std::span<const uint8_t> united_key);

 private:
  friend class ClientInstancePeer;
  struct StoredTicket {
    PfsKey pfs_key;
    Ticket ticket;
  };
  std::optional<StoredTicket> LiveTicket() const;
  std::chrono::steady_clock::time_point Now() const;
  common::net::Task<common::Result<std::shared_ptr<CommonConn>>> FullHandshake(common::net::ConnPtr conn);
  common::Result<std::shared_ptr<CommonConn>> TicketHandshake(common::net::ConnPtr conn,
                                                              const StoredTicket& t);

  common::SteadyClock clock_;
  std::vector<ClientKey> keys_;
  size_t relays_length_ = 0;
  uint32_t xor_mode_ = 0;
  uint32_t seconds_ = 0;
  std::vector<PaddingRule> lens_, gaps_;
  bool use_aes_;

  mutable std::shared_mutex mu_;
  std::chrono::steady_clock::time_point expire_{};
  PfsKey pfs_key_;
  Ticket ticket_{};
};

struct ServerKey {
  bool mlkem = false;
  lib::crypto::Secret<32> x25519;                           // the X25519 private key
  std::optional<lib::crypto::MlKem768DecapsulationKey> dk;  // the ML-KEM-768 key
  std::vector<uint8_t> public_bytes;
  Hash32 hash{};
};

// One ticket's 0-RTT session: its forward-secret key and the handshake secrets already used with it.
class ServerSession {
 public:
  explicit ServerSession(const PfsKey& key) : pfs_key(key) {}
  // False when `secret` was used before (a replay).
  bool AddUsedKey(const Hash32& secret);

  const PfsKey pfs_key;

 private:
  std::mutex mu_;
  std::set<Hash32> used_;
};

struct TicketHash {
  size_t operator()(const Ticket& t) const noexcept;
};

class ServerInstance : public std::enable_shared_from_this<ServerInstance> {
 public:
  // `executor` runs the ticket purge task when 0-RTT is on; it must outlive the instance.
  explicit ServerInstance(boost::asio::any_io_executor executor, common::SystemClock clock = {});
  ~ServerInstance();

  common::Result<void> Init(const std::vector<std::vector<uint8_t>>& private_keys, uint32_t xor_mode,
                            int64_t seconds_from, int64_t seconds_to, std::string_view padding);
  // Ends the purge task; connections already made keep working.
  common::Result<void> Close();

  // Reads the client's hello from `conn` and answers it. When `sink` is given, the bytes read before
  // the hello's length field is authenticated are appended to it, and it is emptied once it is.
  common::net::Task<common::Result<std::shared_ptr<CommonConn>>> Handshake(
      common::net::ConnPtr conn, std::vector<uint8_t>* sink = nullptr);

  const std::vector<ServerKey>& Keys() const { return keys_; }
  size_t RelaysLength() const { return relays_length_; }
  uint32_t Mode() const { return xor_mode_; }
  int64_t SecondsFrom() const { return seconds_from_; }
  int64_t SecondsTo() const { return seconds_to_; }
  const std::vector<PaddingRule>& PaddingLens() const { return lens_; }
  const std::vector<PaddingRule>& PaddingGaps() const { return gaps_; }
  bool ZeroRTT() const { return seconds_from_ > 0 || seconds_to_ > 0; }

  // Now in Unix seconds, by the instance's clock.
  int64_t UnixNow() const;

  // One round of the purge task at `unix_seconds`: drops the sessions of every ticket filed under a
  // minute up to the current one. Returns false once the instance is closed.
  bool PurgeOnce(int64_t unix_seconds);

  // A new ticket for a full handshake with `pfs_key`, filed as a live session when its lifetime is
  // above 0.
  Ticket IssueTicket(const PfsKey& pfs_key);
  std::shared_ptr<ServerSession> FindSession(const Ticket& ticket) const;

 private:
  friend class ServerInstancePeer;
  void StartPurge();

  boost::asio::any_io_executor executor_;
  common::SystemClock clock_;
  std::vector<ServerKey> keys_;
  size_t relays_length_ = 0;
  uint32_t xor_mode_ = 0;
  int64_t seconds_from_ = 0, seconds_to_ = 0;
  std::vector<PaddingRule> lens_, gaps_;

  mutable std::shared_mutex mu_;
  bool closed_ = false;
  std::map<int64_t, Ticket> lasts_;
  std::deque<Ticket> tickets_;
  std::unordered_map<Ticket, std::shared_ptr<ServerSession>, TicketHash> sessions_;
  struct PurgeTimer;
  std::shared_ptr<PurgeTimer> purge_;
};

// The instance of an `encryption` option text; null for "" and "none".
common::Result<std::shared_ptr<ClientInstance>> NewClient(std::string_view encryption,
                                                          common::SteadyClock clock = {});
// The instance of a `decryption` option text; null for "" and "none". `executor` runs the purge task.
common::Result<std::shared_ptr<ServerInstance>> NewServer(std::string_view decryption,
                                                          boost::asio::any_io_executor executor,
                                                          common::SystemClock clock = {});

}  // namespace transport::vless::encryption
