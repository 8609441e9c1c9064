// The engine's log lines published while a LogCapture lives.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace testkit {

class LogCapture {
 public:
  LogCapture() : sub_(*logging::Subscribe()) {}
  ~LogCapture() { logging::UnSubscribe(sub_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The payloads published since the last call.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    Drain();
    std::vector<std::string> out(seen_.begin() + static_cast<std::ptrdiff_t>(returned_), seen_.end());
    returned_ = seen_.size();
    return out;
  }
  // How many payloads published since the capture began contain `part`.
  int Count(std::string_view part) {
    std::lock_guard lock(mu_);
    Drain();
    int n = 0;
    for (const auto& l : seen_) n += l.find(part) != std::string::npos;
    return n;
  }
  // The payloads published while `f` runs.
  template <typename F>
  static std::vector<std::string> During(F&& f) {
    LogCapture capture;
    f();
    return capture.Lines();
  }
  // Waits for a line starting with `prefix` and returns it; "" after `patience`.
  std::string WaitFor(std::string_view prefix,
                      std::chrono::milliseconds patience = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < end) {
      auto e = sub_->NextFor(std::chrono::milliseconds(100));
      if (e && e->Payload.starts_with(prefix)) return e->Payload;
    }
    return "";
  }

 private:
  void Drain() {
    while (auto e = sub_->TryNext()) seen_.push_back(e->Payload);
  }

  std::mutex mu_;
  logging::Subscription sub_;
  std::vector<std::string> seen_;
  size_t returned_ = 0;
};

}  // namespace testkit
