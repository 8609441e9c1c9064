// Watches files for changes. Each file's parent directory is watched, so a file replaced by a rename
// or created anew is seen as well as one rewritten in place.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace component::fswatch {

class Watcher {
 public:
  // Called on the watcher's own thread with the path as given, once per burst of events on it.
  using Callback = std::function<void(const std::string& path)>;

  static common::Result<std::unique_ptr<Watcher>> New(const std::vector<std::string>& paths,
                                                      Callback callback);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Stops watching; no callback starts afterwards. Safe from the callback itself.
  void Close();

  struct State;

 private:
  explicit Watcher(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace component::fswatch
