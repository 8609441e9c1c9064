/*
 * Turns the shared password, handshake fields and application data into the bytes the protocol
 * needs, and checks the bytes that come back, without doing any I/O. NextRecord cuts a byte stream
 * into TLS records; their payloads can then go to HandshakeReader for plaintext handshake messages
 * or to Direction::Open for application data, which Direction::Seal produces. Sealing and opening
 * depend on order: each MAC covers a per-direction counter, so both ends must handle the same
 * records in the same sequence. ParseScript is separate from that path and yields the lengths by
 * which a sender shapes its records.
 */
#include "transport/restls/codec.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>

#include "lib/crypto/digest.h"
#include "lib/crypto/sha256.h"

namespace transport::restls {

const common::Error ErrBadAuth("restls: bad record authentication");
const common::Error ErrMalformed("restls: malformed record");

namespace {

constexpr std::string_view kToServerMagic = "restls-to-server";
constexpr std::string_view kToClientMagic = "restls-to-client";
constexpr std::string_view kSecretLabel = "restls-secret";
constexpr size_t kMaxScriptLines = 64;

// A certificate chain is the longest handshake message a cover server sends.
constexpr size_t kMaxHandshakeMessage = 256 * 1024;
constexpr uint8_t kNamedCurve = 3;

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Takes plain decimal digits only. A sign, an inner space or a trailing character leaves the parse
// short of the end, a value too big for size_t sets ec, and empty text is refused, so a stray
// comma in a script is an error rather than a zero.
common::Result<size_t> Number(std::string_view s) {
  size_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size())
    return common::Fail(common::Errorf("restls: bad number {} in restls-script", s));
  return v;
}

// Keeps the first 16 bytes of the 32-byte HMAC; a peer has to cut at the same place to get an
// equal tag.
Tag TagOf(const Secret& secret, std::span<const uint8_t> data) {
  auto mac = lib::crypto::HmacSha256(secret, {data});
  Tag t;
  std::copy_n(mac.begin(), kTagSize, t.begin());
  return t;
}

}  // namespace

Secret DeriveSecret(std::string_view password) {
  return lib::crypto::Sha256({AsBytes(kSecretLabel), AsBytes(password)});
}

// The fields are joined without lengths or separators, so the tag depends on the order of the
// shares and identities. Group 0x001d goes in as 00 1d, directly followed by its key.
Tag SessionIdTag(const Secret& secret, std::span<const KeyShare> shares,
                 std::span<const std::span<const uint8_t>> psk_identities) {
  std::vector<uint8_t> in;
  for (const auto& s : shares) {
    in.push_back(static_cast<uint8_t>(s.group >> 8));
    in.push_back(static_cast<uint8_t>(s.group));
    in.insert(in.end(), s.key_exchange.begin(), s.key_exchange.end());
  }
  for (const auto& id : psk_identities) in.insert(in.end(), id.begin(), id.end());
  auto mac = lib::crypto::HmacSha256(secret, {in});
  Tag t;
  std::copy_n(mac.begin(), kTagSize, t.begin());
  return t;
}

Tag ServerAuthMask(const Secret& secret, std::span<const uint8_t> server_random) {
  return TagOf(secret, server_random);
}

Tag KeyExchangeTag(const Secret& secret, std::span<const uint8_t> client_point) {
  return TagOf(secret, client_point);
}

Tag TicketTag(const Secret& secret, std::span<const uint8_t> ticket) { return TagOf(secret, ticket); }

// A message is a type byte, a 3-byte big-endian length and the body: 0b 00 01 02 announces 258
// bytes, so nothing is returned until 262 are buffered. Bytes after the message stay for the next
// call, hence callers loop until none is returned.
common::Result<std::optional<HandshakeReader::Message>> HandshakeReader::Next() {
  if (buf_.size() < 4) return std::optional<Message>();
  const size_t len = size_t{buf_[1]} << 16 | size_t{buf_[2]} << 8 | buf_[3];
  // Checked before waiting for the body, so that a huge announced length fails at once instead of
  // letting the buffer grow towards 16 MiB.
  if (len > kMaxHandshakeMessage) return common::Fail(ErrMalformed);
  if (buf_.size() < 4 + len) return std::optional<Message>();
  Message m{buf_[0], std::vector<uint8_t>(buf_.begin() + 4, buf_.begin() + 4 + static_cast<ptrdiff_t>(len))};
  buf_.erase(buf_.begin(), buf_.begin() + 4 + static_cast<ptrdiff_t>(len));
  return std::optional<Message>(std::move(m));
}

