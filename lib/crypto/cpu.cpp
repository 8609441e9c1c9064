/*
 * Answers whether the processor has the instructions for the accelerated paths, behind one
 * process-wide switch. Each probe runs once and its answer is kept. With the switch off, both
 * queries return false without probing.
 */
#include "lib/crypto/cpu.h"

#include <atomic>

namespace lib::crypto {

namespace {

std::atomic<bool> accelerate{true};

bool Cpu(bool (*probe)()) { return accelerate.load(std::memory_order_relaxed) && probe(); }

}  // namespace

bool HaveAesRound() {
#if defined(__x86_64__) || defined(__i386__)
  return Cpu([] {
    static const bool has = __builtin_cpu_supports("aes");
    return has;
  });
#else
  return false;
#endif
}

bool HaveClmul() {
#if defined(__x86_64__) || defined(__i386__)
  return Cpu([] {
    static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return has;
  });
#else
  return false;
#endif
}

void SetAccelerationForTest(bool on) { accelerate.store(on, std::memory_order_relaxed); }

}  // namespace lib::crypto
