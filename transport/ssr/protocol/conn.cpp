/*
 * Puts a protocol plug-in's codec between a caller and a connection. On streams, writes are
 * encoded whole, while reads collect bytes until Decode yields data, which is then handed out in
 * pieces of the caller's size. On datagrams, each packet is encoded or decoded by itself. A
 * plug-in that reports it passes streams or packets gets its connection back without a wrapper.
 * The wrappers start static coroutines that own shared pointers to the state, so an operation in
 * progress doesn't depend on the wrapper's lifetime.
 */
#include <algorithm>
#include <cstring>
#include <optional>

#include "common/net/conn_wrappers.h"
#include "transport/ssr/protocol/protocol.h"

namespace transport::ssr::protocol {

using common::Result;
using common::net::ConnPtr;
using common::net::PacketConnPtr;
using common::net::Task;

namespace {

constexpr size_t kReadSize = 32768;

class StreamState {
 public:
  StreamState(ConnPtr conn, std::unique_ptr<StreamCodec> codec)
      : conn_(std::move(conn)), codec_(std::move(codec)) {}

  Task<Result<size_t>> Write(std::span<const uint8_t> b) {
    if (b.empty()) co_return size_t{0};
    std::vector<uint8_t> out;
    // Only a capacity guess, 1189 for 1000 bytes; a codec may append more.
    out.reserve(b.size() + b.size() / 8 + 64);
    if (auto e = codec_->Encode(out, b); !e) co_return common::Fail(e.error());
    auto r = co_await conn_->Write(out);
    if (!r) co_return common::Fail(r.error());
    // Reports the caller's byte count, not the larger encoded size, as callers compare it with
    // what they passed in.
    co_return b.size();
  }

  Task<Result<size_t>> Read(std::span<uint8_t> out) {
    // Without this, an empty buffer would wait on the network, or return 0 from the copy below,
    // depending on what is buffered.
    if (out.empty()) co_return size_t{0};
    for (;;) {
      if (decoded_pos_ < decoded_.size()) {
        const size_t n = std::min(out.size(), decoded_.size() - decoded_pos_);
        std::copy_n(decoded_.begin() + static_cast<ptrdiff_t>(decoded_pos_), n, out.begin());
        decoded_pos_ += n;
        // The loop gets to Decode only with decoded_ empty and the position at 0, so newly decoded
        // data starts at the front.
        if (decoded_pos_ == decoded_.size()) decoded_.clear(), decoded_pos_ = 0;
        co_return n;
      }
      // An error that came after decoded data is reported once that data has been read.
      if (pending_) co_return common::Fail(*pending_);
      const size_t at = under_decoded_.size();
      // Reads into the tail, behind the incomplete chunk the last Decode left, then trims to what
      // arrived. On a read error the old bytes remain.
      under_decoded_.resize(at + kReadSize);
      auto r = co_await conn_->Read(std::span(under_decoded_).subspan(at));
      under_decoded_.resize(at + (r ? *r : 0));
      if (!r) co_return common::Fail(r.error());
      // Decode may append good chunks and still fail, so the error is stored rather than returned.
      // It is never reset: once the data is used up, each further Read returns it. If Decode
      // yields neither data nor error, the loop reads more.
      if (auto d = codec_->Decode(decoded_, under_decoded_); !d) pending_ = d.error();
    }
  }

