/*
 * Keeps one process-wide hook behind a mutex; the getter returns a copy, so a caller runs it after
 * the lock is released, unaffected by a later replacement.
 */
#include "adapter/outbound/name_server_hook.h"

#include <mutex>

namespace adapter::outbound {

namespace {
std::mutex& HookMutex() {
  static std::mutex mu;
  return mu;
}
NameServerListHookFunc& Hook() {
  static NameServerListHookFunc hook;
  return hook;
}
}  // namespace

NameServerListHookFunc GetNameServerListHook() {
  std::lock_guard lock(HookMutex());
  return Hook();
}

void SetNameServerListHook(NameServerListHookFunc hook) {
  std::lock_guard lock(HookMutex());
  Hook() = std::move(hook);
}

}  // namespace adapter::outbound
