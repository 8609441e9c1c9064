/*
 * Runs the KIP hello exchange over in-memory connections, so each side's hello becomes a byte
 * vector that can be carried in another message. On the client, New fixes a nonce and key pair and
 * encodes the request; ProcessResponse must then succeed before WrapConn will key a data stream.
 * On the server, ProcessEarlyClientPayload tries the candidate tables in turn through ForTable,
 * which builds the answer and the session keys in one pass. Both hellos use directional bases
 * derived from the PSK alone, while wrapped streams use bases derived from the PSK, the X25519
 * secret and the client's nonce.
 */
#include "transport/sudoku/early.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "common/convert/base64.h"
#include "lib/crypto/ecdh.h"
#include "lib/crypto/system_random.h"
#include "transport/sudoku/kip.h"
#include "transport/sudoku/kip_stream.h"
#include "transport/sudoku/session_conn.h"

namespace transport::sudoku {

using common::net::Task;

// The private steps of the server state, for ProcessEarlyClientPayload.
struct EarlyServerAccess {
  // These return references, so ForTable can fill a default-constructed state in place without the
  // class offering public setters.
  static EarlyCodecConfig& Cfg(EarlyServerState& s) { return s.cfg_; }
  static TablePtr& TableOf(EarlyServerState& s) { return s.table_; }
  static std::vector<uint8_t>& Response(EarlyServerState& s) { return s.response_; }
  static std::string& User(EarlyServerState& s) { return s.user_hash_; }
  static std::array<uint8_t, 32>& C2S(EarlyServerState& s) { return s.c2s_; }
  static std::array<uint8_t, 32>& S2C(EarlyServerState& s) { return s.s2c_; }
};

namespace {

common::Error Wrapf(std::string_view what, const common::Error& cause) {
  return common::Error::Wrap(fmt::format("{}: {}", what, cause.Text()), cause);
}

// Runs the codec and the record layer over bytes: reads serve `input` and then end the stream, writes
// are kept.
class MemoryConn final : public common::net::Conn {
 public:
  explicit MemoryConn(std::vector<uint8_t> input) : input_(std::move(input)) {}
  const std::vector<uint8_t>& Written() const { return written_; }

  Task<common::Result<size_t>> Read(std::span<uint8_t> buf) override {
    // A reader that wants more than the input held gets ErrEOF instead of waiting, so a truncated
    // hello cannot stall the handshake.
    if (off_ >= input_.size()) co_return std::unexpected(common::errors::ErrEOF);
    // With 10 bytes left and a 4-byte buffer, three reads return 4, 4 and 2, and the fourth
    // reports the end.
    const size_t n = std::min(buf.size(), input_.size() - off_);
    std::copy_n(input_.begin() + static_cast<std::ptrdiff_t>(off_), n, buf.begin());
    off_ += n;
    co_return n;
  }
  Task<common::Result<size_t>> Write(std::span<const uint8_t> buf) override {
    // Successive writes are joined in order, so a hello written in several pieces still comes out
    // as one payload.
    written_.insert(written_.end(), buf.begin(), buf.end());
    co_return buf.size();
  }
  common::Result<void> Close() override { return {}; }
  common::net::Addr LocalAddr() const override { return common::net::Addr::Custom("local", "local"); }
  common::net::Addr RemoteAddr() const override { return common::net::Addr::Custom("remote", "remote"); }
  common::Result<void> SetDeadline(common::net::Deadline) override { return {}; }
  common::Result<void> SetReadDeadline(common::net::Deadline) override { return {}; }
  common::Result<void> SetWriteDeadline(common::net::Deadline) override { return {}; }

