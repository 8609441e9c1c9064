// The common settings of the HTTP, SOCKS and mixed servers (built in code, never serialised).
#pragma once

#include <string>

#include "listener/auth/auth.h"
#include "listener/reality/config.h"

namespace listener::config {

struct AuthServer {
  bool Enable = false;
  std::string Listen;  // one or more addresses separated by ","
  auth::AuthStorePtr AuthStore = auth::DefaultAuthStore();
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  reality::Config RealityConfig;
};

}  // namespace listener::config
