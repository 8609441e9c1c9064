/*
 * Tests how the server picks a client's table from the first bytes, and which settings the config
 * checks accept. Flight builds the bytes a client would send: a hello message is sealed into a
 * pre-shared record and then encoded with one table. The probe tests append those bytes and call
 * Pass in turn, as a handshake reading from a socket would. T() holds one shared set of tables, so
 * a result can be compared with the table that was used. The config test runs a list of edits,
 * each on a fresh valid config, and compares the exact error text.
 */
#include "transport/sudoku/probe.h"

#include <gtest/gtest.h>

#include "transport/sudoku/codec.h"
#include "transport/sudoku/kip.h"
#include "transport/sudoku/record.h"
#include "transport/sudoku/seed.h"

namespace transport::sudoku {
namespace {

// A fixed clock, passed in as the current time, keeps the timestamp checks independent of the real
// one.
constexpr int64_t kNow = 1'800'000'000;

ProtocolConfig Config(std::vector<TablePtr> tables) {
  ProtocolConfig c;
  c.Key = "probe test key";
  c.AEADMethod = "aes-128-gcm";
  c.Tables = std::move(tables);
  return c;
}

// A client's first flight: a ClientHello in a pre-shared record, encoded with `table`.
std::vector<uint8_t> Flight(const Table& table, const ProtocolConfig& c, int64_t timestamp) {
  // The sender starts at random counters, so two calls with the same arguments give different
  // bytes. SkewedClockFailsEveryCandidate relies on this when it asks for another flight.
  KIPClientHello h;
  h.Timestamp = timestamp;
  h.UserHash = kipUserHashFromKey(c.Key);
  h.Nonce[0] = 1;
  const auto keys = derivePSKDirectionalBases(ClientAEADSeed(c.Key));
  auto tx = *RecordSender::Create(c.AEADMethod, keys.c2s);
  std::vector<uint8_t> records, wire;
  // EXPECT is used because the ASSERT macros return without a value, which a function returning a
  // vector cannot do.
  EXPECT_TRUE(tx.Seal(*EncodeKIPMessage(kKIPTypeClientHello, h.EncodePayload()), records));
  Encoder(table, 10, 30).Encode(records, wire);
  return wire;
}

// All three tables come from the same key and differ only in mode or custom layout, so a wrong
// pick cannot be put down to a key mismatch.
struct Tables {
  TablePtr entropy = *NewTableWithCustom(ServerAEADSeed("probe test key"), "prefer_entropy", "");
  TablePtr custom = *NewTableWithCustom(ServerAEADSeed("probe test key"), "prefer_entropy", "xpxvvpvv");
  TablePtr ascii = *NewTableWithCustom(ServerAEADSeed("probe test key"), "prefer_ascii", "");
};
// Built once on first use; later calls return the same pointers, which the comparisons against
// T().entropy and the others need.
const Tables& T() {
  static const Tables t;
  return t;
}

TEST(SudokuProbe, SingleCandidateIsTakenUnseen) {
  auto cfg = Config({T().entropy});
  auto p = *TableProbe::Create(cfg.Candidates());
  // Three junk bytes could never hold a hello, so success here shows that a lone candidate is
  // returned without decoding anything.
  const std::vector<uint8_t> junk = {1, 2, 3};
  p.Append(junk);
  auto r = p.Pass(cfg, kNow);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(r->value(), T().entropy);
  EXPECT_EQ(p.Consumed(), junk);
}

TEST(SudokuProbe, FindsTheTableAsPiecesArrive) {
  for (const TablePtr& used : {T().custom, T().entropy, T().ascii}) {
    auto cfg = Config({T().entropy, T().custom, T().ascii});
    // A timestamp 60 seconds behind the clock must still be accepted; the skew test below shows 61
    // seconds ahead being refused.
    const auto wire = Flight(*used, cfg, kNow - 60);
    auto p = *TableProbe::Create(cfg.Candidates());
    std::optional<TablePtr> found;
    size_t fed = 0;
    // Pass runs before Append, so the first round probes no bytes at all and must ask for more
    // rather than fail. Pieces of 97 bytes make the hello arrive over several rounds.
    for (; fed < wire.size() && !found; fed += std::min<size_t>(97, wire.size() - fed)) {
      auto r = p.Pass(cfg, kNow);
      ASSERT_TRUE(r) << r.error().Text();
      found = *r;
      if (!found) p.Append(std::span(wire).subspan(fed, std::min<size_t>(97, wire.size() - fed)));
    }
    // When the loop ends because the flight ran out, the last piece has been appended but not
    // probed, so one more pass is due.
    if (!found) {
      auto r = p.Pass(cfg, kNow);
      ASSERT_TRUE(r && *r);
      found = *r;
    }
    EXPECT_EQ(*found, used) << used->layout.name;
    // How many bytes the probe needs varies, so the check takes the consumed length and compares
    // that much of the flight. Nothing may be lost or reordered, as a fallback gets these bytes
    // replayed.
    EXPECT_EQ(
        p.Consumed(),
        std::vector<uint8_t>(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(p.Consumed().size())));
  }
}

TEST(SudokuProbe, SkewedClockFailsEveryCandidate) {
  // Two candidates are needed here: a single one would be taken without looking at the timestamp.
  auto cfg = Config({T().entropy, T().custom});
  // Read with the other table, a flight decodes to garbage that now and then looks like the start of a
  // longer record, which leaves that candidate waiting: take a flight whose garbage fails outright.
  auto wire = Flight(*T().custom, cfg, kNow + 61);
  // Stops at the first flight that the wrong table rejects for a reason other than ErrProbeShort.
  // Otherwise Pass could keep that candidate and ask for more bytes instead of failing.
  for (int i = 0; i < 100; ++i) {
    auto other = probeHandshakeBytes(wire, cfg, *T().entropy, kNow);
    if (!other && !other.error().Is(ErrProbeShort())) break;
    wire = Flight(*T().custom, cfg, kNow + 61);
  }
  auto p = *TableProbe::Create(cfg.Candidates());
  p.Append(wire);
  auto r = p.Pass(cfg, kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "handshake table selection failed");
  // The bytes stay available after a failed probe, for the replay to a fallback.
  EXPECT_EQ(p.Consumed(), wire);
  // Pass reports only that the selection failed; probing the right table directly shows the cause,
  // since that table decodes the hello and gets as far as the timestamp.
  EXPECT_EQ(probeHandshakeBytes(wire, cfg, *T().custom, kNow).error().Text(), "time skew/replay");
}

TEST(SudokuProbe, PaddingAloneStopsAtTheLimit) {
  auto cfg = Config({T().entropy, T().custom});
  auto p = *TableProbe::Create(cfg.Candidates());
  // 0x90 is padding for both layouts: it decodes to nothing.
  const std::vector<uint8_t> chunk(kProbeReadSize, 0x90);
  // With 4096 bytes a read, 16 reads reach 65536 and the 17th pass fails. The bound of 100 only
  // keeps a broken limit from looping forever.
  size_t reads = 0;
  for (;;) {
    auto r = p.Pass(cfg, kNow);
    if (!r) {
      EXPECT_EQ(r.error().Text(), "handshake probe exceeded 65536 bytes");
      break;
    }
    ASSERT_FALSE(*r);
    p.Append(chunk);
    ASSERT_LT(++reads, 100u);
  }
  EXPECT_EQ(p.Consumed().size(), 65536u);
}

TEST(SudokuProbe, CandidateLists) {
  // 256 candidates are one too many and 255 still pass. Repeats of the same table count towards
  // the limit.
  std::vector<TablePtr> many(256, T().entropy);
  auto too_many = TableProbe::Create(many);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().Text(), "too many table candidates: 256");
  many.resize(255);
  EXPECT_TRUE(TableProbe::Create(many));
  EXPECT_EQ(TableProbe::Create({}).error().Text(), "no table candidates");
  // Null entries do not count as candidates, so a list of two nulls is reported like an empty one.
  std::vector<TablePtr> nulls(2);
  EXPECT_EQ(TableProbe::Create(nulls).error().Text(), "no table candidates");
}

TEST(SudokuProbe, OtherMessagesAndKeys) {
  auto cfg = Config({T().entropy});
  const auto keys = derivePSKDirectionalBases(ClientAEADSeed(cfg.Key));
  auto tx = *RecordSender::Create(cfg.AEADMethod, keys.c2s);
  std::vector<uint8_t> records, wire;
  // The record is sealed correctly with the right key and table, so the failure comes from the
  // message type alone.
  ASSERT_TRUE(tx.Seal(*EncodeKIPMessage(kKIPTypeStartMux, {}), records));
  Encoder(*T().entropy, 0, 0).Encode(records, wire);
  EXPECT_EQ(probeHandshakeBytes(wire, cfg, *T().entropy, kNow).error().Text(),
            "unexpected handshake message: 17");
  auto other = cfg;
  // Only the key changes. The table still decodes the flight, and the error therefore comes from
  // opening the record.
  other.Key = "another key";
  const auto flight = Flight(*T().entropy, cfg, kNow);
  auto r = probeHandshakeBytes(flight, other, *T().entropy, kNow);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("decryption failed")) << r.error().Text();
}

