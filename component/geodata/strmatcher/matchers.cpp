/*
 * Provides one matcher class per pattern kind behind a common interface, with New choosing the
 * class. The matchers own their pattern, so the view given to New may die after the call. String
 * puts a kind prefix before the pattern, and the domain kind delegates its test to MatchDomain.
 */
#include "component/geodata/strmatcher/matchers.h"

#include <re2/re2.h>

#include <stdexcept>

namespace component::geodata::strmatcher {
namespace {

class fullMatcher final : public Matcher {
 public:
  explicit fullMatcher(std::string_view p) : pattern_(p) {}
  bool Match(std::string_view text) const override { return text == pattern_; }
  std::string String() const override { return "full:" + pattern_; }

 private:
  std::string pattern_;
};

class substrMatcher final : public Matcher {
 public:
  explicit substrMatcher(std::string_view p) : pattern_(p) {}
  // An empty pattern is found at position 0, so it matches any text.
  bool Match(std::string_view text) const override { return text.find(pattern_) != std::string_view::npos; }
  std::string String() const override { return "keyword:" + pattern_; }

 private:
  std::string pattern_;
};

class domainMatcher final : public Matcher {
 public:
  explicit domainMatcher(std::string_view p) : pattern_(p) {}
  bool Match(std::string_view text) const override { return MatchDomain(pattern_, text); }
  std::string String() const override { return "domain:" + pattern_; }

 private:
  std::string pattern_;
};

class regexMatcher final : public Matcher {
 public:
  explicit regexMatcher(std::unique_ptr<RE2> re) : re_(std::move(re)) {}
  bool Match(std::string_view text) const override {
    return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
  }
  std::string String() const override { return "regexp:" + re_->pattern(); }

 private:
  std::unique_ptr<RE2> re_;
};

}  // namespace

bool MatchDomain(std::string_view pattern, std::string_view text) {
  // This test also guarantees that the text is at least as long as the pattern, so the subtraction
  // below can't wrap.
  if (!text.ends_with(pattern)) return false;
  // Equal sizes are tested first because the index would otherwise underflow. For "example.com"
  // (11 bytes), "a.example.com" looks at index 13-11-1 = 1, a dot, and matches; "badexample.com"
  // looks at index 2, a "d", and fails.
  return text.size() == pattern.size() || text[text.size() - pattern.size() - 1] == '.';
}

common::Result<std::unique_ptr<Matcher>> New(Type type, std::string_view pattern) {
  switch (type) {
    case Type::Full:
      return std::make_unique<fullMatcher>(pattern);
    case Type::Substr:
      return std::make_unique<substrMatcher>(pattern);
    case Type::Domain:
      return std::make_unique<domainMatcher>(pattern);
    case Type::Regex: {
      RE2::Options opts;
      // RE2 logs a bad pattern by default; here the error is returned to the caller instead.
      opts.set_log_errors(false);
      auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
      if (!re->ok())
        return common::Fail(common::Errorf("error parsing regexp: {}: `{}`", re->error(), pattern));
      return std::make_unique<regexMatcher>(std::move(re));
    }
  }
  // Reached only with a value outside the enum, since the four cases above all return.
  throw std::logic_error("Unknown type");
}

}  // namespace component::geodata::strmatcher
