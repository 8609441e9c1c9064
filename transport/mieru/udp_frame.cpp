/*
 * Carries datagrams over a byte stream by wrapping each one as 0x00, a two-byte big-endian length,
 * the payload and 0xff. FrameConn sends payloads bare, for a stream with a single peer, while
 * AssociateConn puts a SOCKS5 UDP header with the address inside each frame. Both read through
 * ReadFrame into one shared buffer, so there may be one reader at a time; writes go through
 * WriteFrame, whose lock lets several tasks send. A framing error leaves the stream out of step,
 * as nothing searches for the next frame.
 */
#include "transport/mieru/udp_frame.h"

#include <fmt/format.h>

#include <cstring>

#include "common/sync/mutex.h"
#include "transport/socks5/addr.h"
#include "transport/socks5/stream.h"

namespace transport::mieru {

namespace net = common::net;
using common::Fail;
using common::Result;
using net::Task;

// Appends to out, keeping what it already holds, and checks the size first so that a failure
// leaves out untouched. A payload of 300 bytes (0x012c) becomes 00 01 2c, the payload, ff: 304
// bytes in all.
Result<void> AppendFrame(std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
  if (payload.size() > kMaxFramePayload) {
    return Fail(common::Errorf("packet length {} is larger than maximum length 65535", payload.size()));
  }
  out.push_back(0x00);
  out.push_back(static_cast<uint8_t>(payload.size() >> 8));
  out.push_back(static_cast<uint8_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  out.push_back(0xff);
  return {};
}

Result<std::vector<uint8_t>> EncodeAssociateRecord(const net::Socksaddr& addr,
                                                   std::span<const uint8_t> data) {
  std::vector<uint8_t> out{0, 0, 0};
  if (addr.IsIP()) {
    // An IPv4 address mapped into IPv6 is sent as plain IPv4. Type and bytes both come from the
    // unmapped value, so they cannot disagree.
    const common::IP ip = addr.addr.Unmap();
    const auto raw = ip.Bytes();
    out.push_back(ip.Is4() ? transport::socks5::AtypIPv4 : transport::socks5::AtypIPv6);
    out.insert(out.end(), raw.begin(), raw.end());
  } else if (addr.IsFqdn()) {
    // The length has to fit the single byte written before the name.
    if (addr.fqdn.size() > 255)
      return Fail(common::Errorf("domain name {}... is longer than 255 bytes", addr.fqdn.substr(0, 16)));
    out.push_back(transport::socks5::AtypDomainName);
    out.push_back(static_cast<uint8_t>(addr.fqdn.size()));
    out.insert(out.end(), addr.fqdn.begin(), addr.fqdn.end());
  } else {
    return Fail(transport::socks5::ErrAddressInvalid);
  }
  out.push_back(static_cast<uint8_t>(addr.port >> 8));
  out.push_back(static_cast<uint8_t>(addr.port));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// The returned data is a view into r, not a copy, so it is valid only while r's bytes stay in
// place. Names are refused here although the encoder writes them.
Result<AssociateRecord> DecodeAssociateRecord(std::span<const uint8_t> r) {
  // Makes the fixed reads up to r[3] valid; each address type then checks its own full length, 10
  // bytes for IPv4 and 22 for IPv6.
  if (r.size() < 7) {
    return Fail(common::Errorf("packet size {} is too short to hold UDP associate header", r.size()));
  }
  if (r[0] != 0 || r[1] != 0) return Fail("invalid UDP header");
  if (r[2] != 0) return Fail("UDP fragment is not supported");
  AssociateRecord out;
  const uint8_t atyp = r[3];
  size_t at = 4;
  if (atyp == transport::socks5::AtypIPv4) {
    if (r.size() < at + 4 + 2)
      return Fail(common::Errorf("packet size {} is too short to hold UDP associate header", r.size()));
    std::array<uint8_t, 4> a{};
    std::memcpy(a.data(), &r[at], 4);
    out.addr.addr = common::IP::V4(a);
    at += 4;
  } else if (atyp == transport::socks5::AtypIPv6) {
    if (r.size() < at + 16 + 2)
      return Fail(common::Errorf("packet size {} is too short to hold UDP associate header", r.size()));
    std::array<uint8_t, 16> a{};
    std::memcpy(a.data(), &r[at], 16);
    out.addr.addr = common::IP::V6(a);
    at += 16;
  } else if (atyp == transport::socks5::AtypDomainName) {
    return Fail("peer used FQDN in UDP associate header, which is unsupported");
  } else {
    return Fail(common::Errorf("unknown address type {}", atyp));
  }
  // at now points just past the address: bytes 00 35 give port 53. A record that ends here is
  // valid and has empty data.
  out.addr.port = static_cast<uint16_t>(r[at] << 8 | r[at + 1]);
  out.data = r.subspan(at + 2);
  return out;
}

namespace {

// The frame has no room for an address, so WriteTo ignores its destination and reads report the
// stream's remote end as the sender.
class FrameConn : public net::PacketConn {
 public:
  explicit FrameConn(net::ConnPtr stream) : stream_(std::move(stream)) {}

  Task<Result<ReadResult>> ReadFrom(std::span<uint8_t> buf) override {
    auto frame = co_await ReadFrame();
    if (!frame) co_return Fail(frame.error());
    // Cuts like a datagram socket: with a 1000-byte buffer, a 1500-byte frame loses its last 500
    // bytes, because the next read overwrites frame_.
    const size_t n = std::min(buf.size(), frame_.size());
    std::memcpy(buf.data(), frame_.data(), n);
    net::Socksaddr from;
    if (auto ap = stream_->RemoteAddr().ToAddrPort()) from = net::Socksaddr::From(*ap);
    co_return ReadResult{n, from};
  }
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> buf, const net::Socksaddr&) override {
    co_return co_await WriteFrame(buf);
  }
  // The frame itself, however long, without a copy into a pooled buffer.
  Task<Result<WaitReadResult>> WaitReadFrom() override {
    auto frame = co_await ReadFrame();
    if (!frame) co_return Fail(frame.error());
    // The bytes move into a holder that the release callback shares, so the returned span survives
    // later reads and stays valid until release is called.
    auto holder = std::make_shared<std::vector<uint8_t>>(std::move(frame_));
    frame_ = {};
    WaitReadResult r;
    r.data = std::span<uint8_t>(*holder);
    r.release = [holder]() mutable { holder.reset(); };
    if (auto ap = stream_->RemoteAddr().ToAddrPort()) r.from = net::Socksaddr::From(*ap);
    co_return r;
  }
  Result<void> Close() override { return stream_->Close(); }
  net::Addr LocalAddr() const override { return stream_->LocalAddr(); }
  Result<void> SetDeadline(net::Deadline t) override { return stream_->SetDeadline(t); }
  Result<void> SetReadDeadline(net::Deadline t) override { return stream_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(net::Deadline t) override { return stream_->SetWriteDeadline(t); }

 protected:
  // One frame into frame_; reads are not shared between tasks.
  Task<Result<void>> ReadFrame() {
    uint8_t head[3];
    auto h = co_await transport::socks5::ReadFull(*stream_, head);
    if (!h) co_return Fail(h.error());
    if (head[0] != 0x00) co_return Fail(common::Errorf("packet prefix 0x{:x} is not 0x00", head[0]));
    const size_t len = static_cast<size_t>(head[1] << 8 | head[2]);
    // One byte extra, so payload and suffix arrive in a single ReadFull; the suffix is checked and
    // popped afterwards. A length of 0 is valid and leaves frame_ empty.
    frame_.resize(len + 1);
    auto b = co_await transport::socks5::ReadFull(*stream_, frame_);
    if (!b) co_return Fail(b.error());
    if (frame_.back() != 0xff)
      co_return Fail(common::Errorf("packet suffix 0x{:x} is not 0xff", frame_.back()));
    frame_.pop_back();
    co_return Result<void>{};
  }
  Task<Result<size_t>> WriteFrame(std::span<const uint8_t> payload) {
    std::vector<uint8_t> out;
    out.reserve(payload.size() + 4);
    if (auto f = AppendFrame(payload, out); !f) co_return Fail(f.error());
    // Held across the whole stream write, so that frames from two tasks cannot mix if a write
    // suspends halfway. The frame is built beforehand to keep the lock short.
    auto guard = co_await write_lock_.ScopedLock();
    if (!guard) co_return Fail(guard.error());
    auto w = co_await stream_->Write(out);
    if (!w) co_return Fail(w.error());
    // Reports the payload size without the 4 framing bytes, as callers compare it with what they
    // passed in.
    co_return payload.size();
  }

  net::ConnPtr stream_;
  std::vector<uint8_t> frame_;
  common::sync::Mutex write_lock_;
};

class AssociateConn final : public FrameConn {
 public:
  using FrameConn::FrameConn;

  // Goes back to the base class version, since FrameConn's would hand out the SOCKS5 header as
  // data and the stream's peer as sender.
  Task<Result<WaitReadResult>> WaitReadFrom() override { co_return co_await PacketConn::WaitReadFrom(); }

  Task<Result<ReadResult>> ReadFrom(std::span<uint8_t> buf) override {
    auto frame = co_await ReadFrame();
    if (!frame) co_return Fail(frame.error());
    // The record points into frame_, so its data is copied out before another ReadFrame can run. A
    // bad record fails this read alone: its frame is fully consumed, and the next read starts at
    // the next frame.
    auto rec = DecodeAssociateRecord(frame_);
    if (!rec) co_return Fail(rec.error());
    const size_t n = std::min(buf.size(), rec->data.size());
    std::memcpy(buf.data(), rec->data.data(), n);
    co_return ReadResult{n, rec->addr};
  }
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> buf, const net::Socksaddr& to) override {
    auto rec = EncodeAssociateRecord(to, buf);
    if (!rec) co_return Fail(rec.error());
    // The header counts towards the frame limit, so an IPv4 destination leaves 10 bytes less for
    // data than a bare frame.
    auto w = co_await WriteFrame(*rec);
    if (!w) co_return Fail(w.error());
    co_return buf.size();
  }
};

}  // namespace

net::PacketConnPtr NewFramePacketConn(net::ConnPtr stream) {
  return std::make_shared<FrameConn>(std::move(stream));
}
net::PacketConnPtr NewAssociatePacketConn(net::ConnPtr stream) {
  return std::make_shared<AssociateConn>(std::move(stream));
}

}  // namespace transport::mieru
