/*
 * Wraps an inner connection to add framing on writes and strip it on reads. The padded carrier
 * turns a byte stream into frames and back, while the stream wrappers leave the peer's answer to
 * the first read, so writing can start before it arrives. Progress through a frame or an answer is
 * kept in plain fields without a lock, so reads must not overlap each other, nor writes each
 * other; a read and a write use separate fields.
 */
#include "transport/mux/conns.h"

#include <algorithm>
#include <array>
#include <random>
#include <vector>

#include "transport/mux/codec.h"
#include "transport/socks5/addr.h"
#include "transport/socks5/stream.h"

namespace transport::mux {

using common::Result;
using common::net::ConnPtr;
using common::net::Task;

namespace {

// Writes that carry random padding, in each direction of a padded carrier.
constexpr int kPaddedWrites = 16;
constexpr uint16_t kMaxPadding = 256;

// One Write may take only part of the bytes, so this goes on with the rest until none is left. The
// span owns nothing: the caller keeps the bytes alive until the task ends.
Task<Result<void>> WriteAll(common::net::Conn& c, std::span<const uint8_t> b) {
  while (!b.empty()) {
    auto n = co_await c.Write(b);
    if (!n) co_return common::Fail(n.error());
    b = b.subspan(*n);
  }
  co_return Result<void>();
}

// Reading walks through each frame in order: head, data, then padding. The padding is dropped only
// when the next head is needed, so data is handed over without waiting for the padding behind it.
class PaddingConn final : public common::net::Conn {
 public:
  explicit PaddingConn(ConnPtr inner) : inner_(std::move(inner)), rng_(std::random_device{}()) {}

  Task<Result<size_t>> Read(std::span<uint8_t> buf) override {
    // An empty buffer must not start waiting for a frame head.
    if (buf.empty()) co_return size_t{0};
    // Loops because a frame may hold no data at all. With a head of 5 data and 3 padding bytes, a
    // 4-byte buffer gets up to 4 bytes, then the last one, and the read after that skips the 3
    // before taking a new head.
    while (data_left_ == 0) {
      if (pad_left_ > 0) {
        std::vector<uint8_t> scratch(pad_left_);
        auto d = co_await socks5::ReadFull(*inner_, scratch);
        if (!d) co_return common::Fail(d.error());
        pad_left_ = 0;
      }
      std::array<uint8_t, kPaddingHeadSize> head;
      auto h = co_await socks5::ReadFull(*inner_, head);
      if (!h) co_return common::Fail(h.error());
      PaddingHead ph = DecodePaddingHead(head);
      data_left_ = ph.data;
      pad_left_ = ph.padding;
    }
    // The cap at data_left_ keeps padding and the next head out of the caller's buffer.
    auto n = co_await inner_->Read(buf.first(std::min(buf.size(), data_left_)));
    if (!n) co_return n;
    data_left_ -= *n;
    co_return n;
  }

  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    size_t done = 0;
    while (done < buf.size()) {
      // A frame's data length has two bytes, so 70000 bytes go out as frames of 65535 and 4465.
      size_t chunk = std::min(buf.size() - done, kMaxFrameData);
      uint16_t pad = 0;
      // The count is of frames, not of calls: that 70000-byte write uses up two. Later frames keep
      // their head, with a padding length of 0.
      if (padded_writes_ < kPaddedWrites) {
        ++padded_writes_;
        pad = static_cast<uint16_t>(std::uniform_int_distribution<int>(0, kMaxPadding)(rng_));
      }
      auto head = EncodePaddingHead({static_cast<uint16_t>(chunk), pad});
      std::vector<uint8_t> frame(head.begin(), head.end());
      frame.insert(frame.end(), buf.begin() + done, buf.begin() + done + chunk);
      // The resize appends the padding as zero bytes, which makes the frame 4 + chunk + pad long.
      frame.resize(frame.size() + pad);
      auto w = co_await WriteAll(*inner_, frame);
      if (!w) co_return common::Fail(w.error());
      done += chunk;
    }
    co_return done;
  }

  Result<void> Close() override { return inner_->Close(); }
  Task<Result<void>> CloseWrite() override { co_return co_await inner_->CloseWrite(); }
  common::net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  common::net::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<void> SetDeadline(common::net::Deadline t) override { return inner_->SetDeadline(t); }
  Result<void> SetReadDeadline(common::net::Deadline t) override { return inner_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(common::net::Deadline t) override { return inner_->SetWriteDeadline(t); }

 private:
  ConnPtr inner_;
  std::minstd_rand rng_;
  // What is left of the current frame; pad_left_ is already set while its data is still being
  // read.
  size_t data_left_ = 0, pad_left_ = 0;
  int padded_writes_ = 0;
};

// Writes pass straight through. A refusal by the peer therefore shows up as the error of the first
// Read, not of a Write.
class ClientStream final : public common::net::Conn {
 public:
  explicit ClientStream(ConnPtr inner) : inner_(std::move(inner)) {}

