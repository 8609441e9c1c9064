/*
 * Finds the user behind a TCP connection by searching the kernel's socket tables under /proc/net,
 * and decides whether that user may call. An accepted socket gives two endpoints, which are
 * brought to one 16-byte address form and compared with the table rows; the matching row carries
 * the uid. The policy then compares that uid with its configured users and, failing that, checks
 * membership of its group through the system's user database. A lookup that fails gives nullopt,
 * or a refusal, instead of a guess.
 */
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "src/service/access.h"

namespace service {
namespace {

// Succeeds only when the whole text is hexadecimal digits and fits the type of `value`: an empty
// text, a trailing character or a five-digit port such as 10000 all fail.
bool ParseHex(std::string_view text, auto& value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return error == std::errc{} && end == text.data() + text.size();
}

// "0100007F:1F90" on little-endian hosts: the address as one (IPv4) or four (IPv6) 32-bit words, and the
// port.
std::optional<Endpoint> ParseProcAddress(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view address = text.substr(0, colon);
  Endpoint endpoint;
  if (!ParseHex(text.substr(colon + 1), endpoint.port)) return std::nullopt;
  std::size_t words = address.size() / 8;
  if ((words != 1 && words != 4) || address.size() % 8 != 0) return std::nullopt;
  std::size_t offset = words == 1 ? 12 : 0;
  // Gives an IPv4 row the mapped form ::ffff:a.b.c.d, so that Same can compare it with the
  // endpoints passed in.
  if (words == 1) endpoint.address[10] = endpoint.address[11] = 0xff;
  for (std::size_t w = 0; w < words; ++w) {
    // Example: 0100007F parses to 0x0100007F, which a little-endian host stores as the bytes 7F 00
    // 00 01, that is 127.0.0.1.
    std::uint32_t word = 0;
    if (!ParseHex(address.substr(w * 8, 8), word)) return std::nullopt;
    // The kernel prints each 32-bit word of the address as a number in host byte order.
    std::memcpy(endpoint.address.data() + offset + w * 4, &word, sizeof word);
  }
  return endpoint;
}

bool Same(const Endpoint& a, const Endpoint& b) { return a.address == b.address && a.port == b.port; }

// A loopback connection has a row for each of its two ends. The caller's is the one whose local
// address is `peer`, so the arguments must not be swapped: the other row belongs to the helper
// itself.
std::optional<uid_t> FindInTable(const char* file, const Endpoint& peer, const Endpoint& local) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    // Columns joined by a colon, such as the two queue sizes, count as one field, since extraction
    // splits at blanks.
    std::string slot, local_text, remote_text, state, queues, timer, retransmits;
    uid_t uid;
    unsigned long timeout, inode;
    if (!(fields >> slot >> local_text >> remote_text >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    auto entry_local = ParseProcAddress(local_text);
    auto entry_remote = ParseProcAddress(remote_text);
    if (!entry_local || !entry_remote || !Same(*entry_local, peer) || !Same(*entry_remote, local)) continue;
    // A socket its process has closed (orphaned, or a time-wait entry) has no inode, and time-wait
    // entries show uid 0: such an entry tells nothing about the caller.
    if (inode == 0) return std::nullopt;
    return uid;
  }
  return std::nullopt;
}

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> items;
  std::string item;
  // The added comma ends the last item, so the loop needs no extra step after it.
  for (char c : text + ",") {
    if (c == ',' || c == ' ' || c == '\t') {
      if (!item.empty()) items.push_back(std::move(item));
      // A moved-from string has no specified content, so it is cleared before reuse.
      item.clear();
    } else {
      item.push_back(c);
    }
  }
  return items;
}

// Accepts decimal digits alone, up to 4294967295. Anything else, such as "12a" or a larger number,
// gives nullopt and is then treated as a name.
std::optional<std::uint32_t> ParseId(const std::string& text) {
  std::uint32_t id = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return id;
}

struct UserRecord {
  std::string name;
  gid_t gid;
};

std::optional<UserRecord> LookUpUser(uid_t uid) {
  std::array<char, 16384> buffer;
  passwd entry{};
  passwd* result = nullptr;
  // A user that does not exist is reported as success with a null result, hence both checks.
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result) != 0 || !result) return std::nullopt;
  // The name points into the local buffer, so it has to be copied into the record before
  // returning.
  return UserRecord{entry.pw_name, entry.pw_gid};
}

