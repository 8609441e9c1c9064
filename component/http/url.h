// Absolute http and https URLs as the client uses them: parsing, reference resolution for redirects, and
// a text form with the password masked for errors and logs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace component::http {

struct Url {
  std::string scheme;  // lower case: "http" or "https"
  std::string user;    // decoded
  std::string password;
  bool has_user = false;
  bool has_password = false;
  std::string host;   // without brackets; lower case
  uint16_t port = 0;  // explicit or the scheme's default
  bool explicit_port = false;
  std::string target = "/";  // path and query as sent in the request line

  // Only absolute http and https URLs are accepted.
  static common::Result<Url> Parse(std::string_view text);
  // The URL a Location value names, relative to this one.
  common::Result<Url> Resolve(std::string_view ref) const;

  // host:port for dialing (IPv6 bracketed).
  std::string HostPort() const;
  // The Host header value: the port only when it is not the scheme's default.
  std::string HostHeader() const;
  // The full text; the password, if any, is written as "***".
  std::string Redacted() const;
  // Same scheme, host and port.
  bool SameOrigin(const Url& o) const { return scheme == o.scheme && host == o.host && port == o.port; }
};

}  // namespace component::http

namespace component::http {
// `text` with the password of a userinfo part, if it has one, written as "***"; for URLs that may not
// parse.
std::string RedactUrlText(std::string_view text);
}  // namespace component::http