TEST(SudokuConfig, Validate) {
  auto base = [] {
    ProtocolConfig c;
    c.Key = "k";
    c.AEADMethod = "chacha20-poly1305";
    c.Table = T().entropy;
    return c;
  };
  // The edits capture nothing, which lets the lambdas convert to plain function pointers.
  struct Case {
    void (*edit)(ProtocolConfig&);
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {[](ProtocolConfig&) {}, nullptr},
      {[](ProtocolConfig& c) { c.Table = nullptr; }, "table cannot be nil (or provide tables)"},
      {[](ProtocolConfig& c) {
         // The base config still has Table set; a null inside Tables is refused all the same, and
         // the message gives its index.
         c.Tables = {T().entropy, nullptr};
       },
       "tables[1] cannot be nil"},
      {[](ProtocolConfig& c) { c.Key.clear(); }, "key cannot be empty"},
      {[](ProtocolConfig& c) { c.AEADMethod = "AES-128-GCM"; },
       "invalid aead-method: AES-128-GCM, must be one of: aes-128-gcm, chacha20-poly1305, none"},
      {[](ProtocolConfig& c) { c.PaddingMin = -1; }, "padding-min must be between 0 and 100, got -1"},
      {[](ProtocolConfig& c) { c.PaddingMax = 101; }, "padding-max must be between 0 and 100, got 101"},
      {[](ProtocolConfig& c) { c.PaddingMin = 0, c.PaddingMax = 100; }, nullptr},
      {[](ProtocolConfig& c) { c.PaddingMin = 20, c.PaddingMax = 10; },
       "padding-max (10) must be >= padding-min (20)"},
      {[](ProtocolConfig& c) { c.AEADMethod = "none"; }, "bandwidth optimized downlink requires AEAD"},
      {[](ProtocolConfig& c) { c.AEADMethod = "none", c.EnablePureDownlink = true; }, nullptr},
      {[](ProtocolConfig& c) { c.HandshakeTimeoutSeconds = -1; }, "handshake-timeout must be >= 0, got -1"},
      {[](ProtocolConfig& c) { c.HTTPMaskMode = "  WS "; }, nullptr},
      {[](ProtocolConfig& c) { c.HTTPMaskMode = "grpc"; },
       "invalid http-mask-mode: grpc, must be one of: legacy, stream, poll, auto, ws"},
      {[](ProtocolConfig& c) { c.HTTPMaskPathRoot = "/abc/"; }, nullptr},
      {[](ProtocolConfig& c) { c.HTTPMaskPathRoot = "a/b"; },
       "invalid http-mask-path-root: must be a single path segment"},
      {[](ProtocolConfig& c) { c.HTTPMaskPathRoot = "//"; },
       "invalid http-mask-path-root: must be a single path segment"},
      {[](ProtocolConfig& c) { c.HTTPMaskPathRoot = "a.b"; },
       "invalid http-mask-path-root: contains invalid character '.'"},
      {[](ProtocolConfig& c) { c.HTTPMaskMultiplex = "sometimes"; },
       "invalid http-mask-multiplex: sometimes, must be one of: off, auto, on"},
  };
  for (const Case& c : cases) {
    ProtocolConfig cfg = base();
    c.edit(cfg);
    auto r = cfg.Validate();
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
  // The base config passes the shared checks but has neither address, so the client checks report
  // the server first and the target once the server is set.
  ProtocolConfig client = base();
  EXPECT_EQ(client.ValidateClient().error().Text(), "server address cannot be empty");
  client.ServerAddress = "s:1";
  EXPECT_EQ(client.ValidateClient().error().Text(), "target address cannot be empty");
  EXPECT_EQ(
      NormalizeTableType("bogus").error().Text(),
      "table-type must be prefer_ascii, prefer_entropy, up_ascii_down_entropy, or up_entropy_down_ascii");
  EXPECT_EQ(*NormalizeTableType("ASCII"), "prefer_ascii");
  EXPECT_TRUE(isLegacyHTTPMaskMode(" Legacy "));
  EXPECT_TRUE(isLegacyHTTPMaskMode(""));
  EXPECT_FALSE(isLegacyHTTPMaskMode("ws"));
}

}  // namespace
}  // namespace transport::sudoku