 private:
  ConnPtr conn_;
  std::unique_ptr<StreamCodec> codec_;
  std::vector<uint8_t> decoded_;
  size_t decoded_pos_ = 0;
  std::vector<uint8_t> under_decoded_;
  std::optional<common::Error> pending_;
};

class ProtocolConn final : public common::net::ForwardingConn {
 public:
  ProtocolConn(ConnPtr inner, std::unique_ptr<StreamCodec> codec)
      : common::net::ForwardingConn(inner), state_(std::make_shared<StreamState>(inner, std::move(codec))) {}
  Task<Result<size_t>> Read(std::span<uint8_t> buf) override { return ReadOn(state_, buf); }
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override { return WriteOn(state_, buf); }
  Task<Result<void>> ReadBuffer(common::buf::Buffer& b) override { return Conn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(common::buf::Buffer& b) override { return Conn::WriteBuffer(b); }
  // Both directions refuse replacement: using the inner connection directly would bypass the codec
  // and lose the bytes still buffered in StreamState.
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

 private:
  // The shared pointer is a by-value parameter and so lives in the coroutine frame, keeping the
  // state alive across suspension. The span doesn't own its bytes; the caller must keep them until
  // the task ends.
  static Task<Result<size_t>> ReadOn(std::shared_ptr<StreamState> s, std::span<uint8_t> buf) {
    co_return co_await s->Read(buf);
  }
  static Task<Result<size_t>> WriteOn(std::shared_ptr<StreamState> s, std::span<const uint8_t> buf) {
    co_return co_await s->Write(buf);
  }
  std::shared_ptr<StreamState> state_;
};

class ProtocolPacketConn final : public common::net::PacketConn {
 public:
  ProtocolPacketConn(PacketConnPtr inner, std::unique_ptr<PacketCodec> codec)
      : inner_(std::move(inner)), codec_(std::move(codec)) {}

  Task<Result<ReadResult>> ReadFrom(std::span<uint8_t> buf) override {
    return ReadFromOn(inner_, codec_, buf);
  }
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> buf, const common::net::Socksaddr& to) override {
    return WriteToOn(inner_, codec_, buf, to);
  }
  Task<Result<WaitReadResult>> WaitReadFrom() override { return WaitOn(inner_, codec_); }
  Result<void> Close() override { return inner_->Close(); }
  common::net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Result<void> SetDeadline(common::net::Deadline t) override { return inner_->SetDeadline(t); }
  Result<void> SetReadDeadline(common::net::Deadline t) override { return inner_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(common::net::Deadline t) override { return inner_->SetWriteDeadline(t); }
  common::net::PacketConn* Upstream() override { return inner_.get(); }

 private:
  using Codec = std::shared_ptr<PacketCodec>;
  static Task<Result<ReadResult>> ReadFromOn(PacketConnPtr inner, Codec codec, std::span<uint8_t> buf) {
    auto r = co_await inner->ReadFrom(buf);
    if (!r) co_return common::Fail(r.error());
    auto p = codec->DecodePacket(buf.first(r->n));
    if (!p) co_return common::Fail(common::net::WithPacketSource(p.error(), r->from));
    // The decoded span may lie inside buf, so the move to the front must allow overlap.
    std::memmove(buf.data(), p->data(), p->size());
    co_return ReadResult{p->size(), r->from};
  }
  // The address is taken by value, since a reference could dangle once the coroutine is suspended.
  static Task<Result<size_t>> WriteToOn(PacketConnPtr inner, Codec codec, std::span<const uint8_t> buf,
                                        common::net::Socksaddr to) {
    std::vector<uint8_t> out;
    out.reserve(buf.size() + 160);
    if (auto e = codec->EncodePacket(out, buf); !e) co_return common::Fail(e.error());
    auto w = co_await inner->WriteTo(out, to);
    if (!w) co_return common::Fail(w.error());
    co_return buf.size();
  }
  static Task<Result<WaitReadResult>> WaitOn(PacketConnPtr inner, Codec codec) {
    auto r = co_await inner->WaitReadFrom();
    if (!r) co_return common::Fail(r.error());
    auto p = codec->DecodePacket(r->data);
    if (!p) {
      // The caller gets no result on failure and so couldn't release the buffer itself.
      if (r->release) r->release();
      co_return common::Fail(common::net::WithPacketSource(p.error(), r->from));
    }
    // Only the view is narrowed; the release callback stays with the result, so the payload must
    // be used before it is called.
    r->data = *p;
    co_return std::move(*r);
  }

  PacketConnPtr inner_;
  // One codec serves both directions, so reads and writes share whatever state it keeps.
  Codec codec_;
};

}  // namespace

ConnPtr Protocol::StreamConn(ConnPtr conn, std::span<const uint8_t> iv) const {
  if (PassesStreams()) return conn;
  return std::make_shared<ProtocolConn>(std::move(conn), NewStreamCodec(iv));
}

PacketConnPtr Protocol::PacketConn(PacketConnPtr pc) const {
  if (PassesPackets()) return pc;
  return std::make_shared<ProtocolPacketConn>(std::move(pc), NewPacketCodec());
}

}  // namespace transport::ssr::protocol
