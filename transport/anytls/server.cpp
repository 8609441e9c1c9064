/*
 * Admits a client by the digest at the front of its first read. UserTable keeps one entry for each
 * password digest, and CheckPreamble looks the digest up before it parses the rest, so a known
 * user with an incomplete filler is still turned away.
 */
#include "transport/anytls/server.h"

#include <openssl/crypto.h>

#include "lib/crypto/sha256.h"

namespace transport::anytls {

PasswordDigest DigestOf(std::string_view password) {
  const auto d =
      lib::crypto::Sha256(std::span(reinterpret_cast<const uint8_t*>(password.data()), password.size()));
  PasswordDigest out{};
  std::copy(d.begin(), d.end(), out.begin());
  return out;
}

void UserTable::Add(std::string name, std::string_view password) {
  const PasswordDigest d = DigestOf(password);
  for (Entry& e : users_) {
    if (e.digest == d) {
      e.name = std::move(name);
      return;
    }
  }
  users_.push_back({d, std::move(name)});
}

std::optional<std::string> UserTable::Find(std::span<const uint8_t> digest) const {
  // The comparison below reads 32 bytes from the span, so another length must stop here.
  if (digest.size() != kPasswordDigestSize) return std::nullopt;
  const Entry* found = nullptr;
  for (const Entry& e : users_) {
    const bool same = CRYPTO_memcmp(e.digest.data(), digest.data(), kPasswordDigestSize) == 0;
    // Digests are unique in the table, so at most one entry matches.
    if (same) found = &e;
  }
  if (found == nullptr) return std::nullopt;
  return found->name;
}

std::optional<Admission> CheckPreamble(const UserTable& users, std::span<const uint8_t> first_read) {
  if (first_read.size() < kPasswordDigestSize) return std::nullopt;
  auto user = users.Find(first_read.first(kPasswordDigestSize));
  if (!user) return std::nullopt;
  auto p = ParsePreamble(first_read);
  if (!p) return std::nullopt;
  // The size tells the caller where session data starts: with 30 filler bytes, at offset 32 + 2 +
  // 30 = 64.
  return Admission{std::move(*user), p->size};
}

}  // namespace transport::anytls
