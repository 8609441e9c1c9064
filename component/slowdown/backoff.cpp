/*
 * Turns an attempt number into a wait: Min times Factor to the power of the attempt, held between
 * the effective bounds; the calculation neither reads nor moves the stored attempt counter.
 */
#include "component/slowdown/backoff.h"

#include <cmath>
#include <limits>
#include <random>

namespace component::slowdown {

// The atomic member rules out implicit copies, so both are written out and carry the attempt count
// along.
Backoff::Backoff(const Backoff& o)
    : Factor(o.Factor), Jitter(o.Jitter), Min(o.Min), Max(o.Max), attempt_(o.attempt_.load()) {}

Backoff& Backoff::operator=(const Backoff& o) {
  Factor = o.Factor;
  Jitter = o.Jitter;
  Min = o.Min;
  Max = o.Max;
  attempt_.store(o.attempt_.load());
  return *this;
}

namespace {

double Uniform01() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return static_cast<double>(rng() >> 11) * 0x1.0p-53;  // 53 random bits
}

}  // namespace

nanoseconds Backoff::ForAttempt(double attempt) const {
  nanoseconds min = Min.count() <= 0 ? std::chrono::milliseconds(100) : Min;
  nanoseconds max = Max.count() <= 0 ? std::chrono::seconds(10) : Max;
  if (min >= max) return max;
  double factor = Factor <= 0 ? 2 : Factor;
  double mn = static_cast<double>(min.count());
  double d = mn * std::pow(factor, attempt);
  // Draws from min up to d: 10 ms with factor 2 at attempt 3 gives 10 to 80 ms.
  if (Jitter) d = mn + Uniform01() * (d - mn);
  // 2^63 is the first double beyond the largest signed 64-bit count of nanoseconds.
  if (!(d < 0x1.0p63)) return max;
  nanoseconds dur(static_cast<int64_t>(d));
  if (dur < min) return min;
  if (dur > max) return max;
  return dur;
}

}  // namespace component::slowdown
