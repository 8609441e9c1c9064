// NETWORK: the connection's transport is TCP, or UDP.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "rules/matcher/base.h"

namespace rules::matcher {

class NetworkType final : public Base {
 public:
  NetworkType(constant::NetWork network, std::string adapter)
      : network_(network), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(constant::Metadata& metadata, const constant::RuleMatchHelper&) override;
  // "tcp" or "udp".
  std::string Payload() const override;
  constant::RuleType RuleType() const override { return constant::RuleType::Network; }

 private:
  constant::NetWork network_;
  std::string adapter_;
};

// "tcp" or "udp" in any case; anything else fails with kErrNetworkType.
common::Result<std::shared_ptr<NetworkType>> NewNetworkType(std::string_view network, std::string adapter);

}  // namespace rules::matcher
