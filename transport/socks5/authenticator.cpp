/*
 * Provides the two user checks behind the Authenticator interface: one accepts everybody, the
 * other compares against a fixed table. Callers get them through AlwaysValid and NewAuthenticator
 * and see only the interface.
 */
#include "transport/socks5/authenticator.h"

#include <openssl/crypto.h>

namespace transport::socks5 {

namespace {

class AlwaysValidAuth final : public Authenticator {
 public:
  bool Verify(std::string_view, std::string_view) const override { return true; }
  std::vector<std::string> Users() const override { return {}; }
};

// Equal texts, in time that depends only on the lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // An empty view may have a null data pointer, so the comparison is skipped for it.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

class TableAuth final : public Authenticator {
 public:
  explicit TableAuth(std::vector<AuthUser> users) : users_(std::move(users)) {}

  bool Verify(std::string_view user, std::string_view password) const override {
    bool found = false;
    for (const AuthUser& u : users_) {
      // No early exit: every entry is compared.
      const bool same_user = ConstantTimeEqual(u.user, user);
      const bool same_password = ConstantTimeEqual(u.password, password);
      // Both must match within one entry; a user from one and a password from another do not. An
      // empty table refuses everyone.
      found |= same_user & same_password;
    }
    return found;
  }

  std::vector<std::string> Users() const override {
    std::vector<std::string> names;
    names.reserve(users_.size());
    for (const AuthUser& u : users_) names.push_back(u.user);
    return names;
  }

 private:
  std::vector<AuthUser> users_;
};

}  // namespace

const Authenticator& AlwaysValid() {
  // Built on first use and kept until the program ends, so the reference stays valid.
  static const AlwaysValidAuth auth;
  return auth;
}

std::shared_ptr<const Authenticator> NewAuthenticator(std::vector<AuthUser> users) {
  return std::make_shared<TableAuth>(std::move(users));
}

}  // namespace transport::socks5
