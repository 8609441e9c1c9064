// Compiles a pattern once with PCRE2 and then searches texts with it under fixed limits. Compile
// stores the compiled code together with a match context that carries the limits, and Search
// passes both to the engine along with scratch memory of the calling thread. Copies of a Regex
// share that pair read-only, so concurrent searches touch no common mutable state.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "rules/matcher/regex.h"

#include <fmt/format.h>
#include <pcre2.h>

namespace rules::matcher {

struct Regex::Code {
  pcre2_code* code = nullptr;
  pcre2_match_context* match = nullptr;
  // Both free functions accept null, so a Compile that gives up halfway still releases what it
  // had.
  ~Code() {
    pcre2_match_context_free(match);
    pcre2_code_free(code);
  }
};

namespace {

// One match-data block per thread, enough for any pattern: only whether it matched is read.
pcre2_match_data* ThreadMatchData() {
  struct Holder {
    pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
    ~Holder() { pcre2_match_data_free(data); }
  };
  thread_local Holder holder;
  return holder.data;
}

// Never a null pointer, also for an empty view.
PCRE2_SPTR Units(std::string_view s) { return reinterpret_cast<PCRE2_SPTR>(s.empty() ? "" : s.data()); }

}  // namespace

common::Result<Regex> Regex::Compile(std::string_view pattern) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  auto code = std::make_shared<Code>();
  code->code = pcre2_compile(Units(pattern), pattern.size(),
                             PCRE2_CASELESS | PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &err, &offset, nullptr);
  if (code->code == nullptr) {
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(err, msg, sizeof msg);
    return common::Fail(fmt::format("error parsing regexp: {} at offset {}", reinterpret_cast<char*>(msg),
                                    static_cast<size_t>(offset)));
  }
  code->match = pcre2_match_context_create(nullptr);
  if (code->match == nullptr) return common::Fail("error parsing regexp: out of memory");
  pcre2_set_match_limit(code->match, kMatchLimit);
  pcre2_set_depth_limit(code->match, kMatchLimit);
  pcre2_set_heap_limit(code->match, kHeapLimitKiB);
  return Regex(std::string(pattern), std::move(code));
}

// PCRE2 returns a negative code for no match, for an exceeded limit and for other errors, so these
// look alike to the caller.
bool Regex::Search(std::string_view text) const {
  pcre2_match_data* data = ThreadMatchData();
  if (data == nullptr) return false;
  int rc = pcre2_match(code_->code, Units(text), text.size(), 0, 0, data, code_->match);
  // 0: matched, with more groups than the match data holds.
  return rc >= 0;
}

}  // namespace rules::matcher
