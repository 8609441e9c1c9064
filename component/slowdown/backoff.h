// Exponentially growing waits for numbered attempts, optionally randomised.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace component::slowdown {

using std::chrono::nanoseconds;

class Backoff {
 public:
  double Factor = 0;  // growth per attempt; <= 0 means 2
  bool Jitter = false;
  nanoseconds Min{0};  // <= 0 means 100 ms
  nanoseconds Max{0};  // <= 0 means 10 s

  Backoff() = default;
  Backoff(const Backoff& o);
  Backoff& operator=(const Backoff& o);

  nanoseconds ForAttempt(double attempt) const;
  // The wait for the current attempt; counts one more attempt.
  nanoseconds Duration() { return ForAttempt(static_cast<double>(attempt_.fetch_add(1))); }
  double Attempt() const { return static_cast<double>(attempt_.load()); }
  void AddAttempt() { attempt_.fetch_add(1); }
  void Reset() { attempt_.store(0); }

 private:
  std::atomic<uint64_t> attempt_{0};
};

}  // namespace component::slowdown
