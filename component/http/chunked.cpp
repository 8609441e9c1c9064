/*
 * Turns framed bytes into body bytes with a state machine that can pause at any byte. Feed copies
 * chunk data straight to the output while remain_ counts it down, and gathers everything else in
 * line_ until an LF arrives. Line then judges the finished line by the current state and picks the
 * next one. Because state_, line_ and remain_ outlive a call, input may be split anywhere.
 */
#include "component/http/chunked.h"

#include <algorithm>
#include <charconv>

namespace component::http {

const common::Error ErrBadChunk("http: bad chunked request body");

namespace {
constexpr size_t kMaxLine = 4096;
}

common::Result<void> ChunkedDecoder::Line(std::string_view line) {
  switch (state_) {
    case State::kSize: {
      std::string_view hex = line.substr(0, line.find(';'));
      while (!hex.empty() && (hex.back() == ' ' || hex.back() == '\t')) hex.remove_suffix(1);
      uint64_t size = 0;
      auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), size, 16);
      // Rejects an empty size, one past 64 bits and trailing junk. "3;x=1" is cut to "3" above, so
      // remain_ becomes 3.
      if (hex.empty() || ec != std::errc{} || end != hex.data() + hex.size())
        return common::Fail(ErrBadChunk);
      remain_ = size;
      state_ = size == 0 ? State::kTrailer : State::kData;
      return {};
    }
    case State::kDataEnd:
      if (!line.empty()) return common::Fail(ErrBadChunk);
      state_ = State::kSize;
      return {};
    case State::kTrailer:
      if (line.empty()) state_ = State::kDone;
      return {};
    case State::kData:
    case State::kDone:
      break;
  }
  return {};
}

common::Result<size_t> ChunkedDecoder::Feed(std::string_view in, std::string& out) {
  size_t used = 0;
  while (used < in.size() && state_ != State::kDone) {
    if (state_ == State::kData) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(remain_, in.size() - used));
      out.append(in.substr(used, n));
      used += n;
      remain_ -= n;
      if (remain_ == 0) state_ = State::kDataEnd;
      continue;
    }
    auto nl = in.find('\n', used);
    size_t take = (nl == std::string_view::npos ? in.size() : nl + 1) - used;
    // Tested before appending, with earlier calls' bytes and the line ending counted, so line_
    // stays within kMaxLine.
    if (line_.size() + take > kMaxLine) return common::Fail(ErrBadChunk);
    line_.append(in.substr(used, take));
    used += take;
    if (nl == std::string_view::npos) break;
    if (line_.size() < 2 || line_[line_.size() - 2] != '\r') return common::Fail(ErrBadChunk);
    std::string line = std::move(line_);
    line_.clear();
    line.resize(line.size() - 2);
    auto r = Line(line);
    if (!r) return common::Fail(r.error());
  }
  return used;
}

}  // namespace component::http