  Task<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (!answered_) {
      auto a = co_await ReadStreamResponse(*inner_);
      if (!a) co_return common::Fail(a.error());
      answered_ = true;
    }
    co_return co_await inner_->Read(buf);
  }
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override { co_return co_await inner_->Write(buf); }
  Result<void> Close() override { return inner_->Close(); }
  Task<Result<void>> CloseWrite() override { co_return co_await inner_->CloseWrite(); }
  common::net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  common::net::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<void> SetDeadline(common::net::Deadline t) override { return inner_->SetDeadline(t); }
  Result<void> SetReadDeadline(common::net::Deadline t) override { return inner_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(common::net::Deadline t) override { return inner_->SetWriteDeadline(t); }

 private:
  ConnPtr inner_;
  bool answered_ = false;
};

// Keeps packet borders on a byte stream: each packet is an address, a two-byte length and the
// payload, so every read has to consume exactly one whole packet.
class PacketStream final : public common::net::PacketConn {
 public:
  // Without an answer to expect, the stream starts as answered and ReadFrom goes straight to the
  // packets.
  PacketStream(ConnPtr inner, bool read_answer) : inner_(std::move(inner)), answered_(!read_answer) {}

  Task<Result<ReadResult>> ReadFrom(std::span<uint8_t> buf) override {
    if (!answered_) {
      auto a = co_await ReadStreamResponse(*inner_);
      if (!a) co_return common::Fail(a.error());
      answered_ = true;
    }
    std::array<uint8_t, socks5::MaxAddrLen + 2> head;
    // The first two bytes are enough for AddrLen to tell the length of the whole address.
    auto h = co_await socks5::ReadFull(*inner_, std::span(head).first(2));
    if (!h) co_return common::Fail(h.error());
    auto alen = socks5::AddrLen(head[0], head[1]);
    if (!alen) co_return common::Fail(ErrBadRequest);
    // Two address bytes are already in, and two length bytes follow the address, so alen more
    // bytes complete both. For IPv4 alen is 7: this fills head[2] to head[8], and the payload
    // length sits in head[7] and head[8].
    auto rest = co_await socks5::ReadFull(*inner_, std::span(head).subspan(2, *alen));
    if (!rest) co_return common::Fail(rest.error());
    auto from = socks5::DecodeAddr(std::span(head).first(*alen));
    if (!from) co_return common::Fail(ErrBadRequest);
    const size_t len = static_cast<size_t>(head[*alen]) << 8 | head[*alen + 1];
    // The payload is read in full even when buf is smaller, or the next read would start inside
    // this packet. A 1500-byte packet read into 1000 bytes returns 1000 and loses the other 500.
    std::vector<uint8_t> payload(len);
    auto p = co_await socks5::ReadFull(*inner_, payload);
    if (!p) co_return common::Fail(p.error());
    const size_t n = std::min(len, buf.size());
    std::copy_n(payload.begin(), n, buf.begin());
    co_return ReadResult{n, *from};
  }

  Task<Result<size_t>> WriteTo(std::span<const uint8_t> buf, const common::net::Socksaddr& to) override {
    if (buf.size() > 65535) co_return common::Fail(ErrPacketTooLong);
    auto req = EncodeStreamRequest({true, to});
    if (!req) co_return common::Fail(req.error());
    // Borrows the request encoding for its address and drops the leading flag byte, which packets
    // do not have.
    std::vector<uint8_t> frame(req->begin() + 1, req->end());
    frame.push_back(static_cast<uint8_t>(buf.size() >> 8));
    frame.push_back(static_cast<uint8_t>(buf.size()));
    frame.insert(frame.end(), buf.begin(), buf.end());
    // Calls must not overlap: WriteAll may need several writes, and another packet's bytes between
    // them would break the framing.
    auto w = co_await WriteAll(*inner_, frame);
    if (!w) co_return common::Fail(w.error());
    co_return buf.size();
  }

  Result<void> Close() override { return inner_->Close(); }
  common::net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Result<void> SetDeadline(common::net::Deadline t) override { return inner_->SetDeadline(t); }
  Result<void> SetReadDeadline(common::net::Deadline t) override { return inner_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(common::net::Deadline t) override { return inner_->SetWriteDeadline(t); }

 private:
  ConnPtr inner_;
  bool answered_;
};

}  // namespace

ConnPtr NewPaddingConn(ConnPtr inner) { return std::make_shared<PaddingConn>(std::move(inner)); }
ConnPtr NewClientStream(ConnPtr stream) { return std::make_shared<ClientStream>(std::move(stream)); }
common::net::PacketConnPtr NewPacketStream(ConnPtr stream, bool read_answer) {
  return std::make_shared<PacketStream>(std::move(stream), read_answer);
}

// Takes just the status byte when the answer is ok, so the stream's own data stays unread for the
// caller.
Task<Result<void>> ReadStreamResponse(common::net::Conn& c) {
  std::array<uint8_t, 3> head;
  auto s = co_await socks5::ReadFull(c, std::span(head).first(1));
  if (!s) co_return common::Fail(s.error());
  if (head[0] == kStatusOK) co_return Result<void>();
  if (head[0] != kStatusError) co_return common::Fail(ErrBadRequest);
  auto l = co_await socks5::ReadFull(c, std::span(head).subspan(1, 2));
  if (!l) co_return common::Fail(l.error());
  std::string msg(static_cast<size_t>(head[1]) << 8 | head[2], '\0');
  auto m = co_await socks5::ReadFull(c, std::span(reinterpret_cast<uint8_t*>(msg.data()), msg.size()));
  if (!m) co_return common::Fail(m.error());
  // A fully read error answer still ends in failure, with the peer's message as the error.
  co_return common::Fail(std::move(msg));
}

}  // namespace transport::mux
