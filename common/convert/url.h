// The URL reading of share links: scheme, user-info, authority, path, query and fragment, with the
// percent-decoding and form-query rules that link producers rely on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace common::convert {

// Query parameters in the order written; a key may repeat.
class Query {
 public:
  // Pairs split at "&"; a pair whose key or value has a bad escape, or that holds ";", is dropped
  // and reported through `ok`.
  static Query Parse(std::string_view raw, bool* ok = nullptr);

  // The first value of `key`; empty when absent.
  std::string Get(std::string_view key) const;
  std::vector<std::string> All(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Del(std::string_view key);
  // Keys sorted, each pair form-escaped, joined by "&".
  std::string Encode() const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

struct Url {
  std::string scheme;
  bool has_user = false;
  bool has_password = false;
  std::string user;      // decoded
  std::string password;  // decoded
  std::string raw_user;  // the user-info as written (escaped)
  std::string host;      // the authority after the user-info, as written: host and port
  std::string raw_path;
  std::string raw_query;
  bool has_fragment = false;
  std::string raw_fragment;
  std::string fragment;  // decoded

  static Result<Url> Parse(std::string_view text);

  // The host without port and brackets.
  std::string Hostname() const;
  // The port text after the last ":" when it is all digits; empty otherwise.
  std::string Port() const;
  Query QueryValues() const { return Query::Parse(raw_query); }
  // q(k): the first value of the query parameter.
  std::string Q(std::string_view key) const { return QueryValues().Get(key); }
  // The user-info in its escaped form: name, or name ":" password.
  std::string EscapedUserInfo() const;
  // The whole URL written back from its parts.
  std::string String() const;
};

// Percent-decoding; with `plus`, "+" is a space (form queries). nullopt on a bad escape.
std::optional<std::string> Unescape(std::string_view s, bool plus);
// Form escaping of a query component.
std::string QueryEscape(std::string_view s);

}  // namespace common::convert
