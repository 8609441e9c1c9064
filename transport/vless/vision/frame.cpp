/*
 * Recognises a TLS handshake inside the proxied stream and writes and reads the padded frames that
 * carry it. FilterTLS looks at one chunk after another and keeps its findings in the caller's
 * TrafficState, among them whether direct copy is allowed. On the way out, ReshapeLengths cuts
 * large buffers, PaddingLength picks a size and AppendFrame lays out the frame. FrameReader undoes
 * this for input split at any point and stops after the first frame whose command is not continue;
 * the bytes after that frame are left to the caller.
 */
#include "transport/vless/vision/frame.h"

#include <algorithm>
#include <cstring>

#include "common/utils/uuid.h"
#include "log/log.h"

namespace transport::vless::vision {

namespace {

constexpr uint8_t kServerHandshakeStart[] = {0x16, 0x03, 0x03};
constexpr uint8_t kClientHandshakeStart[] = {0x16, 0x03};
constexpr uint8_t kTls13SupportedVersion[] = {0x00, 0x2B, 0x00, 0x02, 0x03, 0x04};
// Listed in CipherSuiteName as TLS_AES_128_CCM_8_SHA256. A connection using it still counts as TLS
// 1.3, but FilterTLS leaves enable_xtls unset.
constexpr uint16_t kSuiteNoDirectCopy = 0x1305;

constexpr size_t kLongPaddingBase = 900;
constexpr uint32_t kLongPaddingRange = 500;
constexpr uint32_t kShortPaddingRange = 256;
constexpr size_t kCutLen = 4096;

// Position of the first occurrence of `pattern` in `data`, or -1.
template <size_t N>
ptrdiff_t Find(std::span<const uint8_t> data, const uint8_t (&pattern)[N]) {
  auto it = std::search(data.begin(), data.end(), pattern, pattern + N);
  return it == data.end() ? -1 : it - data.begin();
}

ptrdiff_t FindLast(std::span<const uint8_t> data, std::span<const uint8_t> pattern) {
  auto it = std::find_end(data.begin(), data.end(), pattern.begin(), pattern.end());
  return it == data.end() ? -1 : it - data.begin();
}

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

std::string_view CipherSuiteName(uint16_t id) {
  switch (id) {
    case 0x1301:
      return "TLS_AES_128_GCM_SHA256";
    case 0x1302:
      return "TLS_AES_256_GCM_SHA384";
    case 0x1303:
      return "TLS_CHACHA20_POLY1305_SHA256";
    case 0x1304:
      return "TLS_AES_128_CCM_SHA256";
    case 0x1305:
      return "TLS_AES_128_CCM_8_SHA256";
    default:
      // An empty name also means no direct copy: FilterTLS sets enable_xtls only for a suite
      // listed here.
      return {};
  }
}

void FilterTLS(TrafficState& s, std::span<const uint8_t> chunk) {
  // Each call uses up one chunk of the budget; a verdict further down sets it to 0 to end the
  // filtering early.
  s.packets_to_filter--;
  const size_t size = chunk.size();
  ptrdiff_t p = Find(chunk, kServerHandshakeStart);
  if (p >= 0) {
    const auto at = static_cast<size_t>(p);
    if (size > at + 5) {
      if (chunk[0] == 0x16 && chunk[1] == 0x03 && chunk[2] == 0x03) s.is_tls = true;
      if (chunk[5] == 2) {
        // The record's length field leaves out its own 5-byte header, so a length of 122 gives 127
        // bytes to look through, possibly over several chunks.
        s.remaining_server_hello = static_cast<uint16_t>(Be16(&chunk[at + 3]) + 5);
        s.is_tls12_or_above = true;
        if (size - at >= 79 && s.remaining_server_hello >= 79) {
          const size_t session_id_len = chunk[at + 43];
          const size_t suite_at = at + 44 + session_id_len;
          // The session id length comes from the peer, so the position is checked against the
          // chunk before the read. With a 32-byte id the suite is at at + 76.
          if (suite_at + 2 <= size) s.cipher = Be16(&chunk[suite_at]);
        }
      }
    }
  } else {
    p = Find(chunk, kClientHandshakeStart);
    if (p >= 0 && size > static_cast<size_t>(p) + 5 && chunk[static_cast<size_t>(p) + 5] == 1)
      s.is_tls = true;
  }
  if (s.remaining_server_hello > 0) {
    // The hello starts at the match, or at 0 when this chunk only continues it. With 127 bytes due
    // and 100 here, 27 stay for the next call.
    const size_t start = std::min(static_cast<size_t>(std::max<ptrdiff_t>(p, 0)), size);
    const size_t taken = std::min<size_t>(s.remaining_server_hello, size - start);
    s.remaining_server_hello -= static_cast<uint32_t>(taken);
    if (Find(chunk.subspan(start, taken), kTls13SupportedVersion) >= 0) {
      const std::string_view name = CipherSuiteName(s.cipher);
      if (!name.empty() && s.cipher != kSuiteNoDirectCopy) s.enable_xtls = true;
      logging::Debugln("XTLS Vision found TLS 1.3, packetLength={}， CipherSuite={}", size, name);
      s.packets_to_filter = 0;
      return;
    }
    // The whole hello has passed without the TLS 1.3 extension, so the version is settled as 1.2
    // and enable_xtls is not touched.
    if (s.remaining_server_hello == 0) {
      logging::Debugln("XTLS Vision found TLS 1.2, packetLength={}", size);
      s.packets_to_filter = 0;
      return;
    }
    logging::Debugln(
        "XTLS Vision found inconclusive server hello, packetLength={}, remainingServerHelloBytes={}", size,
        s.remaining_server_hello);
  }
  if (s.packets_to_filter <= 0) logging::Debugln("XTLS Vision stop filtering");
}

size_t PaddingLength(size_t content_len, bool long_padding, uint32_t random) {
  if (content_len >= kLongPaddingBase) return 0;
  // For 517 content bytes and random 1234 this gives 234 + 900 - 517 = 617, a total of 1134. The
  // subtraction cannot wrap, as content of 900 or more has returned above.
  if (long_padding) return random % kLongPaddingRange + kLongPaddingBase - content_len;
  return random % kShortPaddingRange;
}

void AppendFrame(std::vector<uint8_t>& out, uint8_t command, std::span<const uint8_t> content, size_t padding,
                 const UserID* uuid) {
  const size_t at = out.size();
  // Grows out once and then writes through a pointer. content must not point into out, since the
  // resize may move its storage. Both lengths get two bytes in the header, so neither may exceed
  // 65535.
  out.resize(at + (uuid ? kFirstHeaderLen : kHeaderLen) + content.size() + padding);
  uint8_t* p = out.data() + at;
  if (uuid) {
    std::memcpy(p, uuid->data(), kUUIDLen);
    p += kUUIDLen;
  }
  p[0] = command;
  p[1] = static_cast<uint8_t>(content.size() >> 8);
  p[2] = static_cast<uint8_t>(content.size());
  p[3] = static_cast<uint8_t>(padding >> 8);
  p[4] = static_cast<uint8_t>(padding);
  p += kHeaderLen;
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!content.empty()) std::memcpy(p, content.data(), content.size());
  std::memset(p + content.size(), 0, padding);
  logging::Debugln("XTLS Vision write padding: command={}, payloadLen={}, paddingLen={}", command,
                   content.size(), padding);
}

std::vector<size_t> ReshapeLengths(std::span<const uint8_t> data) {
  std::vector<size_t> pieces;
  // The last record header of what is left is the last one of the whole while it lies in what is
  // left: one search serves every cut.
  const ptrdiff_t last = FindLast(data, kApplicationDataStart);
  size_t off = 0;
  while (data.size() - off >= kMaxPieceLen) {
    const ptrdiff_t x = last >= static_cast<ptrdiff_t>(off) ? last - static_cast<ptrdiff_t>(off) : -1;
    // Cuts in front of the last application data header if that makes a piece of acceptable size,
    // else after 4096 bytes. Once a cut has landed on the header, x is 0 and the later cuts fall
    // back to 4096.
    const size_t cut =
        x >= static_cast<ptrdiff_t>(kFirstHeaderLen) && x <= static_cast<ptrdiff_t>(kMaxPieceLen)
            ? static_cast<size_t>(x)
            : kCutLen;
    pieces.push_back(cut);
    off += cut;
  }
  // Empty data still yields one piece of length 0, and the pieces add up to data.size().
  if (off < data.size() || pieces.empty()) pieces.push_back(data.size() - off);
  return pieces;
}

common::Error UnknownCommandError(uint8_t command) {
  return common::Errorf("XTLS Vision read unknown command: {}", command);
}

// Bytes still missing from the current part. NextFrame skips empty parts, so 0 means the last
// frame has ended. A reader that has returned an error must not be fed again.
size_t FrameReader::Want() const {
  switch (stage_) {
    case Stage::kHeader:
      return (want_uuid_ ? kFirstHeaderLen : kHeaderLen) - header_have_;
    case Stage::kContent:
      return content_;
    case Stage::kPadding:
      return padding_;
    case Stage::kEnded:
      break;
  }
  return 0;
}

common::Result<void> FrameReader::TakeHeader() {
  const uint8_t* h = header_.data();
  if (want_uuid_) {
    // The user id stands only in front of the first frame; later headers are kHeaderLen bytes.
    want_uuid_ = false;
    if (!std::equal(uuid_.begin(), uuid_.end(), h)) {
      common::utils::UUID got;
      std::copy(h, h + kUUIDLen, got.bytes.begin());
      auto err = common::Errorf("XTLS Vision server responded unknown UUID: {}", got.String());
      logging::Errorln("{}", err.Text());
      return common::Fail(std::move(err));
    }
    h += kUUIDLen;
  }
  command_ = h[0];
  content_ = Be16(h + 1);
  padding_ = Be16(h + 3);
  header_have_ = 0;
  logging::Debugln("XTLS Vision read padding: command={}, payloadLen={}, paddingLen={}", command_, content_,
                   padding_);
  if (command_ > kCommandPaddingDirect) {
    auto err = UnknownCommandError(command_);
    logging::Debugln("{}", err.Text());
    return common::Fail(std::move(err));
  }
  stage_ = Stage::kContent;
  NextFrame();
  return {};
}

// Moves past parts that are done: an empty content, an empty padding, a finished frame.
void FrameReader::NextFrame() {
  // The order matters: a frame with neither content nor padding passes through both checks in one
  // call.
  if (stage_ == Stage::kContent && content_ == 0) stage_ = Stage::kPadding;
  if (stage_ == Stage::kPadding && padding_ == 0) {
    stage_ = command_ == kCommandPaddingContinue ? Stage::kHeader : Stage::kEnded;
  }
}

// Gathers the content at the front of chunk, over headers and padding. A final frame with 10
// content and 3 padding bytes, followed by 4 raw bytes, gives content 10 and consumed 18; the raw
// bytes stay where they were, at chunk[18].
common::Result<FrameReader::Fed> FrameReader::Feed(std::span<uint8_t> chunk) {
  Fed fed;
  size_t pos = 0;
  while (pos < chunk.size() && stage_ != Stage::kEnded) {
    const size_t n = std::min(Want(), chunk.size() - pos);
    switch (stage_) {
      case Stage::kHeader:
        std::memcpy(header_.data() + header_have_, chunk.data() + pos, n);
        header_have_ += n;
        if (header_have_ == (want_uuid_ ? kFirstHeaderLen : kHeaderLen)) {
          if (auto r = TakeHeader(); !r) return common::Fail(r.error());
        }
        break;
      case Stage::kContent:
        // Source and target can overlap, as when 10 bytes move from offset 5 to 0, so memcpy would
        // not do.
        if (fed.content != pos) std::memmove(chunk.data() + fed.content, chunk.data() + pos, n);
        fed.content += n;
        content_ -= n;
        NextFrame();
        break;
      case Stage::kPadding:
        padding_ -= n;
        NextFrame();
        break;
      case Stage::kEnded:
        break;
    }
    pos += n;
  }
  fed.consumed = pos;
  return fed;
}

}  // namespace transport::vless::vision
