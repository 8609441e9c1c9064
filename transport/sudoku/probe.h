// The server's table probe: which of its candidate tables did the client encode its first flight with?
// Each candidate decodes the bytes so far through the codec and the pre-shared record layer until one
// yields a valid ClientHello. Pure over bytes; the handshake feeds it what it reads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "transport/sudoku/protocol_config.h"
#include "transport/sudoku/table.h"

namespace transport::sudoku {

inline constexpr size_t kProbeLimit = 65536;
inline constexpr size_t kProbeReadSize = 4096;

// The bytes end before a whole ClientHello.
const common::Error& ErrProbeShort();

// None when `bytes` begin with a valid ClientHello under `table`; ErrProbeShort when they may yet.
common::Result<void> probeHandshakeBytes(std::span<const uint8_t> bytes, const ProtocolConfig& config,
                                         const Table& table, int64_t now_seconds);

class TableProbe {
 public:
  static common::Result<TableProbe> Create(std::span<const TablePtr> candidates);

  void Append(std::span<const uint8_t> bytes) {
    consumed_.insert(consumed_.end(), bytes.begin(), bytes.end());
  }
  // One pass over the candidates still standing: the table found, or nothing when another read is due.
  common::Result<std::optional<TablePtr>> Pass(const ProtocolConfig& config, int64_t now_seconds);
  // Every byte appended so far, for the replay to a fallback.
  const std::vector<uint8_t>& Consumed() const { return consumed_; }

 private:
  std::vector<TablePtr> left_;
  std::vector<uint8_t> consumed_;
};

}  // namespace transport::sudoku
