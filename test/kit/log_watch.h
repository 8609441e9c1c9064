// The log lines a test caused: a subscription to the event stream for the watch's life.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace testkit {

class LogWatch {
 public:
  LogWatch() {
    if (auto s = logging::Subscribe()) sub_ = *s;
  }
  ~LogWatch() {
    if (sub_) logging::UnSubscribe(sub_);
  }
  LogWatch(const LogWatch&) = delete;
  LogWatch& operator=(const LogWatch&) = delete;

  // Lines so far that contain `part`.
  int Count(std::string_view part) {
    std::lock_guard lock(mu_);
    while (sub_) {
      auto ev = sub_->TryNext();
      if (!ev) break;
      lines_.push_back(ev->Payload);
    }
    int n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  logging::Subscription sub_;
  std::vector<std::string> lines_;
};

}  // namespace testkit