 private:
  std::vector<uint8_t> input_;
  size_t off_ = 0;
  std::vector<uint8_t> written_;
};

// The table is kept by address, so it must outlive the connection built from these options. The
// two branches mirror each other: what one side writes with, the other reads with.
SessionConn::Options Options(const EarlyCodecConfig& c, const Table& table, bool server) {
  SessionConn::Options o;
  o.padding_min = c.PaddingMin;
  o.padding_max = c.PaddingMax;
  o.method = c.AEAD;
  if (server) {
    o.read_table = &table;
    o.write_table = &table.Opposite();
    // Packing concerns the downlink alone: this flag and packed_read below are the two ends of the
    // same direction, so both sides need the same EnablePureDownlink.
    o.packed_write = !c.EnablePureDownlink;
  } else {
    o.write_table = &table;
    o.read_table = &table.Opposite();
    o.packed_read = !c.EnablePureDownlink;
  }
  return o;
}

// The session keeps the tables it was given; the table pointer keeps them alive with it.
common::net::ConnPtr Holding(std::shared_ptr<SessionConn> conn, TablePtr table) {
  struct Held {
    std::shared_ptr<SessionConn> conn;
    TablePtr table;
  };
  auto h = std::make_shared<Held>(Held{std::move(conn), std::move(table)});
  // The aliasing constructor gives a pointer to the session that shares ownership of the whole
  // Held, so the table stays for as long as a copy of the ConnPtr does.
  return common::net::ConnPtr(h, h->conn.get());
}

}  // namespace

// Encodes the whole request without network I/O. A state serves one handshake, because its nonce
// and private key are what ProcessResponse needs to accept the matching answer.
Task<common::Result<std::shared_ptr<EarlyClientState>>> EarlyClientState::New(
    EarlyCodecConfig cfg, TablePtr table, bool has_hint, std::array<uint8_t, 8> user_hash, uint32_t features,
    int64_t now_seconds) {
  if (!table) co_return std::unexpected(common::Error("nil table"));
  auto st = std::make_shared<EarlyClientState>();
  auto priv = lib::crypto::X25519GeneratePrivateKey();
  if (!priv) co_return std::unexpected(Wrapf("ecdh generate failed", priv.error()));
  auto pub = lib::crypto::X25519PublicKey(*priv);
  if (!pub) co_return std::unexpected(Wrapf("ecdh generate failed", pub.error()));
  // The nonce does three jobs: the server's replay check looks at it, the server echoes it in its
  // answer, and both sides mix it into the session keys.
  if (!lib::crypto::SystemRandom(st->nonce_))
    co_return std::unexpected(common::Error("nonce generate failed"));
  // The private key has to be kept, since the shared secret can only be computed once the server's
  // public key arrives.
  std::copy_n(priv->data(), st->ephemeral_.size(), st->ephemeral_.begin());
  KIPClientHello hello;
  hello.Timestamp = now_seconds;
  hello.UserHash = user_hash;
  hello.Nonce = st->nonce_;
  hello.ClientPub = *pub;
  hello.Features = features;
  hello.TableHint = table->Hint();
  hello.HasTableHint = has_hint;

  auto mem = std::make_shared<MemoryConn>(std::vector<uint8_t>{});
  const auto psk = derivePSKDirectionalBases(cfg.PSK);
  // The client passes c2s before s2c and the server passes them the other way round, so that each
  // side's sending base is the other's receiving base.
  auto conn = SessionConn::Create(mem, Options(cfg, *table, false), psk.c2s, psk.s2c);
  if (!conn) co_return std::unexpected(Wrapf("client early crypto setup failed", conn.error()));
  const auto payload = hello.EncodePayload();
  auto w = co_await WriteKIPMessage(**conn, kKIPTypeClientHello, payload);
  if (!w) co_return std::unexpected(Wrapf("write early client hello failed", w.error()));
  st->request_ = mem->Written();
  // The config and table are moved only now because the hello and the connection options above
  // still read them.
  st->cfg_ = std::move(cfg);
  st->table_ = std::move(table);
  co_return st;
}

// The bases and the ready flag are set only after the last check. A first call that fails at any
// step therefore leaves WrapConn refusing.
Task<common::Result<void>> EarlyClientState::ProcessResponse(std::vector<uint8_t> response) {
  auto mem = std::make_shared<MemoryConn>(std::move(response));
  const auto psk = derivePSKDirectionalBases(cfg_.PSK);
  auto conn = SessionConn::Create(mem, Options(cfg_, *table_, false), psk.c2s, psk.s2c);
  if (!conn) co_return std::unexpected(Wrapf("client early crypto setup failed", conn.error()));
  auto m = co_await ReadKIPMessage(**conn);
  if (!m) co_return std::unexpected(Wrapf("read early server hello failed", m.error()));
  if (m->Type != kKIPTypeServerHello)
    co_return std::unexpected(common::Errorf("unexpected early handshake message: {}", m->Type));
  auto sh = DecodeKIPServerHelloPayload(m->Payload);
  if (!sh) co_return std::unexpected(Wrapf("decode early server hello failed", sh.error()));
  // This ties the answer to this request: one made for another handshake carries another nonce and
  // stops here, before a key is derived. CRYPTO_memcmp takes time that does not depend on where
  // the bytes differ.
  if (CRYPTO_memcmp(sh->Nonce.data(), nonce_.data(), nonce_.size()) != 0) {
    co_return std::unexpected(common::Error("early handshake nonce mismatch"));
  }
  auto shared = lib::crypto::X25519(ephemeral_, sh->ServerPub);
  if (!shared) co_return std::unexpected(Wrapf("ecdh failed", shared.error()));
  // ForTable feeds the same kinds of input, PSK, shared secret and client nonce, to this function;
  // if one differs, the two sides end up with different bases.
  auto keys = deriveSessionDirectionalBases(cfg_.PSK, *shared, nonce_);
  if (!keys) co_return std::unexpected(Wrapf("derive session keys failed", keys.error()));
  c2s_ = keys->c2s;
  s2c_ = keys->s2c;
  response_set_ = true;
  co_return common::Result<void>{};
}

common::Result<common::net::ConnPtr> EarlyClientState::WrapConn(common::net::ConnPtr conn) const {
  // Until ProcessResponse succeeds, c2s_ and s2c_ hold no derived values, so there is nothing to
  // key a session with.
  if (!response_set_) return std::unexpected(common::Error("early handshake not completed"));
  auto s = SessionConn::Create(std::move(conn), Options(cfg_, *table_, false), c2s_, s2c_);
  if (!s) return std::unexpected(Wrapf("setup client session crypto failed", s.error()));
  return Holding(std::move(*s), table_);
}

// No ready check is needed for a state from ProcessEarlyClientPayload, which is handed out with
// both bases already set.
common::Result<common::net::ConnPtr> EarlyServerState::WrapConn(common::net::ConnPtr conn) const {
  auto s = SessionConn::Create(std::move(conn), Options(cfg_, *table_, true), s2c_, c2s_);
  if (!s) return std::unexpected(Wrapf("setup server session crypto failed", s.error()));
  return Holding(std::move(*s), table_);
}

namespace {

// A marker attached to an error as a detail. It tells ProcessEarlyClientPayload that this table
// decoded the hello, so trying the others would only hide the real reason for the refusal.
struct HelloOpened {};

// Tries one candidate table. The steps up to the hello decode act as the probe, where a table that
// does not fit is expected to fail; the rest checks the hello and builds the answer.
Task<common::Result<std::shared_ptr<EarlyServerState>>> ForTable(
    const EarlyCodecConfig& cfg, const ReplayAllowFunc& allow, const std::vector<TablePtr>& tables,
    const TablePtr& table, const std::vector<uint8_t>& request, int64_t now_seconds) {
  // The request is copied, so the next candidate table again starts from its first byte.
  auto mem = std::make_shared<MemoryConn>(request);
  const auto psk = derivePSKDirectionalBases(cfg.PSK);
  auto conn = SessionConn::Create(mem, Options(cfg, *table, true), psk.s2c, psk.c2s);
  if (!conn) co_return std::unexpected(conn.error());
  auto m = co_await ReadKIPMessage(**conn);
  if (!m) co_return std::unexpected(m.error());
  if (m->Type != kKIPTypeClientHello)
    co_return std::unexpected(common::Errorf("unexpected handshake message: {}", m->Type));
  auto hello = DecodeKIPClientHelloPayload(m->Payload);
  if (!hello) co_return std::unexpected(hello.error());
  // Past this point the table opened the hello: its error is the one worth reporting.
  if (!ClockSkewAcceptable(hello->Timestamp, now_seconds)) {
    co_return std::unexpected(common::Error::AddDetail(common::Error("time skew/replay"), HelloOpened{}));
  }
  const std::string user = UserHashText(hello->UserHash);
  // The clock check has already passed, so a callback that records nonces never sees a hello
  // outside the window. An empty callback skips the replay check.
  if (allow && !allow(user, hello->Nonce)) {
    co_return std::unexpected(common::Error::AddDetail(common::Error("replay detected"), HelloOpened{}));
  }
  // The hello may point to a table other than the one that opened it. The result is a raw pointer,
  // so the loop looks for the matching shared pointer that the state can own, and keeps the probed
  // table if none matches.
  auto resolved = ResolveClientHelloTable(table.get(), tables, *hello);
  if (!resolved) co_return std::unexpected(Wrapf("resolve table hint failed", resolved.error()));
  TablePtr chosen = table;
  for (const auto& t : tables) {
    if (t.get() == *resolved) chosen = t;
  }
  auto priv = lib::crypto::X25519GeneratePrivateKey();
  if (!priv) co_return std::unexpected(Wrapf("ecdh generate failed", priv.error()));
  auto pub = lib::crypto::X25519PublicKey(*priv);
  if (!pub) co_return std::unexpected(Wrapf("ecdh generate failed", pub.error()));
  auto shared = lib::crypto::X25519(*priv, hello->ClientPub);
  if (!shared) co_return std::unexpected(Wrapf("ecdh failed", shared.error()));
  auto keys = deriveSessionDirectionalBases(cfg.PSK, *shared, hello->Nonce);
  if (!keys) co_return std::unexpected(Wrapf("derive session keys failed", keys.error()));

  KIPServerHello sh;
  // The client rejects an answer whose nonce differs from the one it sent.
  sh.Nonce = hello->Nonce;
  sh.ServerPub = *pub;
  // Only features known to both sides survive: client bits 0110 and server bits 0011 would select
  // 0010.
  sh.SelectedFeats = hello->Features & kKIPFeatures;
  auto out = std::make_shared<MemoryConn>(std::vector<uint8_t>{});
  // The answer still goes out under the PSK bases, because the client cannot derive the session
  // keys before it has read ServerPub from it.
  auto wconn = SessionConn::Create(out, Options(cfg, *chosen, true), psk.s2c, psk.c2s);
  if (!wconn) co_return std::unexpected(Wrapf("server early crypto setup failed", wconn.error()));
  const auto payload = sh.EncodePayload();
  auto w = co_await WriteKIPMessage(**wconn, kKIPTypeServerHello, payload);
  if (!w) co_return std::unexpected(Wrapf("write early server hello failed", w.error()));

  auto st = std::make_shared<EarlyServerState>();
  EarlyServerAccess::Cfg(*st) = cfg;
  EarlyServerAccess::TableOf(*st) = chosen;
  EarlyServerAccess::Response(*st) = out->Written();
  EarlyServerAccess::User(*st) = user;
  EarlyServerAccess::C2S(*st) = keys->c2s;
  EarlyServerAccess::S2C(*st) = keys->s2c;
  co_return st;
}

}  // namespace

// The arguments are taken by value so they live in the coroutine frame, and ForTable can borrow
// them by reference while it is awaited here.
Task<common::Result<std::shared_ptr<EarlyServerState>>> ProcessEarlyClientPayload(
    EarlyCodecConfig cfg, ReplayAllowFunc allow, std::vector<TablePtr> tables, std::vector<uint8_t> request,
    int64_t now_seconds) {
  if (request.empty()) co_return std::unexpected(common::Error("empty early payload"));
  if (tables.empty()) co_return std::unexpected(common::Error("no tables configured"));
  std::optional<common::Error> first;
  for (const auto& t : tables) {
    auto r = co_await ForTable(cfg, allow, tables, t, request, now_seconds);
    if (r) co_return r;
    if (r.error().As<HelloOpened>() != nullptr) co_return r;
    // When no table opens the request, the caller gets the first table's error, whatever the later
    // ones reported.
    if (!first) first = r.error();
  }
  co_return std::unexpected(first ? *first : common::Error("early handshake probe failed"));
}

// The local copy keeps the inner stream alive while the read is suspended, and no member is
// touched after the await. Write and CloseWrite follow the same pattern.
Task<common::Result<size_t>> EarlyHandshakeConn::Read(std::span<uint8_t> buf) {
  auto c = conn_;
  auto n = co_await c->Read(buf);
  co_return n;
}

Task<common::Result<size_t>> EarlyHandshakeConn::Write(std::span<const uint8_t> buf) {
  auto c = conn_;
  auto n = co_await c->Write(buf);
  co_return n;
}

Task<common::Result<void>> EarlyHandshakeConn::CloseWrite() {
  auto c = conn_;
  auto r = co_await c->CloseWrite();
  co_return r;
}

std::optional<std::string> EarlyHandshakeUserHash(const common::net::Conn& conn) {
  // Only the object passed in is examined. An early handshake stream wrapped in another Conn
  // yields nullopt, as Upstream is not followed.
  if (const auto* e = dynamic_cast<const EarlyHandshakeConn*>(&conn))
    return e->HTTPMaskEarlyHandshakeUserHash();
  return std::nullopt;
}

namespace {
// Returns a view into the same storage. The casts are needed because isspace is undefined for
// negative char values.
std::string_view TrimView(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}
}  // namespace

// The token may start anywhere in the body, but the early payload must begin a line, leading
// blanks aside.
common::Result<AuthorizeResponse> parseAuthorizeResponse(std::string_view body) {
  const std::string_view text = TrimView(body);
  const size_t at = text.find("token=");
  if (at == std::string_view::npos) return std::unexpected(common::Error("missing token"));
  // The 6 is the length of "token=". In "x token=ab.c" the match is at 2, the scan runs from 8 to
  // the dot at 10, and the token is the 2 characters "ab".
  size_t end = at + 6;
  while (end < text.size()) {
    const char c = text[end];
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) break;
    ++end;
  }
  AuthorizeResponse out;
  out.token = std::string(text.substr(at + 6, end - at - 6));
  if (out.token.empty()) return std::unexpected(common::Error("empty token"));
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t lf = rest.find('\n');
    const std::string_view line = TrimView(rest.substr(0, lf));
    // A last line without a newline empties the rest, which ends the loop.
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    if (!line.starts_with("ed=")) continue;
    const std::string_view v = TrimView(line.substr(3));
    // An empty value means no early payload and is not an error. Either way the first "ed=" line
    // decides, and later ones are ignored.
    if (!v.empty()) {
      auto raw = common::convert::DecodeBase64As(v, common::convert::Base64Alphabet::RawURL);
      if (!raw)
        return std::unexpected(common::Error("decode early authorize payload failed: illegal base64 data"));
      out.early_payload.assign(raw->begin(), raw->end());
    }
    break;
  }
  return out;
}

}  // namespace transport::sudoku
