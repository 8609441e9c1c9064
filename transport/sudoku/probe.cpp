/*
 * Finds which candidate table a client's first bytes were encoded with by trying to read a
 * complete client hello through each. Create sets up the candidates, and Pass tries them against
 * the bytes gathered in consumed_, giving a table, nothing yet, or an error. Candidates that fail
 * for a reason other than short input are dropped for good.
 */
#include "transport/sudoku/probe.h"

#include "transport/sudoku/codec.h"
#include "transport/sudoku/kip.h"
#include "transport/sudoku/record.h"
#include "transport/sudoku/seed.h"

namespace transport::sudoku {

const common::Error& ErrProbeShort() { return common::errors::ErrUnexpectedEOF; }

// Undoes the layers in order: table codec, encrypted records, KIP message, hello. Codec and
// receiver are built anew on each call, so bytes must start at the beginning of the handshake.
common::Result<void> probeHandshakeBytes(std::span<const uint8_t> bytes, const ProtocolConfig& config,
                                         const Table& table, int64_t now_seconds) {
  Decoder codec(table);
  std::vector<uint8_t> decoded;
  if (auto r = codec.Feed(bytes, decoded); !r) return r;
  const auto keys = derivePSKDirectionalBases(ServerAEADSeed(config.Key));
  auto records = RecordReceiver::Create(config.AEADMethod, keys.c2s);
  if (!records) return std::unexpected(records.error());
  std::vector<uint8_t> plain;
  if (auto r = records->Feed(decoded, plain); !r) return r;
  auto msg = DecodeKIPMessage(plain);
  if (!msg) return std::unexpected(msg.error());
  // No error but no whole message either: the table may still be right, so Pass keeps it.
  if (!*msg) return std::unexpected(ErrProbeShort());
  const KIPMessage& m = (*msg)->first;
  if (m.Type != kKIPTypeClientHello)
    return std::unexpected(common::Errorf("unexpected handshake message: {}", m.Type));
  auto hello = DecodeKIPClientHelloPayload(m.Payload);
  if (!hello) return std::unexpected(hello.error());
  if (!ClockSkewAcceptable(hello->Timestamp, now_seconds))
    return std::unexpected(common::Error("time skew/replay"));
  return {};
}

common::Result<TableProbe> TableProbe::Create(std::span<const TablePtr> candidates) {
  if (candidates.empty()) return std::unexpected(common::Error("no table candidates"));
  // Counted before null entries are skipped, so 256 entries are refused even if some are null.
  if (candidates.size() > 255) {
    return std::unexpected(common::Errorf("too many table candidates: {}", candidates.size()));
  }
  TableProbe p;
  for (const TablePtr& t : candidates) {
    if (t) p.left_.push_back(t);
  }
  if (p.left_.empty()) return std::unexpected(common::Error("no table candidates"));
  return p;
}

common::Result<std::optional<TablePtr>> TableProbe::Pass(const ProtocolConfig& config, int64_t now_seconds) {
  // A sole candidate is returned without decoding anything. If a pass narrows three tables to one
  // that is still short, it returns nullopt, and the next pass returns that table here.
  if (left_.size() == 1) return left_.front();
  std::vector<TablePtr> stay;
  for (const TablePtr& t : left_) {
    auto r = probeHandshakeBytes(consumed_, config, *t, now_seconds);
    if (r) return t;
    if (r.error().Is(ErrProbeShort())) stay.push_back(t);
  }
  left_ = std::move(stay);
  if (left_.empty()) return std::unexpected(common::Error("handshake table selection failed"));
  // Checked after the trials, so a hello that completes right at the limit is still matched.
  if (consumed_.size() >= kProbeLimit) {
    return std::unexpected(common::Errorf("handshake probe exceeded {} bytes", kProbeLimit));
  }
  return std::nullopt;
}

}  // namespace transport::sudoku
