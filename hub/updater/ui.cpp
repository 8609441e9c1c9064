/*
 * Downloads a dashboard archive and makes its content the new content of a folder. The public
 * tasks take a process-wide lock, then the shared private step checks the folder, fetches the
 * archive into memory and hands it to a blocking-work thread. There the archive is unpacked into a
 * temporary folder before the old files are deleted and the new ones moved in, so a bad download
 * or archive costs nothing. A separate mutex guards the default updater, which is created on first
 * use.
 */
#include "hub/updater/ui.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "common/blocking.h"
#include "common/sync/semaphore.h"
#include "constant/path.h"
#include "hub/updater/archive.h"
#include "hub/updater/geo.h"
#include "log/log.h"

namespace hub::updater {

namespace fs = std::filesystem;
using common::Fail;
using common::Result;
using common::net::Task;

namespace {

constexpr char kTempFolder[] = "downloadUI.tmp";

// Every updater shares the temporary folder, so downloads are serialised process-wide.
common::sync::Semaphore& DownloadLock() {
  // One permit, and deliberately never deleted: a task that still holds it during process exit
  // does not touch a destroyed object.
  static auto* lock = new common::sync::Semaphore(1);
  return *lock;
}

// Guards the pointer in DefaultSlot, not the updater it points to.
std::mutex default_mu;
std::shared_ptr<UIUpdater>& DefaultSlot() {
  static auto* slot = new std::shared_ptr<UIUpdater>();
  return *slot;
}

// The path with symbolic links resolved as far as it exists, cleaned.
fs::path Real(const std::string& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  fs::path real = fs::weakly_canonical(abs, ec);
  // If resolving fails, the absolute path is used with "." and ".." removed by text alone.
  return (ec ? abs : real).lexically_normal();
}

// True when `inner` is `outer` or lies below it.
bool Within(const fs::path& inner, const fs::path& outer) {
  // Compares whole path elements: "/a/b/c" is within "/a/b", but "/a/bc" is not, though a plain
  // string prefix test would accept it.
  auto o = outer.begin(), i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // the trailing element of "dir/"
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// Installing empties the folder, so it must not be a guarded folder or a parent of one. With home
// "/h", both "/h" and "/" are refused, while "/h/ui" passes because home does not lie inside it.
// Links are resolved on both sides first, so an alias of a guarded folder is caught too.
Result<void> CheckFolder(const std::string& folder) {
  const fs::path f = Real(folder);
  std::vector<std::string> guarded{constant::Path().HomeDir()};
  for (const auto& p : constant::Path().SafePaths()) guarded.push_back(p);
  for (const auto& g : guarded) {
    if (Within(Real(g), f))
      return Fail(fmt::format("dashboard folder {} is or contains the home directory or a SAFE_PATHS folder",
                              folder));
  }
  return {};
}

common::Error FsError(const std::error_code& ec, std::string_view op, const fs::path& p) {
  return common::Errorf("{} {}: {}", op, p.string(), ec.message());
}

// Deletes the entries but keeps the folder itself. A missing folder counts as already empty, and a
// symbolic link is removed without touching its target. The first failure stops the loop, with
// earlier entries already gone.
Result<void> CleanupFolder(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return Fail(FsError(ec, "open", folder));
  }
  for (const auto& entry : it) {
    fs::remove_all(entry.path(), ec);
    if (ec) return Fail(FsError(ec, "remove", entry.path()));
  }
  return {};
}

Result<void> MoveEntry(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return {};
  // EXDEV means the folders lie on different file systems, where rename cannot work; any other
  // error is final.
  if (ec.value() != EXDEV) return Fail(FsError(ec, "rename", from));
  // Another file system: copy the tree, then drop the source.
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::skip_symlinks, ec);
  if (ec) return Fail(FsError(ec, "copy", from));
  // The copy is complete by now, so a failure to delete the source is not reported; Install
  // removes the whole temporary folder anyway.
  fs::remove_all(from, ec);
  return {};
}

Result<void> MoveDir(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(src, ec)) entries.push_back(e.path());
  if (ec) return Fail(FsError(ec, "open", src));
  fs::path from = src;
  // Archives often wrap everything in one folder. If the only entry is "dist" holding
  // "index.html", the file lands at dst/index.html, not dst/dist/index.html. symlink_status does
  // not follow links, so a lone link to a folder is moved as it is.
  if (entries.size() == 1 && fs::is_directory(fs::symlink_status(entries[0]))) {
    logging::Debugln("match the singleRoot: {}", entries[0].string());
    from = entries[0];
    entries.clear();
    for (const auto& e : fs::directory_iterator(from, ec)) entries.push_back(e.path());
    if (ec) return Fail(FsError(ec, "open", from));
  }
  // Works from the collected list, so moving entries out does not disturb a directory iteration in
  // progress.
  for (const auto& e : entries) {
    if (auto ok = MoveEntry(e, dst / e.filename()); !ok) return ok;
  }
  return {};
}

