// The server's side of the AnyTLS preamble: the users by password digest and the check of a
// client's first read, which must hold the whole preamble.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transport/anytls/preamble.h"

namespace transport::anytls {

class UserTable {
 public:
  // A later user with the same password replaces the earlier one.
  void Add(std::string name, std::string_view password);
  // The user of `digest`. Every entry is compared in full, so the time taken tells nothing of
  // which entry, if any, matched.
  std::optional<std::string> Find(std::span<const uint8_t> digest) const;
  size_t size() const { return users_.size(); }

 private:
  struct Entry {
    PasswordDigest digest;
    std::string name;
  };
  std::vector<Entry> users_;
};

struct Admission {
  std::string user;
  size_t preamble_size = 0;  // the bytes of `first_read` the preamble took
};

// The user whose preamble starts `first_read`; nothing for an unknown digest or a preamble (digest,
// filler length, filler) not whole in these bytes.
std::optional<Admission> CheckPreamble(const UserTable& users, std::span<const uint8_t> first_read);

PasswordDigest DigestOf(std::string_view password);

}  // namespace transport::anytls