// Reads just the first three bytes: 03 00 1d gives group 29. The rest of the body is not examined.
std::optional<uint16_t> ServerKeyExchangeGroup(std::span<const uint8_t> body) {
  if (body.size() < 3 || body[0] != kNamedCurve) return std::nullopt;
  return static_cast<uint16_t>(body[1] << 8 | body[2]);
}

// The length byte must account for the whole body: a 32-byte point needs a body of exactly 33
// bytes starting with 0x20. The result points into `body` and is valid only as long as it is.
std::optional<std::span<const uint8_t>> ClientKeyExchangePoint(std::span<const uint8_t> body) {
  if (body.empty() || body[0] == 0 || body.size() != 1 + size_t{body[0]}) return std::nullopt;
  return body.subspan(1);
}

// For 17 03 03 01 00 the payload is 256 bytes and the size 261. The minor version byte is not
// compared, only the major one. The payload is a view into `buf`, so it must be used or copied
// before that buffer changes.
common::Result<std::optional<Record>> NextRecord(std::span<const uint8_t> buf) {
  if (buf.size() < kHeaderSize) return std::optional<Record>();
  const uint8_t type = buf[0];
  if (type < kChangeCipherSpec || type > kApplicationData || buf[1] != 3) return common::Fail(ErrMalformed);
  const size_t len = size_t{buf[3]} << 8 | buf[4];
  if (len > kMaxRecordPayload) return common::Fail(ErrMalformed);
  if (buf.size() < kHeaderSize + len) return std::optional<Record>();
  return std::optional<Record>(Record{type, buf.subspan(kHeaderSize, len), kHeaderSize + len});
}

