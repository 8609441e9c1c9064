// The domain rules. DOMAIN, DOMAIN-SUFFIX, DOMAIN-KEYWORD and DOMAIN-REGEX test the sniffed host when
// there is one, else the host; DOMAIN-WILDCARD tests the host alone.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "rules/matcher/base.h"
#include "rules/matcher/regex.h"

namespace rules::matcher {

// The host equals the stored (lower-case) name byte for byte.
class Domain final : public Base {
 public:
  Domain(std::string domain, std::string adapter)
      : domain_(std::move(domain)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(constant::Metadata& metadata, const constant::RuleMatchHelper&) override;
  std::string Payload() const override { return domain_; }
  constant::RuleType RuleType() const override { return constant::RuleType::Domain; }

 private:
  std::string domain_;
  std::string adapter_;
};

// The host is the suffix itself or ends with "." and the suffix.
class DomainSuffix final : public Base {
 public:
  DomainSuffix(std::string suffix, std::string adapter);
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(constant::Metadata& metadata, const constant::RuleMatchHelper&) override;
  std::string Payload() const override { return suffix_; }
  constant::RuleType RuleType() const override { return constant::RuleType::DomainSuffix; }

 private:
  std::string suffix_;
  std::string dot_suffix_;  // "." + suffix
  std::string adapter_;
};

// The keyword occurs anywhere in the host.
class DomainKeyword final : public Base {
 public:
  DomainKeyword(std::string keyword, std::string adapter)
      : keyword_(std::move(keyword)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(constant::Metadata& metadata, const constant::RuleMatchHelper&) override;
  std::string Payload() const override { return keyword_; }
  constant::RuleType RuleType() const override { return constant::RuleType::DomainKeyword; }

 private:
  std::string keyword_;
  std::string adapter_;
};

// Glob test ("*", "?") of the stored pattern against the host, never the sniffed host.
class DomainWildcard final : public Base {
 public:
  DomainWildcard(std::string pattern, std::string adapter)
      : pattern_(std::move(pattern)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(constant::Metadata& metadata, const constant::RuleMatchHelper&) override;
  std::string Payload() const override { return pattern_; }
  constant::RuleType RuleType() const override { return constant::RuleType::DomainWildcard; }

 private:
  std::string pattern_;
  std::string adapter_;
};

// The expression matches anywhere in the host, without regard to case.
class DomainRegex final : public Base {
 public:
  DomainRegex(Regex regex, std::string adapter) : regex_(std::move(regex)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(constant::Metadata& metadata, const constant::RuleMatchHelper&) override;
  std::string Payload() const override { return regex_.Source(); }
  constant::RuleType RuleType() const override { return constant::RuleType::DomainRegex; }

 private:
  Regex regex_;
  std::string adapter_;
};

common::Result<std::shared_ptr<DomainRegex>> NewDomainRegex(std::string_view expression, std::string adapter);

}  // namespace rules::matcher
