// The settings of the default TUIC server of the listener manager.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace config {

struct TuicServer {
  bool Enable = false;
  std::string Listen;
  std::vector<std::string> Token;
  std::map<std::string, std::string> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string CongestionController;
  int64_t MaxIdleTime = 0;
  int64_t AuthenticationTimeout = 0;
  std::vector<std::string> ALPN;
  int64_t MaxUdpRelayPacketSize = 0;
  int64_t MaxDatagramFrameSize = 0;
  int64_t CWND = 0;
};

}  // namespace config
