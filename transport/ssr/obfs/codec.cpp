/*
 * Turns payload bytes into the opening packets and records of the obfs kinds, and checks or strips
 * what comes back. The functions keep no connection state: callers pass in settings, key and
 * random source and do the reading and writing themselves. TlsRecordReader is the exception, as it
 * holds a partial record between calls. The TLS side follows a fixed order: client hello, server
 * flight check, finishing flight, then application-data records. One hash key ties these steps
 * together, and TlsHash makes the 10-byte tags that sit at fixed offsets in the hello and both
 * flights.
 */
#include "transport/ssr/obfs/codec.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace transport::ssr::obfs {

using common::Result;

const common::Error ErrTlsTooShort("tls1.2_ticket_auth too short data");
const common::Error ErrTlsHmac("tls1.2_ticket_auth hmac verifying failed");
const common::Error ErrTlsMagic("tls1.2_ticket_auth incorrect magic number");

namespace {

void Append(std::vector<uint8_t>& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }
void Append(std::vector<uint8_t>& out, std::span<const uint8_t> s) {
  out.insert(out.end(), s.begin(), s.end());
}

// The search resumes after the inserted text. Turning "\n" into "\r\n" would otherwise find the
// newline it has just written and never end. `from` must not be empty, because an empty needle
// matches at every position.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    at += to.size();
  }
  return s;
}

// The split yields at least one part, so Intn is not called with zero: an empty list gives one
// empty part and returns "". Empty fields count as choices too, so "a,,b" picks among "a", "" and
// "b".
std::string PickOne(std::string_view list, tools::Rand& rand) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    parts.push_back(
        list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return std::string(parts[rand.Intn(parts.size())]);
}

std::vector<std::string> MakeUserAgents() {
  constexpr std::string_view kEngine = "AppleWebKit/537.36 (KHTML, like Gecko)";
  std::vector<std::string> out = {
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/65.0.3325.162 "
      "Safari/537.36",
      "Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/45.0.2454.85 "
      "Safari/537.36",
      "Mozilla/5.0 (Linux; Android 7.0; Moto C Build/NRD90M.059) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/69.0.3497.100 Mobile Safari/537.36"};
  // Derives a version from the index alone, so the table is the same on every run. For i = 1,
  // major is 5 + 37 = 42, the build is 300 + 42 * 48 = 2316 and the result is "42.0.2316.53".
  // Major stays within 5..70. Since 37 shares no factor with 66, nor 53 with 190, the versions
  // differ for all the indexes used here.
  auto version = [](int i) {
    const int major = 5 + (i * 37) % 66;
    return fmt::format("{}.0.{}.{}", major, 300 + major * 48, (i * 53) % 190);
  };
  static constexpr std::string_view kWindows[] = {"Windows NT 10.0; Win64; x64",
                                                  "Windows NT 10.0; WOW64",
                                                  "Windows NT 10.0",
                                                  "Windows NT 6.3; Win64; x64",
                                                  "Windows NT 6.3; WOW64",
                                                  "Windows NT 6.3",
                                                  "Windows NT 6.2; WOW64",
                                                  "Windows NT 6.2",
                                                  "Windows NT 6.1; Win64; x64",
                                                  "Windows NT 6.1; WOW64",
                                                  "Windows NT 6.1",
                                                  "Windows NT 6.0",
                                                  "Windows NT 5.1"};
  static constexpr std::string_view kAndroid[] = {
      "Linux; Android 8.0.0; SM-G950F Build/R16NW", "Linux; Android 6.0.1; Nexus 5 Build/MOB31E",
      "Linux; Android 7.1.1; Pixel Build/NOF26V", "Linux; Android 5.1.1; SM-J320F Build/LMY47V",
      "Linux; Android 4.4.2; GT-I9505 Build/KOT49H"};
  static constexpr std::string_view kLinux[] = {"X11; Linux x86_64", "X11; Ubuntu; Linux x86_64",
                                                "X11; Linux i686"};
  static constexpr std::string_view kMac[] = {"Macintosh; Intel Mac OS X 10_13_4",
                                              "Macintosh; Intel Mac OS X 10_12_6"};
  // `i` runs on through the four loops, while `n` sets how many entries each adds: 189, 44, 9 and
  // 5, which with the three fixed strings make 250. Restarting `i` in a loop would repeat
  // versions.
  int i = 0;
  for (int n = 2; n < 191; ++n, ++i) {  // two Windows entries are given above
    out.push_back(fmt::format("Mozilla/5.0 ({}) {} Chrome/{} Safari/537.36",
                              kWindows[i % std::size(kWindows)], kEngine, version(i)));
  }
  for (int n = 1; n < 45; ++n, ++i) {
    const bool webview = n % 4 == 0;
    out.push_back(fmt::format("Mozilla/5.0 ({}{}) {} {}Chrome/{} Mobile Safari/537.36",
                              kAndroid[i % std::size(kAndroid)], webview ? "; wv" : "", kEngine,
                              webview ? "Version/4.0 " : "", version(i)));
  }
  for (int n = 0; n < 9; ++n, ++i) {
    out.push_back(fmt::format("Mozilla/5.0 ({}) {} Chrome/{} Safari/537.36", kLinux[i % std::size(kLinux)],
                              kEngine, version(i)));
  }
  for (int n = 0; n < 5; ++n, ++i) {
    out.push_back(fmt::format("Mozilla/5.0 ({}) {} Chrome/{} Safari/537.36", kMac[i % std::size(kMac)],
                              kEngine, version(i)));
  }
  return out;
}

