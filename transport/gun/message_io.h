// The halves the client and server streams share: payloads read message by message, and writes
// framed in the buffer's front room.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "common/buf/buffer.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "transport/gun/codec.h"

namespace transport::gun {

// Payload bytes in order across messages; bytes inside a payload go straight into the caller's buffer.
class MessageReads {
 public:
  // `body()` gives the body to read, null once the stream is closed; `fail(error)` maps a body's
  // read error to the stream's.
  template <typename Body, typename MapError>
  common::net::Task<common::Result<size_t>> Read(std::span<uint8_t> buf, Body body, MapError fail) {
    while (pos_ == payload_.size()) {
      payload_.clear();
      pos_ = 0;
      auto source = body();
      if (!source) co_return common::Fail(common::errors::ErrClosed);
      if (uint64_t left = reader_.PayloadLeft(); left > 0) {
        auto into = buf.first(static_cast<size_t>(std::min<uint64_t>(buf.size(), left)));
        auto direct = co_await source->Read(into);
        if (!direct) co_return common::Fail(fail(direct.error()));
        if (*direct == 0) co_return common::Fail(common::errors::ErrUnexpectedEOF);
        reader_.Took(*direct);
        co_return *direct;
      }
      // The header alone, so that all of the payload behind it goes straight into the caller's buffer.
      auto r = co_await source->Read(std::span<uint8_t>(head_).first(reader_.HeadNeed()));
      if (!r) co_return common::Fail(fail(r.error()));
      if (*r == 0) {
        if (!reader_.AtBoundary()) co_return common::Fail(common::errors::ErrUnexpectedEOF);
        co_return common::Fail(common::errors::ErrEOF);
      }
      auto f = reader_.Feed(std::span<const uint8_t>(head_.data(), *r), payload_);
      if (!f) co_return common::Fail(f.error());
    }
    size_t n = std::min(buf.size(), payload_.size() - pos_);
    std::copy_n(payload_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    co_return n;
  }

 private:
  FrameReader reader_;
  std::vector<uint8_t> payload_;
  size_t pos_ = 0;
  std::array<uint8_t, 7> head_{};
};

// A buffer holding `data` behind kFrontHeadroom bytes of front room.
inline common::buf::Buffer WithHeadroom(std::span<const uint8_t> data) {
  auto b = common::buf::Buffer::New(kFrontHeadroom + data.size());
  b.Resize(kFrontHeadroom, 0);
  b.Write(data);
  return b;
}

// Puts the message header in front of `buffer`'s bytes, moving them to a fresh buffer when its front
// room is short.
inline void PrependHeader(common::buf::Buffer& buffer) {
  size_t len = buffer.Len();
  size_t hl = HeaderLen(len);
  if (buffer.Start() < hl) {
    auto copy = WithHeadroom(buffer.Bytes());
    buffer.Release();
    buffer = std::move(copy);
  }
  PutHeader(buffer.ExtendHeader(hl), len);
}

}  // namespace transport::gun
