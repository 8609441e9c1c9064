// Who may use the helper's HTTP API: the local user behind each loopback connection is looked up
// and checked against the users and group named in the helper's environment.
#pragma once

#include <sys/types.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace service {

inline constexpr std::string_view kAllowedUsersVariable = "HELPER_ALLOWED_USERS";
inline constexpr std::string_view kAllowedGroupVariable = "HELPER_ALLOWED_GROUP";
inline constexpr std::string_view kForbiddenText = "The caller is not allowed to use the helper";

struct Endpoint {
  // IPv4 addresses are given as IPv4-mapped IPv6 addresses.
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
};

// The owner of the local TCP socket whose address is `peer` and whose remote end is `local`, from
// the kernel's TCP tables; nullopt when there is no such socket (for example, it is already closed).
std::optional<uid_t> PeerUid(const Endpoint& peer, const Endpoint& local);

// PeerUid for the caller at the other end of an accepted connection.
std::optional<uid_t> CallerUid(const boost::asio::ip::tcp::socket& accepted);

// Root and the helper's own user are always allowed; further users (names or numeric ids, separated
// by commas or blanks) and one group (name or numeric id) come from the environment.
class AccessPolicy {
 public:
  static AccessPolicy FromEnvironment();
  AccessPolicy(std::string users, std::string group);

  bool Allows(uid_t uid) const;

 private:
  std::vector<std::string> users_;
  std::string group_;
};

}  // namespace service
