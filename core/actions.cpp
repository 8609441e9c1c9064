// The control actions this build has: liveness, home directory, memory, files and log forwarding.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "common/runtime.h"
#include "constant/path.h"
#include "core/link.h"
#include "core/state.h"
#include "log/log.h"
#include "tunnel/statistic/manager.h"

namespace core {

namespace {

using common::net::Task;

Link& L() { return Link::Get(); }

// Returns to the system what the allocator holds but the engine no longer uses.
void CollectMemory() { ::malloc_trim(0); }

Task<void> InitZarth(Action a) {
  State& s = TheState();
  (void)co_await s.runLock.Acquire();
  struct Release {
    State& s;
    ~Release() { s.runLock.Release(); }
  } release{s};
  auto params = nlohmann::json::parse(a.data.get<std::string>(), nullptr, false);
  auto home = params.is_object() ? params.find("home-dir") : params.end();
  const bool ok = params.is_object() && (home == params.end() || home->is_string()) &&
                  (!params.contains("version") || params["version"].is_number_integer());
  if (!ok) {
    L().Reply(a, false);
    co_return;
  }
  constant::Path().SetHomeDir(home == params.end() ? std::string() : home->get<std::string>());
  s.initialised = true;
  L().Reply(a, true);
}

Task<void> GetIsInit(Action a) {
  L().Reply(a, TheState().initialised.load());
  co_return;
}

Task<void> GetMemory(Action a) {
  L().Reply(a, std::to_string(tunnel::statistic::DefaultManager().Memory()));
  co_return;
}

Task<void> ForceGc(Action a) {
  logging::Infoln("[APP] request force GC");
  CollectMemory();
  L().Reply(a, true);
  co_return;
}

Task<void> Crash(Action a) {
  L().Reply(a, true);
  L().Flush(std::chrono::seconds(1));
  std::fputs("handle invoke crash\n", stderr);
  std::fflush(stderr);
  std::abort();
  co_return;
}

Task<void> DeleteFile(Action a) {
  const std::string path = a.data.get<std::string>();
  if (!constant::Path().IsSafePath(path)) {
    L().Reply(a, constant::Path().ErrNotSafePath(path).Text());
    co_return;
  }
  std::error_code ec;
  const auto st = std::filesystem::symlink_status(path, ec);
  if (ec) {
    L().Reply(a, ec == std::errc::no_such_file_or_directory ? "" : ec.message());
    co_return;
  }
  if (st.type() == std::filesystem::file_type::not_found) {
    L().Reply(a, "");
    co_return;
  }
  if (st.type() == std::filesystem::file_type::directory) {
    std::filesystem::remove_all(path, ec);
  } else {
    std::filesystem::remove(path, ec);
  }
  L().Reply(a, ec ? ec.message() : "");
}

Task<void> StartLogAction(Action a) {
  StartLog();
  L().Reply(a, true);
  co_return;
}

Task<void> StopLogAction(Action a) {
  StopLog();
  L().Reply(a, true);
  co_return;
}

}  // namespace

State& TheState() {
  static State* s = new State();
  return *s;
}

void RegisterActions() {
  Link& l = L();
  l.Handle("initZarth", InitZarth);
  l.Handle("getIsInit", GetIsInit);
  l.Handle("getMemory", GetMemory);
  l.Handle("forceGc", ForceGc);
  l.Handle("crash", Crash);
  l.Handle("deleteFile", DeleteFile);
  l.Handle("startLog", StartLogAction);
  l.Handle("stopLog", StopLogAction);
}

}  // namespace core
