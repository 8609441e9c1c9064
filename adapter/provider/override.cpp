/*
 * Decodes the override block and applies it to one proxy entry, held as a sequence of key and
 * value pairs. The options are optionals, so one that was not configured leaves the entry's own
 * value alone. Apply() writes the plain options first and the name last, passing it through the
 * rules in order and then adding prefix and suffix. All writes go through SetKey().
 */
#include "adapter/provider/override.h"

namespace adapter::provider {

using common::structure::Map;
using common::structure::Value;

// Compiling here turns a bad pattern into an error at parse time, before any name is rewritten.
common::Result<NamePattern> NamePattern::Parse(std::string_view text) {
  auto p = Pattern::Compile(text);
  if (!p) return common::Fail(p.error());
  return NamePattern{std::move(*p)};
}

void overrideProxyNameSchema::Describe(common::structure::Fields<overrideProxyNameSchema>& f) {
  f.Field("Pattern", &overrideProxyNameSchema::Pattern, R"(provider:"pattern")")
      .Field("Target", &overrideProxyNameSchema::Target, R"(provider:"target")");
}

void overrideSchema::Describe(common::structure::Fields<overrideSchema>& f) {
  f.Field("TFO", &overrideSchema::TFO, R"(provider:"tfo,omitempty")")
      .Field("MPTcp", &overrideSchema::MPTcp, R"(provider:"mptcp,omitempty")")
      .Field("UDP", &overrideSchema::UDP, R"(provider:"udp,omitempty")")
      .Field("UDPOverTCP", &overrideSchema::UDPOverTCP, R"(provider:"udp-over-tcp,omitempty")")
      .Field("Up", &overrideSchema::Up, R"(provider:"up,omitempty")")
      .Field("Down", &overrideSchema::Down, R"(provider:"down,omitempty")")
      .Field("DialerProxy", &overrideSchema::DialerProxy, R"(provider:"dialer-proxy,omitempty")")
      .Field("SkipCertVerify", &overrideSchema::SkipCertVerify, R"(provider:"skip-cert-verify,omitempty")")
      .Field("Interface", &overrideSchema::Interface, R"(provider:"interface-name,omitempty")")
      .Field("RoutingMark", &overrideSchema::RoutingMark, R"(provider:"routing-mark,omitempty")")
      .Field("IPVersion", &overrideSchema::IPVersion, R"(provider:"ip-version,omitempty")")
      .Field("AdditionalPrefix", &overrideSchema::AdditionalPrefix,
             R"(provider:"additional-prefix,omitempty")")
      .Field("AdditionalSuffix", &overrideSchema::AdditionalSuffix,
             R"(provider:"additional-suffix,omitempty")")
      .Field("ProxyName", &overrideSchema::ProxyName, R"(provider:"proxy-name,omitempty")");
}

// Only the first matching key is changed. Keys that are not strings are passed over before
// AsString() is called on them.
void SetKey(Map& entry, std::string_view key, Value value) {
  for (auto& e : entry) {
    if (e.key.kind() == Value::Kind::String && e.key.AsString() == key) {
      e.value = std::move(value);
      return;
    }
  }
  entry.push_back({Value(std::string(key)), std::move(value)});
}

namespace {

// A missing name and one that is not text both give an empty string, which the rules, prefix and
// suffix then work on.
std::string NameOf(const Map& entry) {
  for (const auto& e : entry) {
    if (e.key.kind() == Value::Kind::String && e.key.AsString() == "name" &&
        e.value.kind() == Value::Kind::String)
      return e.value.AsString();
  }
  return {};
}

// Tests whether the option is present, not its value: a configured false is still written and
// replaces a true in the entry.
template <typename T>
void Put(Map& entry, std::string_view key, const std::optional<T>& v) {
  if (v) SetKey(entry, key, Value(*v));
}

}  // namespace

// If a rule fails, the plain options have already been written to the entry, while its name is
// still the old one.
common::Result<void> overrideSchema::Apply(Map& entry) const {
  Put(entry, "tfo", TFO);
  Put(entry, "mptcp", MPTcp);
  Put(entry, "udp", UDP);
  Put(entry, "udp-over-tcp", UDPOverTCP);
  Put(entry, "up", Up);
  Put(entry, "down", Down);
  Put(entry, "dialer-proxy", DialerProxy);
  Put(entry, "skip-cert-verify", SkipCertVerify);
  Put(entry, "interface-name", Interface);
  Put(entry, "routing-mark", RoutingMark);
  Put(entry, "ip-version", IPVersion);
  // Without this exit, an entry lacking a text name would be given an empty one.
  if (!ProxyName && !AdditionalPrefix && !AdditionalSuffix) return {};

  std::string name = NameOf(entry);
  if (ProxyName) {
    // Each rule works on the result of the one before: "a" to "b" followed by "b" to "c" turns "a"
    // into "c".
    for (const auto& rule : *ProxyName) {
      if (!rule.Pattern.pattern) continue;
      auto replaced = rule.Pattern.pattern->ReplaceAll(name, rule.Target);
      if (!replaced)
        return common::Fail(
            common::Error::Wrap("proxy name replace error: " + replaced.error().Text(), replaced.error()));
      name = std::move(*replaced);
    }
  }
  // Added after the rules, so no pattern sees them: "c" with prefix "x-" and suffix "-y" ends as
  // "x-c-y".
  if (AdditionalPrefix) name = *AdditionalPrefix + name;
  if (AdditionalSuffix) name += *AdditionalSuffix;
  SetKey(entry, "name", Value(name));
  return {};
}

}  // namespace adapter::provider
