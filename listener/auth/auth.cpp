/*
 * Checks user and password pairs against a table in memory and decides which store an accepted
 * client is served with. Admit applies the address lists first and then swaps in the nil store,
 * which has no authenticator, for skip-auth addresses. The default and nil stores are built on
 * first use and shared from then on, so comparing pointers is enough to recognise them.
 */
#include "listener/auth/auth.h"

#include <openssl/crypto.h>

#include <map>

#include "listener/auth/client_filter.h"

namespace listener::auth {

namespace {

class InMemoryAuthenticator final : public Authenticator {
 public:
  explicit InMemoryAuthenticator(const std::vector<AuthUser>& users) {
    for (const AuthUser& u : users) {
      usernames_.push_back(u.user);
      storage_[u.user] = u.password;
    }
  }

  bool Verify(std::string_view user, std::string_view password) const override {
    auto it = storage_.find(user);
    if (it == storage_.end()) return false;
    const std::string& want = it->second;
    if (want.size() != password.size()) return false;
    // The sizes are equal by now, as CRYPTO_memcmp needs; an empty stored password matches just an
    // empty one.
    return want.empty() || CRYPTO_memcmp(want.data(), password.data(), want.size()) == 0;
  }

  std::vector<std::string> Users() const override { return usernames_; }

 private:
  std::map<std::string, std::string, std::less<>> storage_;
  std::vector<std::string> usernames_;
};

class NilStore final : public AuthStore {
 public:
  AuthenticatorPtr Authenticator() const override { return nullptr; }
  void SetAuthenticator(AuthenticatorPtr) override {}
};

}  // namespace

AuthenticatorPtr NewAuthenticator(const std::vector<AuthUser>& users) {
  if (users.empty()) return nullptr;
  return std::make_shared<InMemoryAuthenticator>(users);
}

const AuthStorePtr& DefaultAuthStore() {
  static const AuthStorePtr store = std::make_shared<AuthStore>();
  return store;
}

const AuthStorePtr& NilAuthStore() {
  static const AuthStorePtr store = std::make_shared<NilStore>();
  return store;
}

AuthStorePtr NewAuthStore(AuthenticatorPtr auth) {
  auto store = std::make_shared<AuthStore>();
  store->SetAuthenticator(std::move(auth));
  return store;
}

AuthStorePtr Admit(const common::net::Addr& remote, const AuthStorePtr& store, bool default_listener) {
  if (!default_listener && store != DefaultAuthStore()) return store;
  // The call is true for an allowed client. It runs before the skip-auth test, so a skip-auth
  // prefix cannot let in an address the lists refuse.
  if (!listener::auth::IsRemoteAddrDisAllowed(remote)) return nullptr;
  if (listener::auth::SkipAuthRemoteAddr(remote)) return NilAuthStore();
  return store;
}

}  // namespace listener::auth
