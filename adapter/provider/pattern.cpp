// Compiles a pattern once and then uses it for yes/no searches and for global replacement on
// PCRE2's 8-bit code units. Compile attaches the match limits to the compiled code in one shared,
// immutable Code object, so copies of a Pattern reuse it, and Search and ReplaceAll run under the
// same bounds. The define must precede the pcre2.h include, which picks its function names by it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "adapter/provider/pattern.h"

#include <fmt/format.h>
#include <pcre2.h>

namespace adapter::provider {

namespace {
constexpr uint32_t kMatchLimit = 100000;
// PCRE2 counts this limit in KiB, so 4096 allows 4 MiB of heap for one match.
constexpr uint32_t kHeapLimitKiB = 4096;

// One block per thread, freed at thread exit, spares an allocation per search and needs no lock. A
// single offset pair is enough because Search reads no positions.
pcre2_match_data* ThreadMatchData() {
  struct Holder {
    pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
    ~Holder() { pcre2_match_data_free(data); }
  };
  thread_local Holder holder;
  return holder.data;
}

// An empty view may hold a null pointer, so a literal stands in for it.
PCRE2_SPTR Units(std::string_view s) { return reinterpret_cast<PCRE2_SPTR>(s.empty() ? "" : s.data()); }
}  // namespace

// Both free functions accept null, so a Code that Compile abandons halfway is released correctly
// too.
struct Pattern::Code {
  pcre2_code* code = nullptr;
  pcre2_match_context* match = nullptr;
  ~Code() {
    pcre2_match_context_free(match);
    pcre2_code_free(code);
  }
};

common::Result<Pattern> Pattern::Compile(std::string_view pattern) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  auto code = std::make_shared<Code>();
  // Text with invalid UTF-8 can still be searched; the invalid bytes simply match nothing.
  code->code = pcre2_compile(Units(pattern), pattern.size(), PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &err,
                             &offset, nullptr);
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
  return Pattern(std::string(pattern), std::move(code));
}

bool Pattern::Search(std::string_view text) const {
  pcre2_match_data* data = ThreadMatchData();
  if (data == nullptr) return false;
  // Zero is a match as well: PCRE2 returns it when the pattern has more groups than the single
  // offset pair can hold. Errors, including a limit reached, are negative.
  return pcre2_match(code_->code, Units(text), text.size(), 0, 0, data, code_->match) >= 0;
}

common::Result<std::string> Pattern::ReplaceAll(std::string_view text, std::string_view target) const {
  const uint32_t options = PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_UNKNOWN_UNSET |
                           PCRE2_SUBSTITUTE_UNSET_EMPTY | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH;
  std::string out(text.size() + target.size() + 16, '\0');
  // The first guess has 16 spare bytes; if it is too small, the second round runs with the exact
  // size reported.
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE size = out.size();
    int rc =
        pcre2_substitute(code_->code, Units(text), text.size(), 0, options, nullptr, code_->match,
                         Units(target), target.size(), reinterpret_cast<PCRE2_UCHAR*>(out.data()), &size);
    if (rc >= 0) {
      out.resize(size);
      return out;
    }
    if (rc != PCRE2_ERROR_NOMEMORY) {
      PCRE2_UCHAR msg[256];
      pcre2_get_error_message(rc, msg, sizeof msg);
      return common::Fail(std::string(reinterpret_cast<char*>(msg)));
    }
    // With the overflow option the needed size (with the terminator) came back in `size`.
    out.assign(size, '\0');
  }
  return common::Fail("replacement too large");
}

}  // namespace adapter::provider
