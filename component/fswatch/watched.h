// A value loaded from files and reloaded when they change; a failed reload keeps the current value.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "component/fswatch/watcher.h"

namespace component::fswatch {

// The whole content of a file. Errors name the path, unless it is PEM text that was taken for a path.
common::Result<std::string> ReadFile(const std::string& path);

// A path for an error text: configuration text holding a PEM block (a key above all) is not echoed.
std::string DisplayPath(std::string_view path);

template <typename T>
class WatchedValue {
 public:
  using Loader = std::function<common::Result<T>()>;
  // Told after each reload attempt whether it replaced the value.
  using Observer = std::function<void(bool replaced)>;

  // Holds `initial` and reloads with `load` whenever one of `paths` changes. Without a watcher (it
  // could not be started) the value simply stays.
  static std::shared_ptr<WatchedValue> Start(const std::vector<std::string>& paths, T initial, Loader load,
                                             Observer on_reload = {}) {
    auto self = std::shared_ptr<WatchedValue>(
        new WatchedValue(std::move(initial), std::move(load), std::move(on_reload)));
    // The callback must not own the value: the owner's destructor stops the watcher and waits for a
    // running reload, so no reload outlives the value or runs during process exit.
    WatchedValue* raw = self.get();
    auto watcher = Watcher::New(paths, [raw](const std::string&) { raw->Reload(); });
    if (watcher) self->watcher_ = std::move(*watcher);
    return self;
  }

  T Get() const {
    std::shared_lock lock(mu_);
    return value_;
  }

 private:
  WatchedValue(T initial, Loader load, Observer on_reload)
      : load_(std::move(load)), on_reload_(std::move(on_reload)), value_(std::move(initial)) {}

  void Reload() {
    auto loaded = load_();
    if (loaded) {
      std::unique_lock lock(mu_);
      value_ = std::move(*loaded);
    }
    if (on_reload_) on_reload_(loaded.has_value());
  }

  Loader load_;
  Observer on_reload_;
  mutable std::shared_mutex mu_;
  T value_;
  std::unique_ptr<Watcher> watcher_;  // last, so it stops before the rest goes
};

}  // namespace component::fswatch
