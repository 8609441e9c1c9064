// KIP, the message layer inside the sudoku record layer: framing, the two hellos, the user hash, the
// base keys of the pre-shared and the session stage, the choice of the client's table and the process-wide
// replay protector.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "transport/sudoku/table.h"

namespace transport::sudoku {

inline constexpr uint8_t kKIPTypeClientHello = 1;
inline constexpr uint8_t kKIPTypeServerHello = 2;
inline constexpr uint8_t kKIPTypeOpenTCP = 16;
inline constexpr uint8_t kKIPTypeStartMux = 17;
inline constexpr uint8_t kKIPTypeStartUoT = 18;
inline constexpr uint8_t kKIPTypeKeepAlive = 20;
inline constexpr size_t kKIPHeaderSize = 6;
inline constexpr uint32_t kKIPFeatures = 0x17;
inline constexpr int64_t kMaxClockSkewSeconds = 60;

// The error that every KIP framing and hello fault wraps.
const common::Error& ErrKIP();

struct KIPMessage {
  uint8_t Type = 0;
  std::vector<uint8_t> Payload;
};

// The frame of one message; fails for a payload over 65,535 bytes.
common::Result<std::vector<uint8_t>> EncodeKIPMessage(uint8_t type, std::span<const uint8_t> payload);
// The message at the start of `bytes` and the bytes it took, or nothing when more bytes are needed.
// A bad magic fails once the 6 header bytes are there.
common::Result<std::optional<std::pair<KIPMessage, size_t>>> DecodeKIPMessage(std::span<const uint8_t> bytes);

struct KIPClientHello {
  int64_t Timestamp = 0;  // seconds since 1970
  std::array<uint8_t, 8> UserHash{};
  std::array<uint8_t, 16> Nonce{};
  std::array<uint8_t, 32> ClientPub{};
  uint32_t Features = kKIPFeatures;
  uint32_t TableHint = 0;
  bool HasTableHint = false;

  std::vector<uint8_t> EncodePayload() const;
};
common::Result<KIPClientHello> DecodeKIPClientHelloPayload(std::span<const uint8_t> payload);

struct KIPServerHello {
  std::array<uint8_t, 16> Nonce{};
  std::array<uint8_t, 32> ServerPub{};
  uint32_t SelectedFeats = 0;

  std::vector<uint8_t> EncodePayload() const;
};
common::Result<KIPServerHello> DecodeKIPServerHelloPayload(std::span<const uint8_t> payload);

// The table the server answers a client with, given the table its probe found.
common::Result<const Table*> ResolveClientHelloTable(const Table* selected,
                                                     std::span<const TablePtr> candidates,
                                                     const KIPClientHello& hello);

std::array<uint8_t, 8> kipUserHashFromKey(std::string_view key);
std::string UserHashText(const std::array<uint8_t, 8>& hash);

struct DirectionalBases {
  std::array<uint8_t, 32> c2s{};
  std::array<uint8_t, 32> s2c{};
};
DirectionalBases derivePSKDirectionalBases(std::string_view seed);
common::Result<DirectionalBases> deriveSessionDirectionalBases(std::string_view seed,
                                                               std::span<const uint8_t> shared_secret,
                                                               std::span<const uint8_t> client_nonce);

// True when the hello's clock is within 60 seconds of `now_seconds`, either way.
bool ClockSkewAcceptable(int64_t hello_seconds, int64_t now_seconds);

// Nonces seen per user. A nonce is remembered for the whole acceptance window of its hello's clock
// (twice the allowed skew), so a hello cannot be replayed while its timestamp is still accepted.
class ReplayProtector {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxEntries = 4096;
  static constexpr std::chrono::seconds kTTL{2 * kMaxClockSkewSeconds + 1};

  // The process's protector.
  static ReplayProtector& Global();

  // True when the nonce is fresh for that user.
  bool Allow(std::string_view user_hash, std::span<const uint8_t, 16> nonce, Clock::time_point now);

 private:
  struct NonceSet {
    std::mutex mu;
    std::unordered_map<std::string, Clock::time_point> m;
    Clock::time_point last_prune{};
    bool pruned = false;
  };
  std::shared_mutex users_mu_;
  std::unordered_map<std::string, std::shared_ptr<NonceSet>> users_;
};

}  // namespace transport::sudoku
