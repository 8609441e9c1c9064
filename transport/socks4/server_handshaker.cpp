/*
 * Turns a client's bytes into one decided SOCKS4 request without doing any I/O. Feed gathers the
 * eight-byte header, then the user id and, for a 4a request, the domain name, both one byte at a
 * time up to a zero byte. Decide then fills in the destination, asks the authenticator and builds
 * the reply, while Fail ends the exchange with an error and nothing to write. Once done_ is set,
 * further input is ignored.
 */
#include "transport/socks4/server_handshaker.h"

#include "common/netip.h"
#include "transport/socks5/addr.h"

namespace transport::socks4 {

const common::Error ErrVersionMismatched = common::Error::Sentinel("version code mismatched");
const common::Error ErrCommandNotSupported = common::Error::Sentinel("command not supported");
const common::Error ErrRequestRejected = common::Error::Sentinel(
    "request rejected because the client program and identd report different user-ids");
const common::Error ErrUserIDTooLong = common::Error::Sentinel("SOCKS4 user id too long");
const common::Error ErrDomainTooLong = common::Error::Sentinel("SOCKS4a domain name too long");

namespace {

constexpr uint8_t kVersion = 4;
constexpr uint8_t kGranted = 0x5A;
constexpr uint8_t kRejected = 0x5D;

// 0.0.0.0/24, built once: an address inside it other than 0.0.0.0 marks a 4a request.
const common::Prefix& MarkerPrefix() {
  static const common::Prefix p(common::IP::V4(0, 0, 0, 0), 24);
  return p;
}

}  // namespace

std::span<const uint8_t> ServerHandshaker::Fail(const common::Error& e) {
  done_ = true;
  err_ = e;
  return {};
}

std::span<const uint8_t> ServerHandshaker::Feed(std::span<const uint8_t> in) {
  // A span of the wrong size changes nothing, so the caller can still supply the right amount.
  if (done_ || in.size() != want_) return {};
  switch (state_) {
    case State::kHeader:
      std::copy(in.begin(), in.end(), header_.begin());
      if (header_[0] != kVersion) return Fail(ErrVersionMismatched);
      // Stored before the check, so a refused BIND still reports command 2.
      req_.command = header_[1];
      if (header_[1] != CmdConnect) return Fail(ErrCommandNotSupported);
      state_ = State::kUserID;
      // Single-byte reads stop exactly at the terminator; whatever the client sent behind it stays
      // in the stream.
      want_ = 1;
      return {};
    case State::kUserID: {
      if (in[0] != 0) {
        // Checked before appending: 1024 bytes fit, and the next nonzero byte fails.
        if (req_.user_id.size() == MaxUserIDLen) return Fail(ErrUserIDTooLong);
        req_.user_id.push_back(static_cast<char>(in[0]));
        return {};
      }
      common::IP dst = common::IP::V4({header_[4], header_[5], header_[6], header_[7]});
      if (MarkerPrefix().Contains(dst) && !dst.IsUnspecified()) {
        state_ = State::kDomain;
        return {};
      }
      return Decide();
    }
    case State::kDomain:
      if (in[0] != 0) {
        if (domain_.size() == MaxDomainLen) return Fail(ErrDomainTooLong);
        domain_.push_back(static_cast<char>(in[0]));
        return {};
      }
      return Decide();
  }
  return {};
}

std::span<const uint8_t> ServerHandshaker::Decide() {
  // Big-endian: bytes 0x01 0xBB give 443.
  uint16_t port = static_cast<uint16_t>(header_[2] << 8 | header_[3]);
  // A 4a request with an empty name also comes here, so its destination is the marker address
  // itself, such as 0.0.0.7.
  if (domain_.empty()) {
    common::IP ip = common::IP::V4({header_[4], header_[5], header_[6], header_[7]});
    req_.address = common::JoinHostPort(ip.String(), std::to_string(port));
    req_.target = common::net::Socksaddr{std::move(ip), {}, port};
  } else {
    req_.address = common::JoinHostPort(domain_, std::to_string(port));
    req_.target = socks5::DestinationOf(domain_, port);
  }

  // The destination is already filled in, so a rejected request still carries its address.
  bool granted = !auth_ || auth_->Verify(req_.user_id, "");
  done_ = true;
  if (!granted) err_ = ErrRequestRejected;
  // The reply echoes the request's port and address bytes (0.0.0.x for a 4a request).
  header_[0] = 0;
  // Overwriting the command byte loses nothing, as req_ holds a copy. The returned span points
  // into header_, so it lives no longer than this object.
  header_[1] = granted ? kGranted : kRejected;
  return header_;
}

}  // namespace transport::socks4
