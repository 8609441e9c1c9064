/*
 * Builds the bytes a simple-obfs client sends, a WebSocket upgrade request or TLS-shaped records,
 * and finds the payload in what comes back. Random values are drawn first and passed in, so the
 * builders' output depends on their arguments alone. FindHeadEnd relies on its caller to remember
 * how far it has searched, while RecordReader keeps its own place between calls, so its input may
 * be split anywhere.
 */
#include "transport/simple_obfs/codec.h"

#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "common/convert/base64.h"
#include "lib/crypto/digest.h"

namespace transport::simple_obfs {
namespace {

bool FillRandom(std::span<uint8_t> out) { return lib::crypto::RandomBytes(out).has_value(); }

// Big-endian, as in TLS length fields; bits above the low 16 are dropped, so v must not exceed
// 65535.
void Put16(std::vector<uint8_t>& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

constexpr uint8_t kCipherSuites[] = {
    0xc0, 0x2c, 0xc0, 0x30, 0x00, 0x9f, 0xcc, 0xa9, 0xcc, 0xa8, 0xcc, 0xaa, 0xc0, 0x2b,
    0xc0, 0x2f, 0x00, 0x9e, 0xc0, 0x24, 0xc0, 0x28, 0x00, 0x6b, 0xc0, 0x23, 0xc0, 0x27,
    0x00, 0x67, 0xc0, 0x0a, 0xc0, 0x14, 0x00, 0x39, 0xc0, 0x09, 0xc0, 0x13, 0x00, 0x33,
    0x00, 0x9d, 0x00, 0x9c, 0x00, 0x3d, 0x00, 0x3c, 0x00, 0x35, 0x00, 0x2f, 0x00, 0xff,
};
// ClientHello's fixed totals count these 56 bytes and the 66 of kTailExtensions, so resizing a
// table means changing those totals too.
static_assert(sizeof kCipherSuites == 56);

// EC point formats, supported groups, signature algorithms, encrypt-then-MAC, extended master secret.
constexpr uint8_t kTailExtensions[] = {
    0x00, 0x0b, 0x00, 0x04, 0x03, 0x01, 0x00, 0x02,                                            //
    0x00, 0x0a, 0x00, 0x0a, 0x00, 0x08, 0x00, 0x1d, 0x00, 0x17, 0x00, 0x19, 0x00, 0x18,        //
    0x00, 0x0d, 0x00, 0x20, 0x00, 0x1e, 0x06, 0x01, 0x06, 0x02, 0x06, 0x03, 0x05, 0x01, 0x05,  //
    0x02, 0x05, 0x03, 0x04, 0x01, 0x04, 0x02, 0x04, 0x03, 0x03, 0x01, 0x03, 0x02, 0x03, 0x03,  //
    0x02, 0x01, 0x02, 0x02, 0x02, 0x03,                                                        //
    0x00, 0x16, 0x00, 0x00,                                                                    //
    0x00, 0x17, 0x00, 0x00,
};
static_assert(sizeof kTailExtensions == 8 + 14 + 36 + 4 + 4);

}  // namespace

const common::Error ErrRandom = common::Error::Sentinel("simple-obfs: random source failed");

common::Result<RequestRandom> DrawRequestRandom() {
  // One generator per thread needs no lock; it picks only the version numbers, while the key comes
  // from the cryptographic source.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  RequestRandom r;
  r.ua_minor = std::uniform_int_distribution<int>(0, 53)(rng);
  r.ua_patch = std::uniform_int_distribution<int>(0, 1)(rng);
  if (!FillRandom(r.key)) return common::Fail(ErrRandom);
  return r;
}

std::string UpgradeRequestHead(std::string_view host, std::string_view port, size_t body_len,
                               const RequestRandom& rnd) {
  std::string out = "GET / HTTP/1.1\r\nHost: ";
  out += host;
  if (port != "80") {
    out += ':';
    out += port;
  }
  out += fmt::format("\r\nUser-Agent: curl/7.{}.{}\r\n", rnd.ua_minor, rnd.ua_patch);
  if (body_len > 0) out += fmt::format("Content-Length: {}\r\n", body_len);
  const std::string_view key(reinterpret_cast<const char*>(rnd.key.data()), rnd.key.size());
  out += "Connection: Upgrade\r\nSec-Websocket-Key: ";
  out += common::convert::EncodeBase64(key, common::convert::Base64Alphabet::URL);
  out += "\r\nUpgrade: websocket\r\n\r\n";
  return out;
}

std::optional<size_t> FindHeadEnd(std::span<const uint8_t> head, size_t from) {
  static constexpr std::string_view kEnd = "\r\n\r\n";
  // A terminator can begin up to three bytes before `from`: if 10 searched bytes end in CR LF CR
  // and an LF arrives, the search restarts at 7 and returns 11.
  from = from > 3 ? from - 3 : 0;
  if (from >= head.size()) return std::nullopt;
  auto it = std::search(head.begin() + from, head.end(), kEnd.begin(), kEnd.end());
  if (it == head.end()) return std::nullopt;
  return static_cast<size_t>(it - head.begin()) + kEnd.size();
}

common::Result<HelloRandom> DrawHelloRandom() {
  HelloRandom r;
  if (!FillRandom(r.random) || !FillRandom(r.session_id)) return common::Fail(ErrRandom);
  return r;
}

// The lengths nest: with a 100-byte ticket and an 11-byte name the record says 323, the handshake
// 319 and the extensions 190, for 328 bytes in all. A field that changes size must be carried into
// each length around it.
std::vector<uint8_t> ClientHello(std::string_view server, std::span<const uint8_t> ticket, uint32_t unix_time,
                                 const HelloRandom& rnd) {
  const size_t d = ticket.size();
  const size_t s = server.size();
  std::vector<uint8_t> out;
  out.reserve(217 + d + s);
  out.insert(out.end(), {0x16, 0x03, 0x01});
  Put16(out, 212 + d + s);
  out.insert(out.end(), {0x01, 0x00});
  Put16(out, 208 + d + s);
  out.insert(out.end(), {0x03, 0x03});
  // The time fills the first four of TLS's 32 random bytes, high byte first; rnd.random supplies
  // the other 28.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(unix_time >> shift));
  out.insert(out.end(), rnd.random.begin(), rnd.random.end());
  out.push_back(32);
  out.insert(out.end(), rnd.session_id.begin(), rnd.session_id.end());
  Put16(out, sizeof kCipherSuites);
  out.insert(out.end(), std::begin(kCipherSuites), std::end(kCipherSuites));
  out.insert(out.end(), {0x01, 0x00});
  Put16(out, 79 + d + s);
  // session ticket
  out.insert(out.end(), {0x00, 0x23});
  Put16(out, d);
  out.insert(out.end(), ticket.begin(), ticket.end());
  // server name: list length, host-name type, name length, name
  out.insert(out.end(), {0x00, 0x00});
  Put16(out, s + 5);
  Put16(out, s + 3);
  out.push_back(0x00);
  Put16(out, s);
  out.insert(out.end(), server.begin(), server.end());
  out.insert(out.end(), std::begin(kTailExtensions), std::end(kTailExtensions));
  return out;
}

// `out` must hold 5 + payload.size() bytes and not overlap the payload, since the header is
// written before the copy.
std::span<uint8_t> AppDataRecord(std::span<const uint8_t> payload, std::span<uint8_t> out) {
  out[0] = 0x17;
  out[1] = 0x03;
  out[2] = 0x03;
  out[3] = static_cast<uint8_t>(payload.size() >> 8);
  out[4] = static_cast<uint8_t>(payload.size());
  std::copy(payload.begin(), payload.end(), out.begin() + 5);
  return out.first(5 + payload.size());
}

// Returns at the first payload it meets, so one call never joins two records; the caller passes
// the rest again from `used`. With max above 0, an empty payload means the input held only
// framing.
RecordReader::Step RecordReader::Next(std::span<const uint8_t> in, size_t max) {
  Step step;
  while (step.used < in.size()) {
    const size_t avail = in.size() - step.used;
    switch (phase_) {
      case Phase::Prefix: {
        const size_t k = std::min(skip_, avail);
        skip_ -= k;
        step.used += k;
        if (skip_ == 0) {
          phase_ = Phase::Length;
          have_ = 0;
        }
        break;
      }
      case Phase::Length:
        len_[have_++] = in[step.used++];
        if (have_ == 2) {
          // Big-endian: 0x01 0x2c gives 300. An empty record must end here, or the Payload phase
          // would return with nothing to take.
          remain_ = size_t{len_[0]} << 8 | len_[1];
          phase_ = Phase::Payload;
          if (remain_ == 0) EndRecord();
        }
        break;
      case Phase::Payload: {
        const size_t n = std::min({remain_, avail, max});
        if (n == 0) return step;
        step.payload = in.subspan(step.used, n);
        step.used += n;
        Took(n);
        return step;
      }
    }
  }
  return step;
}

void RecordReader::Took(size_t n) {
  // With n beyond remain_ the unsigned count would wrap, and later framing would pass as payload.
  remain_ -= n;
  if (remain_ == 0) EndRecord();
}

void RecordReader::EndRecord() {
  phase_ = Phase::Prefix;
  // Setting both lets AtBoundary tell an untouched prefix from a partly skipped one.
  prefix_ = skip_ = kRecordPrefix;
}

bool RecordReader::AtBoundary() const {
  return (phase_ == Phase::Prefix && skip_ == prefix_) || (phase_ == Phase::Length && have_ == 0);
}

}  // namespace transport::simple_obfs
