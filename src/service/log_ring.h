// The last lines a child wrote to its standard error, and the splitting of that stream into lines.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace service {

// Holds at most kCapacity entries, oldest first, each ending in "\n".
class LogRing {
 public:
  static constexpr std::size_t kCapacity = 100;

  void push_log(std::string_view text);
  // The entries joined with "\n" between them (so lines stand a blank line apart).
  std::string Joined() const;

 private:
  mutable std::mutex mutex_;  // the log lock
  std::deque<std::string> entries_;
};

// Cuts a byte stream into lines at "\n", dropping a "\r" directly before it. A line longer than
// kMaxLine bytes is cut into pieces of at most kMaxLine bytes, each cut placed before a UTF-8 lead
// byte, so that what it holds stays bounded and valid text stays valid.
class LineSplitter {
 public:
  static constexpr std::size_t kMaxLine = 64 * 1024;

  // Complete lines found in `bytes`, in order.
  std::vector<std::string> Feed(std::string_view bytes);
  // The unterminated rest at the end of the stream, if any.
  std::optional<std::string> Finish();

 private:
  std::string pending_;
};

bool IsValidUtf8(std::string_view text);

}  // namespace service