// Everything after the download; runs on a blocking-work thread.
Result<void> Install(const std::string& bytes, const std::string& folder) {
  const fs::path temp = constant::Path().Resolve(kTempFolder);
  std::error_code ec;
  // Clears what an interrupted run may have left, which would otherwise be installed along with
  // the new files. DownloadLock keeps another updater from using the folder meanwhile.
  fs::remove_all(temp, ec);
  logging::Debugln("extractedFolder: {}", temp.string());
  // Removes the temporary folder on every return, including the failures below.
  struct RemoveTemp {
    fs::path p;
    ~RemoveTemp() {
      std::error_code ignored;
      fs::remove_all(p, ignored);
    }
  } remove_temp{temp};
  fs::create_directories(temp, ec);
  if (ec)
    return Fail(common::Wrapf(FsError(ec, "mkdir", temp), "can't extract compressed file: {}",
                              FsError(ec, "mkdir", temp).Text()));
  logging::Debugln("compression Type: {}", KindText(DetectKind(bytes)));
  // Must come before the cleanup: an archive that fails to unpack returns here with the old
  // dashboard still in place.
  if (auto ok = Extract(bytes, temp.string()); !ok)
    return Fail(common::Wrapf(ok.error(), "can't extract compressed file: {}", ok.error().Text()));
  logging::Debugln("cleanupFolder: {}", folder);
  if (auto ok = CleanupFolder(folder); !ok)
    return Fail(common::Wrapf(ok.error(), "cleanup exist file error: {}", ok.error().Text()));
  // Tested after the cleanup, which accepts a missing folder; the moves need it to exist.
  if (!fs::exists(folder, ec)) {
    logging::Infoln("dir {} does not exist, creating", folder);
    fs::create_directories(folder, ec);
    if (ec) logging::Warnln("create dir {} error: {}", folder, ec.message());
  }
  logging::Debugln("moveFolder from {} to {}", temp.string(), folder);
  if (auto ok = MoveDir(temp, folder); !ok)
    return Fail(common::Wrapf(ok.error(), "move UI folder failed: {}", ok.error().Text()));
  return {};
}

// A folder that is missing or cannot be opened counts as empty, so the automatic download goes
// ahead.
bool HasEntries(const std::string& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  return !ec && it != fs::directory_iterator();
}

}  // namespace

UIUpdater::UIUpdater(std::string url, std::string path, bool auto_download)
    : externalUIURL(std::move(url)), externalUIPath(std::move(path)), autoDownloadUI(auto_download) {}

// The caller must hold DownloadLock. The folder is checked before the download, so a refused path
// costs no network traffic.
Task<Result<void>> UIUpdater::downloadUI() {
  if (auto ok = CheckFolder(externalUIPath); !ok) co_return ok;
  std::string url = externalUIURL;
  auto bytes = co_await downloadForBytes(std::move(url));
  if (!bytes) co_return Fail(common::Wrapf(bytes.error(), "can't download file: {}", bytes.error().Text()));
  // The references stay valid because this coroutine is suspended, with its frame alive, until the
  // blocking work ends.
  auto install = [this, &bytes] { return Install(*bytes, externalUIPath); };
  co_return co_await common::Blocking(install);
}

Task<Result<void>> UIUpdater::DownloadUI() {
  (void)co_await DownloadLock().Acquire();
  // Declared after the permit is taken, so it is given back on every exit, exceptions included.
  struct Release {
    ~Release() { DownloadLock().Release(); }
  } release;
  co_return co_await downloadUI();
}

// Calls downloadUI directly: DownloadUI would wait for the single permit this task already holds.
// The folder is examined under the lock, so a task that waited for another download sees its files
// and skips its own. Errors are only logged.
Task<void> UIUpdater::AutoDownloadUI() {
  (void)co_await DownloadLock().Acquire();
  struct Release {
    ~Release() { DownloadLock().Release(); }
  } release;
  if (!autoDownloadUI) co_return;
  auto list = [this] { return HasEntries(externalUIPath); };
  if (co_await common::Blocking(list)) {
    logging::Infoln("UI already exists, skip downloading");
    co_return;
  }
  logging::Infoln("External UI downloading ...");
  auto ok = co_await downloadUI();
  if (!ok) logging::Errorln("Error downloading UI: {}", ok.error().Text());
}

// Naming a folder or a dashboard turns automatic download on. Both empty gives "ui" in the home
// directory with it off; only name "x" gives "ui/x" there with it on; external_ui "d" with name
// "x" gives "x" below the resolved "d".
std::shared_ptr<UIUpdater> NewUiUpdater(const std::string& external_ui, std::string url,
                                        const std::string& name) {
  bool auto_download = false;
  std::string folder;
  if (!external_ui.empty()) {
    auto_download = true;
    folder = constant::Path().Resolve(external_ui);
  } else {
    folder = constant::JoinPath({constant::Path().HomeDir(), "ui"});
  }
  if (!name.empty()) {
    auto_download = true;
    folder = constant::JoinPath({folder, name});
  }
  return std::make_shared<UIUpdater>(std::move(url), std::move(folder), auto_download);
}

std::shared_ptr<UIUpdater> DefaultUIUpdater() {
  std::lock_guard lock(default_mu);
  if (!DefaultSlot()) DefaultSlot() = NewUiUpdater("", "", "");
  return DefaultSlot();
}

// Callers that already hold the earlier updater keep it alive through their shared pointer; only
// later lookups get the new one.
void SetDefaultUIUpdater(std::shared_ptr<UIUpdater> updater) {
  std::lock_guard lock(default_mu);
  DefaultSlot() = std::move(updater);
}

}  // namespace hub::updater