void PutBE24(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(uint8_t(v >> 16));
  tools::PutBE16(b, uint16_t(v));
}

}  // namespace

const std::vector<std::string>& UserAgents() {
  // Built on the first call. The language runs this initialisation once even when callers race,
  // and the table is not changed afterwards, so the returned reference can be shared.
  static const std::vector<std::string> table = MakeUserAgents();
  return table;
}

std::vector<uint8_t> HttpRequest(const Base& base, bool post, std::span<const uint8_t> b, tools::Rand& rand) {
  size_t head_len = b.size();
  // Decides how much of `b` goes into the URL. The casts keep the difference signed, as a short
  // `b` would otherwise wrap to a huge number. With IVSize 16 and 200 bytes, 154 > 64, so the URL
  // takes 46..110 bytes and the rest becomes the body. The largest pick, IVSize + 94, is still
  // below b.size() here, so the indexing and the final subspan stay in range.
  if (static_cast<long long>(b.size()) - static_cast<long long>(base.IVSize) - 30 > 64) {
    head_len = base.IVSize + 30 + rand.Intn(65);
  }
  std::string host_text = base.Host;
  std::string custom;
  if (!base.Param.empty()) {
    if (const size_t hash = base.Param.find('#'); hash != std::string::npos) {
      host_text = base.Param.substr(0, hash);
      // Text after '#' replaces the standard headers. Real newlines are expanded first, then the
      // two-character sequence backslash-n. In the other order, the newlines made from the escapes
      // would be expanded again into "\r\r\n".
      custom = ReplaceAll(ReplaceAll(base.Param.substr(hash + 1), "\n", "\r\n"), "\\n", "\r\n");
    } else {
      host_text = base.Param;
    }
  }
  const std::string host = PickOne(host_text, rand);

  std::vector<uint8_t> out;
  out.reserve(head_len * 3 + 512 + b.size());
  Append(out, post ? "POST /" : "GET /");
  // Each byte becomes three characters, for example 0x0a becomes "%0a", which is why the
  // reservation counts head_len three times.
  for (size_t i = 0; i < head_len; ++i) Append(out, fmt::format("%{:02x}", b[i]));
  Append(out, " HTTP/1.1\r\nHost: ");
  Append(out, host);
  if (base.Port != 80) Append(out, fmt::format(":{}", base.Port));
  Append(out, "\r\n");
  // With custom headers, the user agent, accept lines, multipart type and connection lines are all
  // left out, for POST as well. Both branches must end the head with a blank line.
  if (!custom.empty()) {
    Append(out, custom);
    Append(out, "\r\n\r\n");
  } else {
    const auto& agents = UserAgents();
    Append(out, "User-Agent: ");
    Append(out, agents[rand.Intn(agents.size())]);
    Append(out,
           "\r\nAccept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
           "Accept-Language: en-US,en;q=0.8\r\nAccept-Encoding: gzip, deflate\r\n");
    if (post) {
      static constexpr std::string_view kChars =
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
      Append(out, "Content-Type: multipart/form-data; boundary=");
      for (int i = 0; i < 32; ++i) out.push_back(uint8_t(kChars[rand.Intn(kChars.size())]));
      Append(out, "\r\n");
    }
    Append(out, "DNT: 1\r\nConnection: keep-alive\r\n\r\n");
  }
  Append(out, b.subspan(head_len));
  return out;
}

// Searches from the start of `data` on each call, so a separator split between two reads is found
// once the caller has joined the pieces.
std::optional<size_t> HttpHeadEnd(std::span<const uint8_t> data) {
  static constexpr uint8_t kSep[] = {'\r', '\n', '\r', '\n'};
  const auto it = std::search(data.begin(), data.end(), std::begin(kSep), std::end(kSep));
  if (it == data.end()) return std::nullopt;
  return static_cast<size_t>(it - data.begin()) + 4;
}

