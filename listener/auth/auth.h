// Local users of the proxy ports: the authenticator that checks a pair, the stores through which a
// listener reaches the current one, and the admission step every accept loop runs.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "common/net/addr.h"
#include "transport/socks5/authenticator.h"

namespace listener::auth {

using Authenticator = transport::socks5::Authenticator;
using AuthenticatorPtr = std::shared_ptr<const Authenticator>;
using AuthUser = transport::socks5::AuthUser;

// None for an empty list. A name listed twice is listed twice by Users(); its later password wins.
// Passwords are compared in constant time.
AuthenticatorPtr NewAuthenticator(const std::vector<AuthUser>& users);

// The holder of a listener's current authenticator; replaced as one atomic value.
class AuthStore {
 public:
  virtual ~AuthStore() = default;
  virtual AuthenticatorPtr Authenticator() const { return current_.load(); }
  virtual void SetAuthenticator(AuthenticatorPtr auth) { current_.store(std::move(auth)); }

 private:
  std::atomic<AuthenticatorPtr> current_;
};
using AuthStorePtr = std::shared_ptr<AuthStore>;

// The users of the `authentication` key; empty until the configuration applier sets them.
const AuthStorePtr& DefaultAuthStore();
// Always answers none; setting it does nothing.
const AuthStorePtr& NilAuthStore();
AuthStorePtr NewAuthStore(AuthenticatorPtr auth);

// The admission of one accepted client: null when it must be closed at once (LAN lists), else the
// store to serve it with (NilAuthStore for a skip-auth address). The lists apply only to default
// listeners and to listeners sharing DefaultAuthStore.
AuthStorePtr Admit(const common::net::Addr& remote, const AuthStorePtr& store, bool default_listener);

}  // namespace listener::auth
