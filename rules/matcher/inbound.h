// The inbound rules: the listener's name (IN-NAME), its kind (IN-TYPE) and the authenticated user
// (IN-USER), each one of a "/"-separated list.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "rules/matcher/base.h"

namespace rules::matcher {

class InName final : public Base {
 public:
  InName(std::vector<std::string> names, std::string payload, std::string adapter)
      : names_(std::move(names)), payload_(std::move(payload)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(constant::Metadata& metadata, const constant::RuleMatchHelper&) override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return constant::RuleType::InName; }

 private:
  std::vector<std::string> names_;
  std::string payload_;
  std::string adapter_;
};

class InUser final : public Base {
 public:
  InUser(std::vector<std::string> users, std::string payload, std::string adapter)
      : users_(std::move(users)), payload_(std::move(payload)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(constant::Metadata& metadata, const constant::RuleMatchHelper&) override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return constant::RuleType::InUser; }

 private:
  std::vector<std::string> users_;
  std::string payload_;
  std::string adapter_;
};

class InType final : public Base {
 public:
  InType(std::vector<constant::Type> types, std::string payload, std::string adapter)
      : types_(std::move(types)), payload_(std::move(payload)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(constant::Metadata& metadata, const constant::RuleMatchHelper&) override;
  // The payload upper-cased.
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return constant::RuleType::InType; }

 private:
  std::vector<constant::Type> types_;
  std::string payload_;
  std::string adapter_;
};

// Each part of the "/"-separated payload is trimmed of white space; an empty part fails with
// kErrInNameEmpty, kErrInUserEmpty or kErrInTypeEmpty.
common::Result<std::shared_ptr<InName>> NewInName(std::string_view payload, std::string adapter);
common::Result<std::shared_ptr<InUser>> NewInUser(std::string_view payload, std::string adapter);
// Type names in any case; "SOCKS" stands for SOCKS4 and SOCKS5; an unknown name fails with
// "unknown type: <NAME>".
common::Result<std::shared_ptr<InType>> NewInType(std::string_view payload, std::string adapter);

}  // namespace rules::matcher