std::vector<uint8_t> RandomHeadPacket(tools::Rand& rand) {
  std::vector<uint8_t> out;
  tools::AppendRandBytes(out, rand.Intn(96) + 4, rand);
  // The checksum is computed before PutLE32 appends to `out`, so it covers just the random bytes.
  // The whole packet is 8..103 bytes long.
  tools::PutLE32(out, ~tools::Crc32(out));
  return out;
}

std::array<uint8_t, kTlsHashSize> TlsHash(std::span<const uint8_t> hash_key, std::span<const uint8_t> data) {
  const auto full = tools::HmacSHA1(hash_key, data);
  std::array<uint8_t, kTlsHashSize> out{};
  std::copy_n(full.begin(), kTlsHashSize, out.begin());
  return out;
}

std::string TlsHost(const Base& base, tools::Rand& rand) {
  std::string text = base.Param.empty() ? base.Host : base.Param;
  if (!text.empty() && text.back() >= '0' && text.back() <= '9') text.clear();
  return PickOne(text, rand);
}

std::vector<uint8_t> TlsClientHello(std::span<const uint8_t> hash_key, std::span<const uint8_t> client_id,
                                    std::string_view host, uint32_t now, tools::Rand& rand) {
  // The suite list starts with its own byte length, 0x001c = 28, covering the 28 bytes after it.
  // Adding or removing a suite means changing that prefix as well.
  static constexpr uint8_t kSuites[] = {0x00, 0x1c, 0xc0, 0x2b, 0xc0, 0x2f, 0xcc, 0xa9, 0xcc, 0xa8,
                                        0xcc, 0x14, 0xcc, 0x13, 0xc0, 0x0a, 0xc0, 0x14, 0xc0, 0x09,
                                        0xc0, 0x13, 0x00, 0x9c, 0x00, 0x35, 0x00, 0x2f, 0x00, 0x0a};
  static constexpr uint8_t kSigAlgs[] = {0x00, 0x0d, 0x00, 0x16, 0x00, 0x14, 0x06, 0x01, 0x06,
                                         0x03, 0x05, 0x01, 0x05, 0x03, 0x04, 0x01, 0x04, 0x03,
                                         0x03, 0x01, 0x03, 0x03, 0x02, 0x01, 0x02, 0x03};
  static constexpr uint8_t kTail[] = {0x00, 0x05, 0x00, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00,  // status request
                                      0x00, 0x12, 0x00, 0x00,                                // SCT
                                      0x75, 0x50, 0x00, 0x00,                                // channel id
                                      0x00, 0x0b, 0x00, 0x02, 0x01, 0x00,  // EC point formats
                                      0x00, 0x0a, 0x00, 0x06, 0x00, 0x04, 0x00, 0x17, 0x00, 0x18};

  std::vector<uint8_t> ext = {0xff, 0x01, 0x00, 0x01, 0x00};
  // The server name extension nests three lengths. For "example.com", l is 11: the extension holds
  // 16 bytes, the list inside it 14 (one type byte, two length bytes, the name), and the name 11.
  const auto l = static_cast<uint16_t>(host.size());
  // The explicit length is needed because these literals contain zero bytes. A string_view made
  // from the bare literal would stop at the first one.
  Append(ext, std::string_view("\x00\x00", 2));
  tools::PutBE16(ext, uint16_t(l + 5));
  tools::PutBE16(ext, uint16_t(l + 3));
  ext.push_back(0);
  tools::PutBE16(ext, l);
  Append(ext, host);
  Append(ext, std::string_view("\x00\x17\x00\x00", 4));
  // The ticket is 128..384 random bytes, in steps of 16.
  const auto ticket_len = static_cast<uint16_t>(16 * (rand.Intn(17) + 8));
  Append(ext, std::string_view("\x00\x23", 2));
  tools::PutBE16(ext, ticket_len);
  tools::AppendRandBytes(ext, ticket_len, rand);
  Append(ext, kSigAlgs);
  Append(ext, kTail);

  std::vector<uint8_t> body = {0x03, 0x03};
  // The 32-byte client random is 4 bytes of big-endian time, 18 random bytes and a 10-byte tag
  // over those 22. In the finished record it starts at offset 11 (5 bytes of record header, 4 of
  // handshake header, 2 of version), so the tag lies at 33, the id length at 43 and the client id
  // at 44..75.
  std::vector<uint8_t> random = {uint8_t(now >> 24), uint8_t(now >> 16), uint8_t(now >> 8), uint8_t(now)};
  tools::AppendRandBytes(random, 18, rand);
  const auto tag = TlsHash(hash_key, random);
  Append(body, random);
  Append(body, tag);
  body.push_back(0x20);
  Append(body, client_id);
  Append(body, kSuites);
  body.push_back(0x01);
  body.push_back(0x00);
  tools::PutBE16(body, static_cast<uint16_t>(ext.size()));
  Append(body, ext);

  std::vector<uint8_t> out = {0x16, 0x03, 0x01};
  // The record length counts the 4-byte handshake header as well as the body, while the 24-bit
  // length after the type byte counts the body alone.
  tools::PutBE16(out, static_cast<uint16_t>(body.size() + 4));
  out.push_back(0x01);
  PutBE24(out, static_cast<uint32_t>(body.size()));
  Append(out, body);
  return out;
}

