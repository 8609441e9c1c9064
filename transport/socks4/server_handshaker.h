// The server side of the SOCKS4 and SOCKS4a request, as a state machine over bytes: it says how many
// bytes it needs next, takes exactly those and hands back what to write. No I/O, so it can be driven
// by a stream (server.h) or by a fuzzer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/error.h"
#include "common/net/addr.h"
#include "transport/socks5/authenticator.h"

namespace transport::socks4 {

inline constexpr uint8_t CmdConnect = 1;
inline constexpr uint8_t CmdBind = 2;

// The user id and the 4a domain name come from a peer that has not authenticated; longer ones are
// refused without a reply.
inline constexpr size_t MaxUserIDLen = 1024;
inline constexpr size_t MaxDomainLen = 255;

extern const common::Error ErrVersionMismatched;    // "version code mismatched"
extern const common::Error ErrCommandNotSupported;  // "command not supported"
extern const common::Error ErrRequestRejected;      // "request rejected because the client program and
                                                    // identd report different user-ids"
extern const common::Error ErrUserIDTooLong;        // "SOCKS4 user id too long"
extern const common::Error ErrDomainTooLong;        // "SOCKS4a domain name too long"

struct ServerRequest {
  std::string address;  // host:port, the host bracketed when it contains a colon
  // The destination as socks5::DestinationOf reads it; nothing for a 4a name that cannot be one.
  std::optional<common::net::Socksaddr> target;
  uint8_t command = 0;
  std::string user_id;
};

class ServerHandshaker {
 public:
  // `auth` may be null: every request is granted.
  explicit ServerHandshaker(const socks5::Authenticator* auth) : auth_(auth) {}

  // The number of bytes the next Feed takes, exactly; 0 once finished.
  size_t Want() const { return done_ ? 0 : want_; }
  // Takes exactly Want() bytes and returns what to write back in one write (empty for nothing); the
  // bytes stay valid until the next call. A rejection comes as a reply together with the error.
  std::span<const uint8_t> Feed(std::span<const uint8_t> in);

  bool Finished() const { return done_; }
  const std::optional<common::Error>& Err() const { return err_; }
  const ServerRequest& Request() const { return req_; }
  ServerRequest TakeRequest() { return std::move(req_); }

 private:
  enum class State { kHeader, kUserID, kDomain };

  std::span<const uint8_t> Fail(const common::Error& e);
  std::span<const uint8_t> Decide();

  const socks5::Authenticator* auth_;
  State state_ = State::kHeader;
  size_t want_ = 8;
  bool done_ = false;
  std::optional<common::Error> err_;
  std::array<uint8_t, 8> header_{};
  std::string domain_;
  ServerRequest req_;
};

}  // namespace transport::socks4
