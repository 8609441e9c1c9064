/*
 * Replaces files atomically and reads them whole, giving errors that name the operation and the
 * path. ReplaceFile writes all bytes to a uniquely named temporary file in the target's own
 * folder, then sets its mode, flushes, closes, checks and renames it, in that order. Since both
 * names share a folder, the rename stays within one directory. A failure after the temporary file
 * is opened removes it and leaves the target untouched.
 */
#include "hub/updater/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace hub::updater {

namespace fs = std::filesystem;
using common::Fail;
using common::Result;

common::Error PathError(std::string_view op, std::string_view path) {
  return common::Errorf("{} {}: {}", op, path, std::strerror(errno));
}

namespace {

// One write may take only part of the data, so the view shrinks by what was written until it is
// empty. An interrupted call is retried.
Result<void> WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(PathError("write", path));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Creates one prefix at a time: "a/b/c" tries "a", "a/b", then "a/b/c". EEXIST counts as success,
// so existing folders and concurrent creators do no harm.
Result<void> MakeParents(const fs::path& dir) {
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
      return Fail(PathError("mkdir", partial.string()));
  }
  return {};
}

}  // namespace

Result<void> ReplaceFile(const std::string& path, std::string_view content, bool make_parent, unsigned mode,
                         const FileCheck& check, ReplaceFailure* failure) {
  ReplaceFailure unused{};
  ReplaceFailure& why = failure ? *failure : unused;
  // Set before any work, so that every early return reports Write; only a failed check or full
  // success changes it.
  why = ReplaceFailure::Write;
  const fs::path target(path);
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  if (make_parent) {
    if (auto made = MakeParents(dir); !made) return made;
  }
  static std::atomic<uint64_t> counter{0};
  std::string temp;
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < 100; ++tries) {
    temp = (dir / fmt::format(".{}.{}.{}.tmp", target.filename().string(), ::getpid(), counter.fetch_add(1)))
               .string();
    // O_EXCL refuses a name that already exists, and the loop then tries the next counter value,
    // up to 100 times. Mode 0600 keeps the file private until fchmod.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) return Fail(PathError("open", temp));
  }
  if (fd < 0) return Fail(PathError("open", temp));
  struct stat st {};
  const unsigned bits = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : mode;
  Result<void> ok = WriteAll(fd, content, temp);
  // The umask does not apply to fchmod, so the bits are set exactly.
  if (ok && ::fchmod(fd, bits) != 0) ok = Fail(PathError("chmod", temp));
  if (ok && ::fsync(fd) != 0) ok = Fail(PathError("fsync", temp));
  if (::close(fd) != 0 && ok) ok = Fail(PathError("close", temp));
  // Runs after the close and before the rename, so the check can open the complete file by name
  // and still veto it.
  if (ok && check) {
    ok = check(temp);
    if (!ok) why = ReplaceFailure::Check;
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) ok = Fail(PathError("rename", path));
  if (!ok) {
    ::unlink(temp.c_str());
    return ok;
  }
  // The rename itself reaches the disk with its folder.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  why = ReplaceFailure::None;
  return {};
}

Result<std::string> ReadWholeFile(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; the S_ISREG test below then
  // rejects it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Fail(PathError("open", path));
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", path));
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("read {}: not a regular file", path));
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(PathError("read", path));
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

}  // namespace hub::updater
