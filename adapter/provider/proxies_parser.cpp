/*
 * Turns provider content into proxies, using settings that NewProxiesParser compiles once and that
 * the const calls only read. Raw bytes enter at operator(), which tries YAML first and falls back
 * to share links; a document already read enters at ParseDocument. Both routes end in Build, which
 * filters, adjusts and builds the entries. The result is all or nothing: one selected entry that
 * fails to build fails the call, and so does an empty result.
 */
#include "adapter/provider/proxies_parser.h"

#include <fmt/format.h>

#include <set>
#include <string_view>

#include "adapter/parser.h"
#include "common/convert/converter.h"

namespace adapter::provider {

namespace {

using common::structure::List;
using common::structure::Map;
using common::structure::Value;

// Empty pieces are kept: "a||b" gives "a", "" and "b", and an empty text gives one empty piece, so
// the result is never empty.
std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t at = text.find(sep, start);
    out.push_back(text.substr(start, at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Null both for a missing key and for a value that is not a string, so callers treat the two
// alike.
const Value* Text(const Value& entry, std::string_view key) {
  const Value* v = entry.Find(key);
  return v != nullptr && v->kind() == Value::Kind::String ? v : nullptr;
}

// Whether the document has the shape of a proxies document: a map (or nothing) whose `proxies`
// member, when present, lists maps.
bool IsProxiesDocument(const Value& doc) {
  // An empty document counts as YAML, so it goes to ParseDocument instead of being tried as share
  // links.
  if (doc.IsNull()) return true;
  if (doc.kind() != Value::Kind::Map) return false;
  const Value* proxies = doc.Find("proxies");
  if (proxies == nullptr || proxies->IsNull()) return true;
  if (proxies->kind() != Value::Kind::List) return false;
  for (const Value& e : proxies->AsList())
    if (!e.IsNull() && e.kind() != Value::Kind::Map) return false;
  return true;
}

}  // namespace

common::Result<ProxiesParserPtr> NewProxiesParser(std::string name, std::string filter,
                                                  std::string excludeFilter, std::string excludeType,
                                                  std::string dialerProxy, overrideSchema override) {
  auto p = std::make_shared<ProxiesParser>();
  p->name_ = std::move(name);
  if (!excludeType.empty()) p->exclude_types_ = Split(excludeType, '|');
  // The guard matters: Split would turn an empty setting into one empty pattern, which matches
  // every name and would exclude every entry.
  if (!excludeFilter.empty()) {
    for (const auto& piece : Split(excludeFilter, '`')) {
      auto re = Pattern::Compile(piece);
      if (!re)
        return common::Fail(common::Wrapf(re.error(), "invalid excludeFilter regex: {}", re.error().Text()));
      p->exclude_filters_.push_back(std::move(*re));
    }
  }
  p->has_filter_ = !filter.empty();
  // An empty filter still yields one pattern here, so the outer loop in Build runs once;
  // has_filter_ then keeps that pattern from being tested.
  for (const auto& piece : Split(filter, '`')) {
    auto re = Pattern::Compile(piece);
    if (!re) return common::Fail(common::Wrapf(re.error(), "invalid filter regex: {}", re.error().Text()));
    p->filters_.push_back(std::move(*re));
  }
  p->dialer_proxy_ = std::move(dialerProxy);
  p->override_ = std::move(override);
  return ProxiesParserPtr(std::move(p));
}

common::Result<std::vector<constant::ProxyPtr>> ProxiesParser::operator()(
    std::span<const uint8_t> content) const {
  std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
  auto doc = common::structure::ParseYaml(text);
  if (doc && IsProxiesDocument(*doc)) return ParseDocument(*doc);
  // Not a proxies document: share links, one per line or in one base64 block.
  common::Error yaml_err = doc ? common::Error("yaml: the content is not a proxies document") : doc.error();
  auto links = common::convert::ConvertsV2Ray(text);
  if (!links) {
    return common::Fail(common::Error::Wrap(yaml_err.Text() + ", " + links.error().Text(), yaml_err));
  }
  return Build(*links);
}

common::Result<std::vector<constant::ProxyPtr>> ProxiesParser::ParseDocument(const Value& doc) const {
  const Value* proxies = doc.Find("proxies");
  if (proxies == nullptr || proxies->IsNull()) return common::Fail(kProxiesFieldMissing);
  if (proxies->kind() != Value::Kind::List) return common::Fail(kProxiesFieldMissing);
  return Build(proxies->AsList());
}

common::Result<std::vector<constant::ProxyPtr>> ProxiesParser::Build(const List& entries) const {
  std::set<std::string> taken;
  std::vector<constant::ProxyPtr> out;
  // Patterns form the outer loop, so they set the order of the result: with the filter "b`a",
  // entries a1, b1 come out as b1, a1.
  for (const Pattern& filter : filters_) {
    for (size_t idx = 0; idx < entries.size(); ++idx) {
      const Value& entry = entries[idx];
      if (entry.kind() != Value::Kind::Map) continue;
      if (!exclude_types_.empty()) {
        const Value* type = Text(entry, "type");
        // Once type exclusions are set, an entry without a string type is dropped here and never
        // reaches ParseProxy.
        if (type == nullptr) continue;
        bool excluded = false;
        for (const auto& t : exclude_types_) excluded = excluded || EqualFold(type->AsString(), t);
        if (excluded) continue;
      }
      const Value* name_value = Text(entry, "name");
      if (name_value == nullptr) continue;
      const std::string name = name_value->AsString();
      bool excluded = false;
      for (const auto& re : exclude_filters_) excluded = excluded || re.Search(name);
      if (excluded) continue;
      if (has_filter_ && !filter.Search(name)) continue;
      // An entry that several patterns match is built once, and of entries sharing a name the
      // first accepted wins. The name compared is the one read before the override runs.
      if (taken.contains(name)) continue;

      Map mapping = entry.AsMap();
      if (!dialer_proxy_.empty()) SetKey(mapping, "dialer-proxy", Value(dialer_proxy_));
      if (auto r = override_.Apply(mapping); !r) {
        // The index counts from 0 over the whole list, skipped entries included.
        return common::Fail(common::Wrapf(r.error(), "proxy {} override error: {}", idx, r.error().Text()));
      }
      auto proxy = ParseProxy(Value(std::move(mapping)), {WithProviderName(name_)});
      if (!proxy)
        return common::Fail(common::Wrapf(proxy.error(), "proxy {} error: {}", idx, proxy.error().Text()));
      taken.insert(name);
      out.push_back(std::move(*proxy));
    }
  }
  if (out.empty()) return common::Fail(has_filter_ ? kFilterMatchesNothing : kNoProxy);
  return out;
}

}  // namespace adapter::provider
