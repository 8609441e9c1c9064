/*
 * Encodes frame headers and rebuilds frames from a byte stream. Feed fills the nine header bytes,
 * then the payload, and carries an unfinished frame over to the next call, so input may be cut
 * anywhere. Wanted reads the same two counters, header_have_ and payload_want_, to tell how much
 * is still due.
 */
#include "transport/sudoku/multiplex/frame.h"

#include <algorithm>

namespace transport::sudoku::multiplex {

std::array<uint8_t, kFrameHeaderSize> EncodeFrameHeader(uint8_t type, uint32_t id, uint32_t length) {
  return {type,
          static_cast<uint8_t>(id >> 24),
          static_cast<uint8_t>(id >> 16),
          static_cast<uint8_t>(id >> 8),
          static_cast<uint8_t>(id),
          static_cast<uint8_t>(length >> 24),
          static_cast<uint8_t>(length >> 16),
          static_cast<uint8_t>(length >> 8),
          static_cast<uint8_t>(length)};
}

size_t FrameReader::Wanted() const {
  if (header_have_ < kFrameHeaderSize) return kFrameHeaderSize - header_have_;
  // The floor of 1 applies after a rejected length, which leaves the header full and no payload
  // due.
  return std::max<size_t>(payload_want_, 1);
}

common::Result<void> FrameReader::Feed(std::span<const uint8_t> bytes, std::vector<Frame>& out) {
  if (failed_) return std::unexpected(*failed_);
  auto fail = [this](common::Error e) -> common::Result<void> {
    failed_ = e;
    return std::unexpected(std::move(e));
  };
  while (!bytes.empty()) {
    if (header_have_ < kFrameHeaderSize) {
      const size_t n = std::min(bytes.size(), kFrameHeaderSize - header_have_);
      std::copy_n(bytes.begin(), n, header_.begin() + static_cast<std::ptrdiff_t>(header_have_));
      header_have_ += n;
      bytes = bytes.subspan(n);
      if (header_have_ < kFrameHeaderSize) break;
      // Bytes are widened before the shift because a uint8_t would promote to signed int. 00 04 00
      // 01 gives 262145, one over the limit.
      const uint32_t length = (uint32_t{header_[5]} << 24) | (uint32_t{header_[6]} << 16) |
                              (uint32_t{header_[7]} << 8) | header_[8];
      if (length > kMaxFramePayload) return fail(common::Errorf("invalid mux frame length: {}", length));
      frame_.type = header_[0];
      frame_.id = (uint32_t{header_[1]} << 24) | (uint32_t{header_[2]} << 16) | (uint32_t{header_[3]} << 8) |
                  header_[4];
      frame_.payload.clear();
      // Reserved after the length check, so a header can claim at most 256 KiB here.
      frame_.payload.reserve(length);
      payload_want_ = length;
    }
    // A zero length copies nothing and falls through, so the frame completes even when the header
    // used up the input.
    const size_t n = std::min(bytes.size(), payload_want_);
    frame_.payload.insert(frame_.payload.end(), bytes.begin(),
                          bytes.begin() + static_cast<std::ptrdiff_t>(n));
    payload_want_ -= n;
    bytes = bytes.subspan(n);
    if (payload_want_ > 0) break;
    header_have_ = 0;
    if (frame_.type < kFrameOpen || frame_.type > kFrameReset) {
      return fail(common::Errorf("unknown mux frame type: {}", frame_.type));
    }
    out.push_back(std::move(frame_));
    frame_ = Frame{};
  }
  return {};
}

}  // namespace transport::sudoku::multiplex
