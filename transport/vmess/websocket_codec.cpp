/*
 * Builds and parses the bytes of a WebSocket handshake and its frames, keeping no state between
 * calls, so the caller holds the buffers. On the server, ReadUpgradeRequest picks the mode and
 * decodes early data, and UpgradeResponse turns that result into the 101 head. On the client,
 * ParseEarlyDataPath extracts the limit, EncodeEarlyData makes the text, and CheckUpgradeResponse
 * compares the answer with the same SecAccept the server uses. PutFrameHeader, ParseFrameHeader
 * and MaskCopy must agree on the mask key's byte order: lowest byte first.
 */
#include "transport/vmess/websocket_codec.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

#include "common/convert/base64.h"
#include "common/net/websocket_accept.h"
#include "transport/http/codec.h"

namespace transport::vmess {

using common::Result;
using component::http::EqualFold;

std::string SecAccept(std::string_view key) { return common::net::WebSocketAccept(key); }

size_t FrameHeaderLen(uint64_t length, bool masked) {
  // These limits must match the branches of PutFrameHeader, or a buffer sized here would not fit
  // the header: 125 gives 2, 126 and 65535 give 4, 65536 gives 10.
  size_t n = length <= 125 ? 2 : length < 65536 ? 4 : 10;
  return masked ? n + 4 : n;
}

size_t PutFrameHeader(std::span<uint8_t> out, uint8_t opcode, uint64_t length, std::optional<uint32_t> mask) {
  // The opcode must fit in the low four bits; a larger one would spill into the reserved bits that
  // ParseFrameHeader rejects.
  out[0] = 0x80 | opcode;
  uint8_t mask_bit = mask ? 0x80 : 0;
  size_t n;
  if (length <= 125) {
    out[1] = mask_bit | static_cast<uint8_t>(length);
    n = 2;
  } else if (length < 65536) {
    out[1] = mask_bit | 126;
    // Lengths go most significant byte first, unlike the mask: 300 becomes 0x01 0x2C.
    out[2] = static_cast<uint8_t>(length >> 8);
    out[3] = static_cast<uint8_t>(length);
    n = 4;
  } else {
    out[1] = mask_bit | 127;
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<uint8_t>(length >> (56 - 8 * i));
    n = 10;
  }
  if (mask) {
    // Least significant byte first, as MaskWebSocket applies it.
    for (int i = 0; i < 4; ++i) out[n + i] = static_cast<uint8_t>(*mask >> (8 * i));
    n += 4;
  }
  return n;
}

// An empty optional is success, not failure: the caller gathers more bytes and parses again from
// the same start. Each size check precedes the reads it covers, and 14 bytes always suffice.
Result<std::optional<FrameHeader>> ParseFrameHeader(std::span<const uint8_t> data) {
  if (data.size() < 2) return std::nullopt;
  FrameHeader h;
  h.fin = data[0] & 0x80;
  if (data[0] & 0x70) return common::Fail("websocket error: reserved bits set");
  h.opcode = data[0] & 0x0f;
  bool masked = data[1] & 0x80;
  uint64_t len = data[1] & 0x7f;
  size_t n = 2;
  if (len == 126) {
    if (data.size() < 4) return std::nullopt;
    len = (uint64_t{data[2]} << 8) | data[3];
    n = 4;
  } else if (len == 127) {
    if (data.size() < 10) return std::nullopt;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | data[2 + i];
    if (len >> 63) return common::Fail("websocket error: frame length too large");
    n = 10;
  }
  if (masked) {
    if (data.size() < n + 4) return std::nullopt;
    uint32_t key = 0;
    // Widening before the shift keeps a byte of 0x80 or more out of an int's sign bit. Wire bytes
    // 44 33 22 11 give the key 0x11223344.
    for (int i = 0; i < 4; ++i) key |= uint32_t{data[n + i]} << (8 * i);
    h.mask = key;
    n += 4;
  }
  if (h.opcode >= 8 && (!h.fin || len > 125)) {
    return common::Fail("websocket error: invalid control frame");
  }
  h.length = len;
  // The payload starts at this offset and may not have arrived yet; only the header is known to be
  // complete.
  h.header_len = n;
  return std::optional<FrameHeader>(h);
}

namespace {

// Query escaping of form values: unreserved bytes stay, a space becomes "+".
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps bytes from 0x80 up valid for isalnum and as an index into kHex: 0xE9
  // becomes "%E9".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

Result<PathParts> SplitPath(std::string_view path) {
  for (unsigned char c : path) {
    if (c <= 0x20 || c == 0x7f)
      return common::Fail(common::Errorf("parse url {} error: invalid character in URL", path));
  }
  PathParts out;
  size_t hash = path.find('#');
  // The fragment goes first, so a "?" inside it starts no query: "/a#b?c" yields path "/a" and
  // has_query false.
  std::string_view rest = path.substr(0, hash);
  size_t q = rest.find('?');
  out.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) {
    out.has_query = true;
    out.query = std::string(rest.substr(q + 1));
  }
  return out;
}

namespace {

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a space, %XX a byte; none on a broken escape.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must be present: "%41" passes, while a trailing "%4" fails.
      if (i + 2 >= s.size()) return std::nullopt;
      int h = Unhex(s[i + 1]), l = Unhex(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out += static_cast<char>(h * 16 + l);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// For example, "/ws?b=2&ed=2048&a=1" gives the limit 2048 and the path "/ws?a=1&b=2".
std::optional<PathEarlyData> ParseEarlyDataPath(std::string_view path) {
  auto parts = SplitPath(path);
  if (!parts || !parts->has_query) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> rest;
  std::optional<std::string> ed;
  std::string_view query = parts->query;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (item.empty()) continue;
    size_t eq = item.find('=');
    auto key = QueryUnescape(item.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1));
    // A pair with a broken escape is skipped, so it is also missing from the rebuilt path.
    if (!key || !value) continue;
    if (*key == "ed") {
      // The first "ed" wins; repeats are dropped and never reach the rebuilt path.
      if (!ed) ed = *value;
      continue;
    }
    rest.emplace_back(std::move(*key), std::move(*value));
  }
  if (!ed || ed->empty()) return std::nullopt;
  int n = 0;
  auto [end, ec] = std::from_chars(ed->data(), ed->data() + ed->size(), n);
  // The whole value must be consumed, so "2048x" is refused, as is a number too large for int.
  if (ec != std::errc{} || end != ed->data() + ed->size()) return std::nullopt;
  // Stability keeps the values of a repeated key in their original order.
  std::stable_sort(rest.begin(), rest.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  PathEarlyData out;
  out.max_early_data = n;
  out.path = parts->path;
  std::string q;
  for (const auto& [k, v] : rest) {
    if (!q.empty()) q += '&';
    // An item that came without "=" gains one: "flag" returns as "flag=".
    q += QueryEscape(k) + "=" + QueryEscape(v);
  }
  if (!q.empty()) out.path += "?" + q;
  return out;
}

std::string EncodeEarlyData(std::span<const uint8_t> data) {
  return common::convert::EncodeBase64(
      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()),
      common::convert::Base64Alphabet::RawURL);
}

std::optional<std::vector<uint8_t>> DecodeEarlyData(std::string_view value) {
  // Folding both alphabets into the URL-safe one and dropping padding lets a single decoder serve:
  // "+/8=" becomes "-_8".
  std::string normal;
  normal.reserve(value.size());
  for (char c : value) {
    if (c == '+') {
      normal += '-';
    } else if (c == '/') {
      normal += '_';
    } else if (c != '=') {
      normal += c;
    }
  }
  auto d = common::convert::DecodeBase64As(normal, common::convert::Base64Alphabet::RawURL);
  if (!d) return std::nullopt;
  return std::vector<uint8_t>(d->begin(), d->end());
}

Result<void> CheckUpgradeResponse(std::string_view head, std::string_view key, bool check_accept) {
  auto r = transport::http::ParseResponseHead(head);
  if (!r) return common::Fail(r.error());
  auto conn = r->header.Get("Connection");
  auto up = r->header.Get("Upgrade");
  if (r->status != 101 || !conn || !EqualFold(*conn, "upgrade") || !up || !EqualFold(*up, "websocket")) {
    return common::Fail(common::Errorf("unexpected status: {} {}", r->status, r->reason));
  }
  if (!key.empty() && check_accept) {
    std::string_view accept = r->header.Get("Sec-Websocket-Accept").value_or("");
    // A SHA-1 digest of 20 bytes is 28 base64 characters. A missing header counts as length 0 and
    // fails here.
    if (accept.size() != 28) {
      return common::Fail(common::Errorf("unexpected Sec-Websocket-Accept length: {}", accept.size()));
    }
    if (accept != SecAccept(key)) {
      return common::Fail("unexpected Sec-Websocket-Accept");
    }
  }
  return {};
}

UpgradeRequest ReadUpgradeRequest(const component::http::Header& header) {
  UpgradeRequest out;
  auto up = header.Get("Upgrade");
  auto key = header.Get("Sec-WebSocket-Key");
  // The missing key is what marks a bare upgrade; with a key present, the same Upgrade value means
  // framed WebSocket.
  out.http_upgrade = up && *up == "websocket" && !key;
  if (!out.http_upgrade) out.accept = SecAccept(key.value_or(""));
  if (auto proto = header.Get("Sec-WebSocket-Protocol")) {
    // A value that does not decode leaves early_data empty and the upgrade goes on.
    if (auto d = DecodeEarlyData(*proto)) out.early_data = std::move(*d);
  }
  return out;
}

std::string UpgradeResponse(const UpgradeRequest& req) {
  std::string out = "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: websocket\r\n";
  if (!req.http_upgrade) out += "Sec-Websocket-Accept: " + req.accept + "\r\n";
  out += "\r\n";
  return out;
}

void MaskCopy(uint32_t key, const uint8_t* in, uint8_t* out, size_t n) {
  using V = uint64_t __attribute__((vector_size(16)));
  // The four-byte key is repeated to fill eight bytes, then sixteen. On a little-endian host its
  // lowest byte meets payload byte 0, matching the byte loop at the end.
  const uint64_t k = static_cast<uint64_t>(key) | (static_cast<uint64_t>(key) << 32);
  const V kv = {k, k};
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    V a, b, c, d;
    // All four loads come before the stores, which allows `in` to equal `out`; memcpy also removes
    // any alignment demand on either pointer.
    std::memcpy(&a, in + i, 16);
    std::memcpy(&b, in + i + 16, 16);
    std::memcpy(&c, in + i + 32, 16);
    std::memcpy(&d, in + i + 48, 16);
    a ^= kv;
    b ^= kv;
    c ^= kv;
    d ^= kv;
    std::memcpy(out + i, &a, 16);
    std::memcpy(out + i + 16, &b, 16);
    std::memcpy(out + i + 32, &c, 16);
    std::memcpy(out + i + 48, &d, 16);
  }
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, in + i, 8);
    v ^= k;
    std::memcpy(out + i, &v, 8);
  }
  // Here i is a multiple of 8, so the unrotated key is still in phase. With n = 77, one 64-byte
  // block and one 8-byte step leave five bytes, the key rotating by one byte after each.
  for (; i < n; ++i) {
    out[i] = in[i] ^ static_cast<uint8_t>(key);
    key = (key >> 8) | (key << 24);
  }
}

}  // namespace transport::vmess
