// The VMess server's side of the request header: its users (with the legacy alter ids), the AEAD
// auth id check against the clock with a bounded replay set, the legacy auth table, the instruction
// decoder and the response header. Pure byte work, no I/O; safe to share between loops.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "transport/vmess/vmess_header.h"

namespace transport::vmess {

// How far a request's time may be from the server's clock, and how long an auth id is remembered.
inline constexpr int64_t kTimeWindowSeconds = 120;
// The most auth ids remembered at once; beyond it the oldest are forgotten first.
inline constexpr size_t kMaxReplayEntries = size_t{1} << 18;

// Where the size of an instruction section stands, given a prefix of it.
struct InstructionSize {
  size_t need = 0;  // bytes needed: the whole section when `complete`, else the next prefix
  bool complete = false;
};
common::Result<InstructionSize> SizeOfInstruction(std::span<const uint8_t> prefix);

// The whole plaintext instruction section: version, checksum, security, command and address.
// Zero security (sent as none without chunk stream, or as its own value) comes back as kZero.
common::Result<Request> DecodeInstruction(std::span<const uint8_t> section);

// The response header, ready to send. `cfb` (legacy header only) receives the encryption stream that
// an aes-128-cfb body continues.
std::vector<uint8_t> SealResponseHeader(const Request& req, bool aead, std::unique_ptr<class Cfb>* cfb);

// The AEAD header's pieces after its auth id.
inline constexpr size_t kAeadLengthAndNonceSize = 18 + 8;
common::Result<size_t> OpenAeadRequestLength(const Key16& cmd_key, std::span<const uint8_t, 16> auth_id,
                                             std::span<const uint8_t> length_and_nonce);
common::Result<std::vector<uint8_t>> OpenAeadRequest(const Key16& cmd_key,
                                                     std::span<const uint8_t, 16> auth_id,
                                                     std::span<const uint8_t> nonce,
                                                     std::span<const uint8_t> sealed);
// The legacy instruction stream: AES-128-CFB under the command key and the time's IV.
std::unique_ptr<Cfb> LegacyRequestCfb(const Key16& cmd_key, uint64_t unix_seconds);

class Users {
 public:
  explicit Users(common::SystemClock now) : now_(std::move(now)) {}

  // Three parallel lists in configuration order; a UUID that does not parse fails and changes nothing.
  common::Result<void> Set(const std::vector<std::string>& names, const std::vector<std::string>& uuids,
                           const std::vector<int>& alter_ids);

  struct Match {
    size_t user = 0;
    bool aead = true;
    uint64_t unix_seconds = 0;  // the legacy header's time
  };
  // The user whose AEAD auth id (checked against the clock and remembered) or legacy auth this is.
  common::Result<Match> Identify(std::span<const uint8_t, 16> auth);
  // Remembers a legacy request's body IV; a second request with it is a replay.
  common::Result<void> CheckLegacyReplay(const Key16& body_iv);

  const std::string& Name(size_t user) const { return users_[user].name; }
  const Key16& CmdKeyOf(size_t user) const { return users_[user].cmd_key; }

 private:
  struct User {
    std::string name;
    ID id{};
    Key16 cmd_key{};
    Key16 auth_key{};            // of the AEAD auth id
    std::vector<ID> legacy_ids;  // the primary id and its alter ids; empty for AEAD-only users
  };
  struct KeyHash {
    size_t operator()(const Key16& k) const;
  };
  int64_t NowSeconds() const;
  // Remembers `key` until `expires`; false when it is already there.
  bool Remember(const Key16& key, int64_t expires);
  void RebuildLegacy(int64_t now);

  common::SystemClock now_;
  std::mutex mu_;
  std::vector<User> users_;
  std::unordered_set<Key16, KeyHash> seen_;
  std::deque<std::pair<int64_t, Key16>> seen_order_;
  struct LegacyEntry {
    size_t user;
    uint64_t unix_seconds;
  };
  std::unordered_map<Key16, LegacyEntry, KeyHash> legacy_;
  int64_t legacy_base_ = 0;
  bool legacy_built_ = false;
};

extern const common::Error ErrInvalidUser;  // "vmess: invalid user"
extern const common::Error ErrTimeWindow;   // "vmess: request time out of window"
extern const common::Error ErrReplayed;     // "vmess: replayed request"
extern const common::Error ErrBadRequest;   // "vmess: bad request header"

}  // namespace transport::vmess
