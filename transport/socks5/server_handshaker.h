// The server side of the SOCKS5 negotiation with RFC 1929 user name and password, as a state machine
// over bytes: it says how many bytes it needs next, takes exactly those and hands back what to write.
// No I/O, so it can be driven by a stream (server.h) or by a fuzzer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/error.h"
#include "transport/socks5/addr.h"
#include "transport/socks5/authenticator.h"

namespace transport::socks5 {

extern const common::Error ErrAuthFailed;  // "auth failed"
extern const common::Error ErrVersion;     // "SOCKS version error": a greeting or request not of SOCKS5

// What the client asked for, as far as it was read.
struct ServerRequest {
  Addr target;
  uint8_t command = 0;
  std::string user;  // empty without authentication
};

class ServerHandshaker {
 public:
  // `auth` may be null (no authentication unless the client offers only user name and password).
  // `bound` is the address the reply names (the connection's local address); empty when it has none.
  ServerHandshaker(const Authenticator* auth, Addr bound);

  // The number of bytes the next Feed takes, exactly; 0 once finished.
  size_t Want() const;
  // Takes exactly Want() bytes and returns what to write back in one write (empty for nothing). The
  // bytes stay valid until the next call. A reply may come together with the end of a failed
  // negotiation (a refused login): write it, then report the error.
  std::span<const uint8_t> Feed(std::span<const uint8_t> in);

  bool Finished() const { return state_ == State::kDone; }
  // The failure, once finished; none on success.
  const std::optional<common::Error>& Err() const { return err_; }
  const ServerRequest& Request() const { return req_; }
  ServerRequest TakeRequest() { return std::move(req_); }

 private:
  enum class State {
    kGreeting,
    kMethods,
    kAuthHeader,
    kUser,
    kPasswordLen,
    kPassword,
    kRequest,
    kAddrType,
    kDomainLen,
    kAddrRest,
    kDone,
  };

  std::span<const uint8_t> Reply(std::initializer_list<uint8_t> bytes);
  std::span<const uint8_t> ChooseMethod(std::span<const uint8_t> methods);
  std::span<const uint8_t> AuthFailed();
  std::span<const uint8_t> Finish(std::optional<common::Error> err);
  std::span<const uint8_t> RequestComplete();

  const Authenticator* auth_;
  Addr bound_;
  State state_ = State::kGreeting;
  size_t want_ = 2;
  std::optional<common::Error> err_;
  ServerRequest req_;
  std::array<uint8_t, MaxAddrLen> addr_{};  // the destination as it arrives
  size_t addr_len_ = 0;
  std::array<uint8_t, 3 + MaxAddrLen> reply_{};
  size_t reply_len_ = 0;
};

}  // namespace transport::socks5
