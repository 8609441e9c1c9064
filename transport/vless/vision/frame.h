// The Vision flow's byte-level pieces, free of I/O so they can be tested and fuzzed alone: the frame
// layout (16-byte user id in a side's first frame only, command, content length, padding length),
// the detection of inner TLS over the chunks both directions see, padding lengths, the split of large
// writes at inner record boundaries, and an incremental frame reader.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace transport::vless::vision {

inline constexpr uint8_t kCommandPaddingContinue = 0;
inline constexpr uint8_t kCommandPaddingEnd = 1;
inline constexpr uint8_t kCommandPaddingDirect = 2;

inline constexpr size_t kUUIDLen = 16;
inline constexpr size_t kHeaderLen = 5;
inline constexpr size_t kFirstHeaderLen = kUUIDLen + kHeaderLen;
// A frame's header and content fit in one 8 KiB buffer; reads ask for at least that much.
inline constexpr size_t kBufferSize = 8192;
inline constexpr size_t kMaxPieceLen = kBufferSize - kFirstHeaderLen;  // 8171
// The start of an inner TLS application-data record.
inline constexpr std::array<uint8_t, 3> kApplicationDataStart = {0x17, 0x03, 0x03};
// Chunks inspected for inner TLS, both directions counted together.
inline constexpr int kPacketsToFilter = 8;

using UserID = std::array<uint8_t, kUUIDLen>;

// What the inner bytes revealed so far. Shared by both directions of one connection; its owner
// guards it.
struct TrafficState {
  int packets_to_filter = kPacketsToFilter;
  bool is_tls = false;                  // an inner ClientHello or TLS handshake record was seen
  bool is_tls12_or_above = false;       // an inner ServerHello was seen
  bool enable_xtls = false;             // inner TLS 1.3 with a suite that allows direct copy
  uint16_t cipher = 0;                  // the suite the ServerHello chose
  uint32_t remaining_server_hello = 0;  // ServerHello bytes still expected
};

// The TLS 1.3 suite's name, or "" when the id is not a TLS 1.3 suite.
std::string_view CipherSuiteName(uint16_t id);

// Inspects one chunk of inner bytes (a written buffer or the content of a read) and lowers the count
// of chunks still to inspect. Call only while packets_to_filter is above 0.
void FilterTLS(TrafficState& state, std::span<const uint8_t> chunk);

// Padding for `content_len` bytes of content, from a uniform random value: none from 900 bytes on;
// else, with long padding, enough to bring the frame body to 900..1399 bytes; else 0..255.
size_t PaddingLength(size_t content_len, bool long_padding, uint32_t random);

// Appends one frame to `out`: the user id when `uuid` is given, command, lengths, content and
// `padding` zero bytes. Content is at most 65535 bytes, and so is padding.
void AppendFrame(std::vector<uint8_t>& out, uint8_t command, std::span<const uint8_t> content, size_t padding,
                 const UserID* uuid);

// The lengths of the pieces a write is cut into before padding: whole below 8171 bytes; otherwise
// pieces end at the last inner application-data record header of what is left (when it lies 21 to
// 8171 bytes in), else after 4096 bytes, until less than 8171 bytes remain.
std::vector<size_t> ReshapeLengths(std::span<const uint8_t> data);

// "XTLS Vision read unknown command: %d"
common::Error UnknownCommandError(uint8_t command);

// Reads the frames of the padded phase from the stream they arrive on. Each chunk handed in may end
// anywhere; Want() tells how much may be read next without crossing the end of the current frame,
// which a caller on a real stream keeps to, since the bytes after a final frame (command 1 or 2)
// belong to another layer.
class FrameReader {
 public:
  explicit FrameReader(const UserID& uuid) : uuid_(uuid) {}

  // Bytes up to the end of the current part of the frame (header, content or padding); 0 once a
  // final frame has been read whole.
  size_t Want() const;
  // A frame with command 1 or 2 has been read whole: what follows comes plain (1) or raw on the
  // socket (2).
  bool Ended() const { return stage_ == Stage::kEnded; }
  // The next bytes are content of the current frame.
  bool InContent() const { return stage_ == Stage::kContent; }
  uint8_t LastCommand() const { return command_; }

  struct Fed {
    size_t content = 0;   // content bytes, moved to the front of the chunk
    size_t consumed = 0;  // bytes of the chunk that belonged to frames; the rest follows the end
  };
  // Parses `chunk` in place. Fails on a first frame for another user ("XTLS Vision server
  // responded unknown UUID: %s") and on an unknown command, before any content of that frame.
  common::Result<Fed> Feed(std::span<uint8_t> chunk);

 private:
  enum class Stage { kHeader, kContent, kPadding, kEnded };
  common::Result<void> TakeHeader();
  void NextFrame();

  UserID uuid_;
  Stage stage_ = Stage::kHeader;
  bool want_uuid_ = true;
  uint8_t command_ = kCommandPaddingContinue;
  size_t content_ = 0;
  size_t padding_ = 0;
  std::array<uint8_t, kFirstHeaderLen> header_{};
  size_t header_have_ = 0;
};

}  // namespace transport::vless::vision