void AppendHeader(std::vector<uint8_t>& out, uint8_t type, size_t length) {
  out.insert(out.end(), {type, 0x03, 0x03, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
}

Direction::Direction(const Secret& secret, std::span<const uint8_t> server_random, bool to_server)
    : secret_(secret), to_server_(to_server) {
  // A random shorter than 32 bytes leaves zeros at the end, and a longer one is cut.
  std::copy_n(server_random.begin(), std::min(server_random.size(), server_random_.size()),
              server_random_.begin());
}

// The counter is written big-endian in 8 bytes, so equal contents get a different MAC at each
// position, and the magic keeps a record of one direction from verifying in the other. The counter
// is only read here; Seal and Open advance it once per record, after both of their MACs.
std::array<uint8_t, 32> Direction::Mac(std::span<const uint8_t> prefix, std::span<const uint8_t> a,
                                       std::span<const uint8_t> b) const {
  uint8_t ctr[8];
  for (int i = 0; i < 8; ++i) ctr[i] = static_cast<uint8_t>(counter_ >> (56 - 8 * i));
  const auto magic = AsBytes(to_server_ ? kToServerMagic : kToClientMagic);
  return lib::crypto::HmacSha256(secret_, {server_random_, magic, ctr, prefix, a, b});
}

// Lays out the TLS header, 8 MAC bytes, 4 masked bytes, data and padding. With 200 bytes of data
// and 50 of padding the header announces 262 and the record takes 267 bytes. The caller keeps data
// plus padding within kMaxBody.
void Direction::Seal(std::span<const uint8_t> data, size_t padding, Command command,
                     std::vector<uint8_t>& out, std::span<const uint8_t> prefix) {
  const size_t body = data.size() + padding;
  AppendHeader(out, kApplicationData, kAuthHeaderSize + body);
  const size_t at = out.size();
  out.resize(at + kAuthHeaderSize + body);
  std::span<uint8_t> rec(out.data() + at, kAuthHeaderSize + body);
  std::copy(data.begin(), data.end(), rec.begin() + kAuthHeaderSize);
  if (padding > 0) (void)lib::crypto::RandomBytes(rec.subspan(kAuthHeaderSize + data.size()));
  auto rest = rec.subspan(kAuthHeaderSize);
  // The mask is derived from the first 32 body bytes, so data and padding must be in place first.
  // An empty body still gets a changing mask through the counter.
  const auto mask = Mac({}, {}, rest.first(std::min<size_t>(32, rest.size())));
  // The high byte 1 marks a request for responses: 2 responses become 0x0102, no command is 0.
  const uint16_t cmd = command.responses ? uint16_t(0x0100 | command.responses) : 0;
  rec[8] = static_cast<uint8_t>(data.size() >> 8) ^ mask[0];
  rec[9] = static_cast<uint8_t>(data.size()) ^ mask[1];
  rec[10] = static_cast<uint8_t>(cmd >> 8) ^ mask[2];
  rec[11] = static_cast<uint8_t>(cmd) ^ mask[3];
  // Covers the length and command as masked, which lets Open verify them before unmasking
  // anything.
  const auto auth = Mac(prefix, rec.subspan(8, 4), rest);
  std::copy_n(auth.begin(), kAuthMacSize, rec.begin());
  ++counter_;
}

common::Result<Opened> Direction::Open(std::span<const uint8_t> payload, std::span<const uint8_t> prefix) {
  if (payload.size() < kAuthHeaderSize) return common::Fail(ErrMalformed);
  auto rest = payload.subspan(kAuthHeaderSize);
  const auto auth = Mac(prefix, payload.subspan(8, 4), rest);
  // Compared in constant time, so the duration does not tell how many leading bytes matched. A
  // failure returns before the counter moves.
  if (CRYPTO_memcmp(auth.data(), payload.data(), kAuthMacSize) != 0) return common::Fail(ErrBadAuth);
  const auto mask = Mac({}, {}, rest.first(std::min<size_t>(32, rest.size())));
  const size_t len = size_t(payload[8] ^ mask[0]) << 8 | (payload[9] ^ mask[1]);
  const uint16_t cmd = uint16_t((payload[10] ^ mask[2]) << 8 | (payload[11] ^ mask[3]));
  if (len > rest.size()) return common::Fail(ErrMalformed);
  Opened o;
  if (cmd != 0) {
    if ((cmd >> 8) != 1 || (cmd & 0xff) == 0) return common::Fail(ErrMalformed);
    o.command.responses = static_cast<uint8_t>(cmd & 0xff);
  }
  // Only the first `len` bytes are data; what follows is padding and is dropped. A padding-only
  // record gives empty data, which is not an error.
  o.data.assign(rest.begin(), rest.begin() + len);
  ++counter_;
  return o;
}

common::Result<std::vector<ScriptLine>> ParseScript(std::string_view script) {
  std::vector<ScriptLine> lines;
  if (script.empty()) return lines;
  size_t pos = 0;
  for (;;) {
    const size_t comma = script.find(',', pos);
    std::string_view item = script.substr(pos, comma == std::string_view::npos ? script.npos : comma - pos);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    ScriptLine line;
    // The response count is cut off first, so "70<2" leaves "70" to be read as the length.
    if (const size_t lt = item.find('<'); lt != std::string_view::npos) {
      auto k = Number(item.substr(lt + 1));
      if (!k) return common::Fail(k.error());
      if (*k == 0 || *k > 255)
        return common::Fail(common::Errorf("restls: response count {} out of range in restls-script", *k));
      line.responses = static_cast<uint8_t>(*k);
      item = item.substr(0, lt);
    }
    const size_t op = item.find_first_of("?~");
    auto base = Number(item.substr(0, op));
    if (!base) return common::Fail(base.error());
    line.base = *base;
    if (op != std::string_view::npos) {
      auto spread = Number(item.substr(op + 1));
      if (!spread) return common::Fail(spread.error());
      // Also keeps `*spread + 1` below from wrapping to zero and becoming a zero divisor.
      if (*spread > kMaxBody)
        return common::Fail(common::Errorf("restls: range {} too large in restls-script", *spread));
      if (item[op] == '?') {
        uint32_t r = 0;
        (void)lib::crypto::RandomBytes(std::span(reinterpret_cast<uint8_t*>(&r), sizeof r));
        // "200?10" becomes a fixed base between 200 and 210 with spread 0, so each use of the
        // parsed line has the same length. "300~50" instead stays a range from 300 to 350.
        line.base += r % (*spread + 1);
      } else {
        line.spread = *spread;
      }
    }
    // The longest possible draw has to fit one record: "16300~72" reaches 16372 and passes,
    // "16300~73" does not.
    if (line.base + line.spread > kMaxBody)
      return common::Fail(common::Errorf("restls: record length {} too large in restls-script (at most {})",
                                         line.base + line.spread, kMaxBody));
    lines.push_back(line);
    if (lines.size() > kMaxScriptLines)
      return common::Fail(common::Errorf("restls: restls-script has more than {} items", kMaxScriptLines));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return lines;
}

}  // namespace transport::restls
