/*
 * Holds the default probe URL in a function-local static, ready at first use, and copies or
 * replaces it under the mutex stored beside it.
 */
#include "constant/probe_url.h"

#include <mutex>

namespace constant {

namespace {
struct ProbeURL {
  std::mutex mu;
  std::string url{kInitialProbeURL};
};
ProbeURL& State() {
  static ProbeURL state;
  return state;
}
}  // namespace

std::string DefaultProbeURL() {
  ProbeURL& s = State();
  std::lock_guard lock(s.mu);
  return s.url;
}

void SetDefaultProbeURL(std::string url) {
  ProbeURL& s = State();
  std::lock_guard lock(s.mu);
  s.url = std::move(url);
}

}  // namespace constant
