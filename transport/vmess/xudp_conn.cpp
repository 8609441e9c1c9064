/*
 * Carries datagrams over a byte stream by buffering input until DecodeFrame finds a whole frame,
 * and by wrapping each outgoing datagram with EncodeFrame.
 */
#include "transport/vmess/xudp_conn.h"

#include <algorithm>

namespace transport::vmess::xudp {

using common::Result;

common::net::Task<Result<common::net::PacketConn::ReadResult>> PacketConn::ReadFrom(std::span<uint8_t> buf) {
  for (;;) {
    auto decoded = DecodeFrame(std::span<const uint8_t>(in_).subspan(start_));
    if (!decoded) co_return common::Fail(decoded.error());
    if (const auto& f = *decoded) {
      start_ += f->size;
      if (f->status == kStatusEnd) co_return common::Fail(common::errors::ErrEOF);
      if (f->status == kStatusKeepAlive || !(f->option & kOptData) ||
          f->status != kStatusKeep && f->status != kStatusNew) {
        continue;
      }
      ReadResult r;
      // A datagram larger than buf is cut, and its remainder is lost because start_ has already
      // passed the frame.
      r.n = std::min(buf.size(), f->payload.size());
      std::copy_n(f->payload.begin(), r.n, buf.begin());
      r.from = f->addr ? *f->addr : dst_;
      co_return r;
    }
    // Consumed bytes are dropped only when more input is needed, so several buffered frames cost
    // one move.
    if (start_ > 0) {
      in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(start_));
      start_ = 0;
    }
    const size_t at = in_.size();
    in_.resize(at + 16 * 1024);
    auto n = co_await stream_->Read(std::span<uint8_t>(in_).subspan(at));
    in_.resize(at + (n ? *n : 0));
    if (!n) co_return common::Fail(n.error());
  }
}

common::net::Task<Result<size_t>> PacketConn::WriteTo(std::span<const uint8_t> buf,
                                                      const common::net::Socksaddr& to) {
  std::vector<uint8_t> frame;
  frame.reserve(buf.size() + 32 + to.fqdn.size());
  if (auto e = EncodeFrame(frame, !sent_new_, to, id_, buf); !e) co_return common::Fail(e.error());
  // Set only after encoding succeeds, so a refused first datagram leaves the next one to open with
  // New.
  sent_new_ = true;
  auto w = co_await stream_->Write(frame);
  if (!w) co_return common::Fail(w.error());
  co_return buf.size();
}

}  // namespace transport::vmess::xudp