std::optional<gid_t> LookUpGroup(const std::string& text) {
  // A number is taken as the group id itself, without asking whether such a group exists.
  if (auto id = ParseId(text)) return static_cast<gid_t>(*id);
  std::array<char, 16384> buffer;
  group entry{};
  group* result = nullptr;
  if (getgrnam_r(text.c_str(), &entry, buffer.data(), buffer.size(), &result) != 0 || !result)
    return std::nullopt;
  return entry.gr_gid;
}

bool InGroup(const UserRecord& user, gid_t gid) {
  // The primary group comes with the user record and needs no further lookup.
  if (user.gid == gid) return true;
  std::vector<gid_t> groups(64);
  int count = static_cast<int>(groups.size());
  // When 64 places are too few, the call fails and leaves the needed number in `count`; the second
  // try uses that size.
  if (getgrouplist(user.name.c_str(), user.gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    if (getgrouplist(user.name.c_str(), user.gid, groups.data(), &count) < 0) return false;
  }
  groups.resize(static_cast<std::size_t>(count));
  return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

const char* Environment(std::string_view name) { return std::getenv(std::string(name).c_str()); }

Endpoint ToEndpoint(const boost::asio::ip::tcp::endpoint& endpoint) {
  namespace ip = boost::asio::ip;
  Endpoint out;
  auto address = endpoint.address();
  out.address = address.is_v4() ? ip::make_address_v6(ip::v4_mapped, address.to_v4()).to_bytes()
                                : address.to_v6().to_bytes();
  out.port = endpoint.port();
  return out;
}

}  // namespace

std::optional<uid_t> CallerUid(const boost::asio::ip::tcp::socket& accepted) {
  boost::system::error_code local_error, remote_error;
  auto local = accepted.local_endpoint(local_error);
  auto remote = accepted.remote_endpoint(remote_error);
  if (local_error || remote_error) return std::nullopt;
  // The caller's own address is the remote end as seen from here, so it goes first.
  return PeerUid(ToEndpoint(remote), ToEndpoint(local));
}

std::optional<uid_t> PeerUid(const Endpoint& peer, const Endpoint& local) {
  // IPv4 sockets are in the first table; IPv6 sockets, also those speaking IPv4-mapped, in the second.
  bool mapped = std::all_of(peer.address.begin(), peer.address.begin() + 10, [](auto b) { return b == 0; }) &&
                peer.address[10] == 0xff && peer.address[11] == 0xff;
  if (mapped) {
    if (auto uid = FindInTable("/proc/net/tcp", peer, local)) return uid;
  }
  // Also reached for a mapped address without a result above: the client may have used an IPv6
  // socket to reach an IPv4 address.
  return FindInTable("/proc/net/tcp6", peer, local);
}

AccessPolicy AccessPolicy::FromEnvironment() {
  const char* users = Environment(kAllowedUsersVariable);
  const char* group = Environment(kAllowedGroupVariable);
  return AccessPolicy(users ? users : "", group ? group : "");
}

// Just the first item of the group text is kept; a blank text leaves `group_` empty, which means
// no group.
AccessPolicy::AccessPolicy(std::string users, std::string group) : users_(SplitList(users)) {
  auto groups = SplitList(group);
  if (!groups.empty()) group_ = groups.front();
}

bool AccessPolicy::Allows(uid_t uid) const {
  // Decided before any database lookup, so these two get in even when the lookup would fail.
  if (uid == 0 || uid == ::geteuid()) return true;
  // Names are resolved on every check, so that changes to the user database apply without a restart.
  auto user = LookUpUser(uid);
  for (const auto& item : users_) {
    // A numeric item is compared as a uid and never as a name, so it works for a uid without a
    // user record; a name needs the record.
    if (auto id = ParseId(item); id ? *id == uid : (user && user->name == item)) return true;
  }
  if (!group_.empty() && user) {
    if (auto gid = LookUpGroup(group_); gid && InGroup(*user, *gid)) return true;
  }
  return false;
}

}  // namespace service