// Needs just the first 43 bytes: the tag at 33..42 must match the 22 bytes at 11..32, the same
// layout as in the hello.
bool TlsServerRandomValid(std::span<const uint8_t> hash_key, std::span<const uint8_t> flight) {
  if (flight.size() < 33 + kTlsHashSize) return false;
  const auto h = TlsHash(hash_key, flight.subspan(11, 22));
  return std::equal(h.begin(), h.end(), flight.begin() + 33);
}

Result<void> TlsVerifyServerFlight(std::span<const uint8_t> hash_key, std::span<const uint8_t> flight) {
  if (flight.size() < kTlsMinServerFlight) return common::Fail(ErrTlsTooShort);
  if (!TlsServerRandomValid(hash_key, flight)) return common::Fail(ErrTlsHmac);
  // The last 10 bytes must be the tag of everything before them. A flight cut short, or one with
  // further bytes behind it, therefore fails here even when its random is valid.
  const auto h = TlsHash(hash_key, flight.first(flight.size() - kTlsHashSize));
  if (!std::equal(h.begin(), h.end(), flight.end() - kTlsHashSize)) return common::Fail(ErrTlsHmac);
  return {};
}

std::vector<uint8_t> TlsFinishFlight(std::span<const uint8_t> hash_key, std::span<const uint8_t> held,
                                     tools::Rand& rand) {
  // The second record announces 0x20 = 32 payload bytes: 22 random ones and the 10-byte tag. The
  // tag covers the 33 bytes before it, including the change cipher spec. `held` is appended as it
  // is, so it must already be framed as records.
  std::vector<uint8_t> out = {0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, 0x20};
  tools::AppendRandBytes(out, 22, rand);
  const auto h = TlsHash(hash_key, out);
  Append(out, h);
  Append(out, held);
  return out;
}

namespace {
// The length field has 16 bits, so callers must keep the payload at or below 65535 bytes.
void AppendRecord(std::vector<uint8_t>& out, std::span<const uint8_t> payload) {
  Append(out, std::string_view("\x17\x03\x03", 3));
  tools::PutBE16(out, static_cast<uint16_t>(payload.size()));
  Append(out, payload);
}
}  // namespace

void TlsAppendRecords(std::vector<uint8_t>& out, std::span<const uint8_t> b) {
  // Empty input adds no record. 70000 bytes become records of 65535 and 4465.
  while (!b.empty()) {
    const size_t n = std::min(b.size(), kMaxRecordPayload);
    AppendRecord(out, b.first(n));
    b = b.subspan(n);
  }
}

void TlsAppendRandomRecords(std::vector<uint8_t>& out, std::span<const uint8_t> b, tools::Rand& rand) {
  while (b.size() > 2048) {
    // Picks 100..4195 bytes. The cap matters because as few as 2049 bytes may be left. For 5000
    // bytes and a pick of 3000, the remaining 2000 leave the loop and form the last record.
    const size_t n = std::min<size_t>(b.size(), 100 + rand.Intn(4096));
    AppendRecord(out, b.first(n));
    b = b.subspan(n);
  }
  if (!b.empty()) AppendRecord(out, b);
}

Result<void> TlsRecordReader::Feed(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  Append(held_, in);
  size_t at = 0;
  // Asks for more than a bare header, so a zero-length record at the very end stays held until
  // more bytes arrive.
  while (held_.size() - at > 5) {
    const uint8_t* p = held_.data() + at;
    if (p[0] != 0x17 || p[1] != 0x03 || p[2] != 0x03) {
      // Payloads of earlier good records in this call are already in `out` and stay there.
      held_.clear();
      return common::Fail(ErrTlsMagic);
    }
    const size_t len = tools::BE16(p + 3);
    if (held_.size() - at < len + 5) break;
    out.insert(out.end(), p + 5, p + 5 + len);
    at += len + 5;
  }
  // Whole records are removed in one go, and an incomplete one moves to the front for the next
  // call.
  held_.erase(held_.begin(), held_.begin() + static_cast<ptrdiff_t>(at));
  return {};
}

}  // namespace transport::ssr::obfs
