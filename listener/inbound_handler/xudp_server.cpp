/*
 * Turns one XUDP byte stream into datagrams and back. ReadFrom decodes frames from a buffer and
 * reads the stream only when no complete frame is left there, so bytes that arrived early serve
 * the next call. WriteTo wraps each datagram in one frame of its own.
 */
#include "listener/inbound_handler/xudp_server.h"

#include <algorithm>

#include "transport/vmess/xudp.h"

namespace listener::inbound_handler {

using common::Result;
namespace xudp = transport::vmess::xudp;

common::net::Task<Result<common::net::PacketConn::ReadResult>> XudpServerConn::ReadFrom(
    std::span<uint8_t> buf) {
  for (;;) {
    auto decoded = xudp::DecodeFrame(std::span<const uint8_t>(in_).subspan(start_));
    if (!decoded) co_return common::Fail(decoded.error());
    if (const auto& f = *decoded) {
      // Consumed before its status is looked at, so a skipped frame is not decoded again on the
      // next pass.
      start_ += f->size;
      if (f->status == xudp::kStatusEnd) co_return common::Fail(common::errors::ErrEOF);
      const bool carries = f->status == xudp::kStatusNew || f->status == xudp::kStatusKeep;
      if (!carries || !(f->option & xudp::kOptData)) continue;
      ReadResult r;
      // A payload larger than `buf` is cut: 1500 bytes into 1200 give 1200.
      r.n = std::min(buf.size(), f->payload.size());
      std::copy_n(f->payload.begin(), r.n, buf.begin());
      r.from = f->addr ? *f->addr : target_;
      co_return r;
    }
    if (start_ > 0) {
      in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(start_));
      start_ = 0;
    }
    const size_t at = in_.size();
    in_.resize(at + 16 * 1024);
    auto n = co_await stream_->Read(std::span<uint8_t>(in_).subspan(at));
    // Keeps only bytes that arrived; the zero filler must not be decoded as frames.
    in_.resize(at + (n ? *n : 0));
    if (!n) co_return common::Fail(n.error());
    if (*n == 0) co_return common::Fail(common::errors::ErrEOF);
  }
}

common::net::Task<Result<size_t>> XudpServerConn::WriteTo(std::span<const uint8_t> buf,
                                                          const common::net::Socksaddr& from) {
  std::vector<uint8_t> frame;
  frame.reserve(buf.size() + 32 + from.fqdn.size());
  if (auto e = xudp::EncodeFrame(frame, false, from, {}, buf); !e) co_return common::Fail(e.error());
  auto w = co_await stream_->Write(frame);
  if (!w) co_return common::Fail(w.error());
  co_return buf.size();
}

}  // namespace listener::inbound_handler
