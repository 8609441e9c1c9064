/*
 * Takes a SOCKS5 client's bytes through greeting, optional login and request, one piece of known
 * size per Feed. Steps that go on set state_ and want_ together, often from a length byte just
 * read, and the next piece must match want_. Finish ends the negotiation, with or without an
 * error. Replies are built in reply_, so a returned span is overwritten by the next one.
 */
#include "transport/socks5/server_handshaker.h"

#include <algorithm>
#include <cstring>

namespace transport::socks5 {

const common::Error ErrAuthFailed = common::Error::Sentinel("auth failed");
const common::Error ErrVersion = common::Error::Sentinel("SOCKS version error");

namespace {
constexpr uint8_t kVersion = 5;
constexpr uint8_t kAuthVersion = 1;
constexpr uint8_t kMethodNone = 0;
constexpr uint8_t kMethodUserPass = 2;
}  // namespace

ServerHandshaker::ServerHandshaker(const Authenticator* auth, Addr bound)
    : auth_(auth), bound_(std::move(bound)) {}

size_t ServerHandshaker::Want() const { return state_ == State::kDone ? 0 : want_; }

std::span<const uint8_t> ServerHandshaker::Reply(std::initializer_list<uint8_t> bytes) {
  std::copy(bytes.begin(), bytes.end(), reply_.begin());
  reply_len_ = bytes.size();
  return std::span(reply_).first(reply_len_);
}

std::span<const uint8_t> ServerHandshaker::Finish(std::optional<common::Error> err) {
  state_ = State::kDone;
  err_ = std::move(err);
  return {};
}

// Finish returns nothing to write, so the refusal is built after it: the caller gets a final
// state, an error and two bytes to send, all from one Feed.
std::span<const uint8_t> ServerHandshaker::AuthFailed() {
  Finish(ErrAuthFailed);
  return Reply({kAuthVersion, 1});
}

std::span<const uint8_t> ServerHandshaker::ChooseMethod(std::span<const uint8_t> methods) {
  // A client offering only method 2 gets a login that accepts anything: {2} is answered 05 02,
  // while {0, 2} is answered 05 00.
  if (!auth_ && methods.size() == 1 && methods[0] == kMethodUserPass) auth_ = &AlwaysValid();
  if (!auth_) {
    state_ = State::kRequest;
    want_ = 3;
    return Reply({kVersion, kMethodNone});
  }
  // An authenticator means user name and password, whatever the client offered.
  state_ = State::kAuthHeader;
  want_ = 2;
  return Reply({kVersion, kMethodUserPass});
}

std::span<const uint8_t> ServerHandshaker::RequestComplete() {
  // Stored before the checks below, so the target can be read even when the request fails.
  req_.target = Addr(std::span(addr_).first(addr_len_));
  if (req_.command != CmdConnect && req_.command != CmdUDPAssociate) {
    return Finish(ReplyError(ErrCommandNotSupported));
  }
  if (bound_.empty()) return Finish(ReplyError(ErrAddressNotSupported));
  Finish(std::nullopt);
  reply_[0] = kVersion;
  reply_[1] = 0;
  reply_[2] = 0;
  std::memcpy(reply_.data() + 3, bound_.Bytes().data(), bound_.size());
  reply_len_ = 3 + bound_.size();
  return std::span(reply_).first(reply_len_);
}

std::span<const uint8_t> ServerHandshaker::Feed(std::span<const uint8_t> in) {
  // Input of the wrong size is ignored and leaves the state unchanged.
  if (state_ == State::kDone || in.size() != want_) return {};
  switch (state_) {
    case State::kGreeting:
      if (in[0] != kVersion) return Finish(ErrVersion);
      // No methods follow, so kMethods is skipped: waiting there would make Want() return 0, which
      // means finished.
      if (in[1] == 0) return ChooseMethod({});
      state_ = State::kMethods;
      want_ = in[1];
      return {};
    case State::kMethods:
      return ChooseMethod(in);
    case State::kAuthHeader:
      if (in[1] == 0) return AuthFailed();
      state_ = State::kUser;
      want_ = in[1];
      return {};
    case State::kUser:
      // Kept before the password is checked, so a refused login still reports its name.
      req_.user.assign(reinterpret_cast<const char*>(in.data()), in.size());
      state_ = State::kPasswordLen;
      want_ = 1;
      return {};
    case State::kPasswordLen:
      if (in[0] == 0) return AuthFailed();
      state_ = State::kPassword;
      want_ = in[0];
      return {};
    case State::kPassword: {
      std::string_view password(reinterpret_cast<const char*>(in.data()), in.size());
      if (!auth_->Verify(req_.user, password)) return AuthFailed();
      state_ = State::kRequest;
      want_ = 3;
      return Reply({kAuthVersion, 0});
    }
    case State::kRequest:
      if (in[0] != kVersion) return Finish(ErrVersion);
      req_.command = in[1];
      state_ = State::kAddrType;
      want_ = 1;
      return {};
    case State::kAddrType:
      addr_[0] = in[0];
      addr_len_ = 1;
      if (in[0] == AtypDomainName) {
        state_ = State::kDomainLen;
        want_ = 1;
        return {};
      }
      if (in[0] != AtypIPv4 && in[0] != AtypIPv6) return Finish(ReplyError(ErrAddressNotSupported));
      state_ = State::kAddrRest;
      // AddrLen counts the type byte, which has already been read: 7 - 1 = 6 for IPv4.
      want_ = *AddrLen(in[0], 0) - 1;
      return {};
    case State::kDomainLen:
      addr_[1] = in[0];
      addr_len_ = 2;
      state_ = State::kAddrRest;
      // The name and two port bytes: a length of 9 asks for 11, and a length of 0 still asks for
      // 2.
      want_ = size_t{in[0]} + 2;
      return {};
    case State::kAddrRest:
      std::memcpy(addr_.data() + addr_len_, in.data(), in.size());
      addr_len_ += in.size();
      return RequestComplete();
    case State::kDone:
      break;
  }
  return {};
}

}  // namespace transport::socks5
