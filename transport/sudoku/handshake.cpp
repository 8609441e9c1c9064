/*
 * Turns a raw stream into an encrypted session, from the client's or the server's side. The client
 * may write a fake HTTP request head, then sends a hello under keys made from the configured key,
 * checks the answer and switches to keys made from an X25519 exchange. The server skips such a
 * head, probes the bytes until one of its tables fits, hands the probed bytes to the session and
 * answers the hello. Both sides change keys right after the server hello, so the order of the
 * messages and the `Rekey` calls must stay matched.
 */
#include "transport/sudoku/handshake.h"

#include <openssl/crypto.h>

#include "lib/crypto/ecdh.h"
#include "lib/crypto/system_random.h"
#include "transport/sudoku/early.h"
#include "transport/sudoku/httpmask.h"
#include "transport/sudoku/kip.h"
#include "transport/sudoku/kip_stream.h"
#include "transport/sudoku/probe.h"
#include "transport/sudoku/seed.h"

namespace transport::sudoku {
namespace {

using common::net::Task;

// Wall time, as the client's timestamp is compared with the clock of another machine.
int64_t WallSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

common::Error Wrapf(std::string_view what, const common::Error& cause) {
  return common::Error::Wrap(fmt::format("{}: {}", what, cause.Text()), cause);
}

const Table& Downlink(const Table& t) { return t.Opposite(); }

// The two sides mirror each other: the client writes with `table` and reads with its opposite, the
// server the reverse. The packed flag therefore falls on the server's writes and the client's
// reads, and both configs need the same `EnablePureDownlink`. The options hold addresses of the
// tables, not copies.
SessionConn::Options OptionsFor(const ProtocolConfig& c, const Table& table, bool server) {
  SessionConn::Options o;
  o.padding_min = c.PaddingMin;
  o.padding_max = c.PaddingMax;
  o.method = c.AEADMethod;
  if (server) {
    o.read_table = &table;
    o.write_table = &Downlink(table);
    o.packed_write = !c.EnablePureDownlink;
  } else {
    o.write_table = &table;
    o.read_table = &Downlink(table);
    o.packed_read = !c.EnablePureDownlink;
  }
  return o;
}

common::Error SuspiciousError(const common::Error& e, std::vector<uint8_t> recorded) {
  return common::Error::AddDetail(e, Suspicious{std::move(recorded)});
}

// Callers pass the mask head first and the later bytes second, which restores the order of
// arrival.
std::vector<uint8_t> Concat(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  std::vector<uint8_t> out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The legacy mask's request head, when the stream starts like one: it is skipped, and what was read past
// it goes to `rest`. `head` gets the head's bytes. A stream that does not start like a request keeps
// every byte read in `rest`.
Task<common::Result<void>> ConsumeLegacyMask(common::net::Conn& raw, std::vector<uint8_t>& head,
                                             std::vector<uint8_t>& rest) {
  std::vector<uint8_t> chunk(httpmask::kMaxLineBytes);
  // Four bytes are needed to recognise a method, and a read may bring fewer. If the stream ends
  // after "GE", the error leaves those two bytes in `rest` for the caller.
  while (rest.size() < 4) {
    auto n = co_await raw.Read(chunk);
    if (!n) co_return std::unexpected(Wrapf("invalid http header", n.error()));
    rest.insert(rest.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  if (!httpmask::LooksLikeHTTPRequestStart(std::span(rest).first(4))) co_return common::Result<void>{};
  for (;;) {
    // The scan starts from the first byte on each pass, so lines split between reads need no saved
    // state. A length of 0 without an error means the head is not complete yet.
    auto scan = httpmask::ScanHeader(rest);
    if (scan.error) co_return std::unexpected(Wrapf("invalid http header", *scan.error));
    if (scan.length > 0) {
      // If 100 bytes were read and the head takes 60, `head` gets 60 and `rest` keeps 40. Until
      // this point `head` is empty, so on an error `rest` alone holds everything.
      head.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(scan.length));
      rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(scan.length));
      co_return common::Result<void>{};
    }
    auto n = co_await raw.Read(chunk);
    if (!n) co_return std::unexpected(Wrapf("invalid http header", n.error()));
    rest.insert(rest.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

}  // namespace

Task<common::Result<std::shared_ptr<SessionConn>>> ClientHandshake(common::net::ConnPtr raw,
                                                                   const ProtocolConfig& config) {
  if (auto v = config.Validate(); !v) co_return std::unexpected(Wrapf("invalid config", v.error()));
  // The head goes out in plain text ahead of the session, which is how the server can skip it
  // before any decoding.
  if (!config.DisableHTTPMask && isLegacyHTTPMaskMode(config.HTTPMaskMode)) {
    const std::string head = httpmask::RandomRequestHeader(config.ServerAddress, config.HTTPMaskPathRoot);
    const std::span<const uint8_t> head_bytes(reinterpret_cast<const uint8_t*>(head.data()), head.size());
    auto w = co_await raw->Write(head_bytes);
    if (!w) co_return std::unexpected(Wrapf("write http mask failed", w.error()));
  }
  const auto candidates = config.Candidates();
  TablePtr table = candidates.front();
  bool send_hint = false;
  // A single table needs no hint. With several, a random byte picks one: 7 with three candidates
  // gives index 1, and the hello then names the choice.
  if (candidates.size() > 1) {
    uint8_t r = 0;
    if (!lib::crypto::SystemRandom({&r, 1}))
      co_return std::unexpected(common::Error("random table pick failed"));
    table = candidates[r % candidates.size()];
    send_hint = true;
  }
  const std::string seed = ClientAEADSeed(config.Key);
  const auto psk = derivePSKDirectionalBases(seed);
  // The first key is for writing and the second for reading, so the client passes c2s first and
  // the server s2c first.
  auto conn = SessionConn::Create(raw, OptionsFor(config, *table, false), psk.c2s, psk.s2c);
  if (!conn) co_return std::unexpected(Wrapf("setup crypto failed", conn.error()));
  auto fail = [&raw](common::Error e) -> common::Result<std::shared_ptr<SessionConn>> {
    (void)raw->Close();
    return std::unexpected(std::move(e));
  };

  // A fresh key pair for each handshake gives each session its own shared secret, even under the
  // same configured key.
  auto priv = lib::crypto::X25519GeneratePrivateKey();
  if (!priv) co_return fail(Wrapf("ecdh generate failed", priv.error()));
  auto pub = lib::crypto::X25519PublicKey(*priv);
  if (!pub) co_return fail(Wrapf("ecdh generate failed", pub.error()));
  KIPClientHello hello;
  if (!lib::crypto::SystemRandom(hello.Nonce)) co_return fail(common::Error("nonce generate failed"));
  hello.Timestamp = WallSeconds();
  hello.UserHash = kipUserHashFromKey(config.Key);
  hello.ClientPub = *pub;
  hello.TableHint = table->Hint();
  hello.HasTableHint = send_hint;
  const auto payload = hello.EncodePayload();
  auto w = co_await WriteKIPMessage(**conn, kKIPTypeClientHello, payload);
  if (!w) co_return fail(Wrapf("write client hello failed", w.error()));
  auto m = co_await ReadKIPMessage(**conn);
  if (!m) co_return fail(Wrapf("read server hello failed", m.error()));
  if (m->Type != kKIPTypeServerHello)
    co_return fail(common::Errorf("unexpected handshake message: {}", m->Type));
  auto sh = DecodeKIPServerHelloPayload(m->Payload);
  if (!sh) co_return fail(Wrapf("decode server hello failed", sh.error()));
  // The server echoes the nonce, which ties its answer to this hello. An answer recorded from
  // another session would carry a different nonce.
  if (CRYPTO_memcmp(sh->Nonce.data(), hello.Nonce.data(), hello.Nonce.size()) != 0) {
    co_return fail(common::Error("handshake nonce mismatch"));
  }
  auto shared = lib::crypto::X25519(*priv, sh->ServerPub);
  if (!shared) co_return fail(Wrapf("ecdh failed", shared.error()));
  auto keys = deriveSessionDirectionalBases(seed, *shared, hello.Nonce);
  if (!keys) co_return fail(Wrapf("derive session keys failed", keys.error()));
  // From here on both directions use the session keys. It has to wait until the server hello is
  // read, as that message still comes under the pre-shared keys.
  if (auto r = (*conn)->Rekey(keys->c2s, keys->s2c); !r) co_return fail(Wrapf("rekey failed", r.error()));
  co_return std::move(*conn);
}

Task<common::Result<ServerHandshakeResult>> ServerHandshake(common::net::ConnPtr raw,
                                                            const ProtocolConfig& config, int64_t (*now)()) {
  if (!raw) co_return std::unexpected(common::Error("nil conn"));
  if (auto v = config.Validate(); !v) co_return std::unexpected(Wrapf("invalid config", v.error()));
  if (now == nullptr) now = &WallSeconds;
  // Such a stream has its user already, so it is returned before a deadline is set or a byte is
  // read here.
  if (auto user = EarlyHandshakeUserHash(*raw)) {
    ServerHandshakeResult early;
    early.conn = raw;
    early.meta.UserHash = *user;
    co_return early;
  }
  // Zero or a negative setting means 5 seconds.
  const int timeout = config.HandshakeTimeoutSeconds > 0 ? config.HandshakeTimeoutSeconds : 5;
  (void)raw->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(timeout));
  // Clears the read deadline on every way out, success or failure. Otherwise it would later cut
  // off the session, or the fallback that takes over the raw stream.
  struct ClearDeadline {
    common::net::Conn* c;
    ~ClearDeadline() { (void)c->SetReadDeadline({}); }
  } clear{raw.get()};

  // Bytes of a legacy mask head, replayed in front of everything else on a failure.
  std::vector<uint8_t> head, rest;
  if (!config.DisableHTTPMask && isLegacyHTTPMaskMode(config.HTTPMaskMode)) {
    auto consumed = co_await ConsumeLegacyMask(*raw, head, rest);
    if (!consumed) co_return std::unexpected(SuspiciousError(consumed.error(), Concat(head, rest)));
  }

  const auto candidates = config.Candidates();
  auto probe = TableProbe::Create(candidates);
  if (!probe) co_return std::unexpected(SuspiciousError(probe.error(), Concat(head, rest)));
  // What was read past the head, or all of it when there was none, may already decide the table,
  // so the loop asks the probe before it reads more.
  if (!rest.empty()) probe->Append(rest);
  TablePtr table;
  std::vector<uint8_t> chunk(kProbeReadSize);
  for (;;) {
    // `Pass` has three outcomes: an error ends the handshake, an empty value asks for more bytes,
    // and a table ends the loop.
    auto pass = probe->Pass(config, now());
    if (!pass) co_return std::unexpected(SuspiciousError(pass.error(), Concat(head, probe->Consumed())));
    if (*pass) {
      table = **pass;
      break;
    }
    auto n = co_await raw->Read(chunk);
    if (!n) {
      co_return std::unexpected(
          SuspiciousError(Wrapf("handshake probe read failed", n.error()), Concat(head, probe->Consumed())));
    }
    probe->Append(std::span(chunk).first(*n));
  }

  const std::string seed = ServerAEADSeed(config.Key);
  const auto psk = derivePSKDirectionalBases(seed);
  auto created = SessionConn::Create(raw, OptionsFor(config, *table, true), psk.s2c, psk.c2s);
  if (!created) co_return std::unexpected(Wrapf("setup crypto failed", created.error()));
  std::shared_ptr<SessionConn> conn = std::move(*created);
  conn->SetRecording(true);
  // The probe has taken these bytes off `raw`, so the session must get them back to decode the
  // hello from its start.
  conn->SetPendingRaw(probe->Consumed());
  // Uses `conn` by reference, so it must not be called after `conn` is moved into the result.
  auto suspicious = [&conn, &head](common::Error e) -> common::Result<ServerHandshakeResult> {
    return std::unexpected(SuspiciousError(e, Concat(head, conn->Recorded())));
  };

  auto m = co_await ReadKIPMessage(*conn);
  if (!m) co_return suspicious(Wrapf("handshake read failed", m.error()));
  if (m->Type != kKIPTypeClientHello)
    co_return suspicious(common::Errorf("unexpected handshake message: {}", m->Type));
  auto hello = DecodeKIPClientHelloPayload(m->Payload);
  if (!hello) co_return suspicious(Wrapf("decode client hello failed", hello.error()));
  // Checked before the replay protector, so that a hello with a stale timestamp never reaches its
  // record of nonces.
  if (!ClockSkewAcceptable(hello->Timestamp, now())) co_return suspicious(common::Error("time skew/replay"));
  const std::string user = UserHashText(hello->UserHash);
  // The protector is shared by the whole process, and it is given the steady clock so that wall
  // clock changes do not disturb it.
  if (!ReplayProtector::Global().Allow(user, hello->Nonce, std::chrono::steady_clock::now())) {
    co_return suspicious(common::Error("replay"));
  }
  auto resolved = ResolveClientHelloTable(table.get(), candidates, *hello);
  if (!resolved) co_return suspicious(Wrapf("resolve table hint failed", resolved.error()));
  // Decoding the hello has already proved the read table, so a hint naming another table changes
  // just the table for writing.
  if (*resolved != table.get()) conn->SetWriteTable(Downlink(**resolved));

  auto priv = lib::crypto::X25519GeneratePrivateKey();
  if (!priv) co_return suspicious(Wrapf("ecdh generate failed", priv.error()));
  auto pub = lib::crypto::X25519PublicKey(*priv);
  if (!pub) co_return suspicious(Wrapf("ecdh generate failed", pub.error()));
  auto shared = lib::crypto::X25519(*priv, hello->ClientPub);
  if (!shared) co_return suspicious(Wrapf("ecdh failed", shared.error()));
  auto keys = deriveSessionDirectionalBases(seed, *shared, hello->Nonce);
  if (!keys) co_return suspicious(Wrapf("derive session keys failed", keys.error()));
  KIPServerHello sh;
  sh.Nonce = hello->Nonce;
  sh.ServerPub = *pub;
  // Keeps the features both sides have: 0b110 offered against 0b011 known gives 0b010.
  sh.SelectedFeats = hello->Features & kKIPFeatures;
  const auto payload = sh.EncodePayload();
  // Must go out before `Rekey`, because the client can read it only with the pre-shared keys.
  auto w = co_await WriteKIPMessage(*conn, kKIPTypeServerHello, payload);
  if (!w) co_return suspicious(Wrapf("write server hello failed", w.error()));
  if (auto r = conn->Rekey(keys->s2c, keys->c2s); !r) co_return suspicious(Wrapf("rekey failed", r.error()));
  // The peer has proved itself by now, and recording on would keep the session's traffic in
  // memory.
  conn->SetRecording(false);
  ServerHandshakeResult out;
  out.conn = std::move(conn);
  out.meta.UserHash = user;
  co_return out;
}

}  // namespace transport::sudoku
