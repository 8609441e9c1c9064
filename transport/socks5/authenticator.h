// What the SOCKS servers ask of the listener's user table.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace transport::socks5 {

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // True for an exact match of a configured user and password.
  virtual bool Verify(std::string_view user, std::string_view password) const = 0;
  virtual std::vector<std::string> Users() const = 0;
};

// Accepts every user and password and lists no users.
const Authenticator& AlwaysValid();

struct AuthUser {
  std::string user;
  std::string password;
};

// A fixed table of users. Verify compares in constant time over the whole table, so its time tells
// neither which user exists nor how much of a password matched.
std::shared_ptr<const Authenticator> NewAuthenticator(std::vector<AuthUser> users);

}  // namespace transport::socks5
