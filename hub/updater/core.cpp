/*
 * Replaces a program's file on disk with a signed package fetched over HTTP. CoreUpdater::Update
 * takes the lock, checks the program file and picks the channel; Run compares the published
 * version with the current one, and Replace downloads, verifies, unpacks and swaps. Work on the
 * package happens in an update folder beside the program, and the program's own file is not moved
 * until the signature has verified and the unpacked program has been found. Errors travel back as
 * Results that gain a prefix at several stages, while Scope objects release descriptors, timers,
 * the folder and the lock on every way out.
 */
#include "hub/updater/core.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>

#include "common/blocking.h"
#include "common/context.h"
#include "common/quote.h"
#include "common/sync/semaphore.h"
#include "config/config.h"
#include "config/raw_config.h"
#include "hub/updater/archive.h"
#include "hub/updater/build_settings.h"
#include "hub/updater/core_testhook.h"
#include "hub/updater/files.h"
#include "inner/http/request.h"
#include "log/log.h"

namespace hub::updater {

namespace testhook {
// Null means the built-in settings apply. The pointer does not own its target, which must outlive
// any update that reads it. It is looked up again at each use, so a change shows in the next
// lookup.
Overrides* overrides = nullptr;
}

namespace fs = std::filesystem;
using common::Fail;
using common::Result;
using common::net::Task;

namespace {

// Covers the version request alone; the package gets a context of its own.
constexpr std::chrono::seconds kVersionTimeout{5};
// One budget shared by the package and its signature: Replace starts the clock once and passes the
// same context to Download and Verify.
constexpr std::chrono::seconds kPackageTimeout{90};
constexpr size_t kMaxVersionBytes = 4096;
constexpr size_t kSignatureBytes = crypto_sign_BYTES;

// A semaphore with one permit serves as the lock, so a waiting update suspends its coroutine. It
// is allocated once and not destroyed, so it stays valid while the process is shutting down.
common::sync::Semaphore& UpdateLock() {
  static auto* lock = new common::sync::Semaphore(1);
  return *lock;
}

std::string PublicKeyHex() {
  if (testhook::overrides) return testhook::overrides->public_key_hex;
  return std::string(Built().public_key_hex);
}

// The address names the channel's version file. Replace derives the package folder from the same
// string, so both requests go to the same place.
std::string ChannelUrl(Channel c) {
  if (testhook::overrides)
    return c == Channel::Alpha ? testhook::overrides->alpha_url : testhook::overrides->release_url;
  return std::string(c == Channel::Alpha ? Built().alpha_url : Built().release_url);
}

// Only the roots built into the program vouch for the release server.
inner::http::Option Roots() {
  // ZeroTrust is true unless a test has installed overrides with process_roots set.
  component::ca::Option opt;
  opt.ZeroTrust = !(testhook::overrides && testhook::overrides->process_roots);
  return inner::http::WithCAOption(opt);
}

// Decodes the hexadecimal key into 32 bytes, so the text must be exactly 64 digits. An empty key
// fails the length test, and every failure gives the same error as a bad signature, which is how a
// build without a key refuses updates.
Result<std::array<unsigned char, crypto_sign_PUBLICKEYBYTES>> PublicKey() {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
  const std::string hex = PublicKeyHex();
  size_t len = 0;
  if (hex.size() != key.size() * 2 ||
      sodium_hex2bin(key.data(), key.size(), hex.data(), hex.size(), nullptr, &len, nullptr) != 0 ||
      len != key.size()) {
    return Fail(kErrBadSignature);
  }
  return key;
}

// Runs f when it goes out of scope; in a coroutine that is when its locals are destroyed,
// including after an early co_return. A copy would run f a second time, so instances are built in
// place and not passed on.
struct Scope {
  std::function<void()> f;
  ~Scope() {
    if (f) f();
  }
};

// Fetches the version file and strips its trailing newlines: "1.11.0\n\n" becomes "1.11.0". Other
// white space stays and would become part of the package name.
Task<Result<std::string>> getLatestVersion(Channel channel) {
  auto [ctx, cancel] = common::Context::WithTimeout(common::Context::Background(), kVersionTimeout);
  Scope on_exit{cancel};
  std::vector<inner::http::Option> options{Roots(), inner::http::WithMaxBody(kMaxVersionBytes)};
  std::string url = ChannelUrl(channel);
  inner::http::HeaderMap header;
  std::string body;
  auto res = co_await inner::http::HttpRequest(ctx, std::move(url), "GET", std::move(header), std::move(body),
                                               std::move(options));
  if (!res) co_return Fail(res.error());
  std::string text = std::move(res->body);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  co_return text;
}

// write may accept fewer bytes than it was given, so the view is advanced by the count and the
// loop goes on until nothing is left. An interrupted call is simply repeated; empty data succeeds
// without a call.
Result<void> WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(PathError("write", path));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The package streamed into `package_path` inside the new update folder `dir`.
Task<Result<void>> Download(const std::string& dir, const std::string& package_path, const std::string& url,
                            const common::Context& ctx) {
  logging::Debugln("updateDir {}", dir);
  // mkdir fails if the folder exists, so the download starts in a folder this update made itself.
  // Replace removes any leftover first for that reason.
  if (::mkdir(dir.c_str(), 0755) != 0) {
    auto err = PathError("mkdir", dir);
    co_return Fail(common::Wrapf(err, "mkdir error: {}", err.Text()));
  }
  logging::Debugln("updater: saving package to file {}", package_path);
  int fd = ::open(package_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755);
  if (fd < 0) co_return Fail(PathError("open", package_path));
  // Shared with the guard below, so that the descriptor is closed once: by the guard on an early
  // return, or by the explicit close on success, whose error can then be reported.
  auto closed = std::make_shared<bool>(false);
  Scope close_fd{[fd, closed] {
    if (!*closed) ::close(fd);
  }};
  auto written = std::make_shared<size_t>(0);
  auto too_large = std::make_shared<bool>(false);
  auto sink = [fd, written, too_large, package_path](std::string_view piece) -> Result<void> {
    // The limit itself is refused: with 33554431 bytes written, one more makes 33554432 and fails,
    // while a body of 33554431 passes. The check comes before the write, so the file stays below
    // the limit.
    if (*written + piece.size() >= kMaxPackageBytes) {
      *too_large = true;
      return Fail(fmt::format("attempted to read more than {} bytes", kMaxPackageBytes));
    }
    *written += piece.size();
    return WriteAll(fd, piece, package_path);
  };
  logging::Debugln("updater: reading http body");
  std::vector<inner::http::Option> options{Roots(), inner::http::WithMaxBody(kMaxPackageBytes),
                                           inner::http::WithBodySink(sink)};
  inner::http::HeaderMap header;
  std::string body;
  auto res = co_await inner::http::HttpRequest(ctx, url, "GET", std::move(header), std::move(body),
                                               std::move(options));
  // Looked at before the request's own result, so that an oversized package reports the size limit
  // without the "http request failed" prefix.
  if (*too_large) co_return Fail(fmt::format("attempted to read more than {} bytes", kMaxPackageBytes));
  if (!res) co_return Fail(common::Wrapf(res.error(), "http request failed: {}", res.error().Text()));
  if (res->status < 200 || res->status > 299)
    co_return Fail(fmt::format("http request failed: bad status {} {}", res->status, res->reason));
  *closed = true;
  if (::close(fd) != 0) co_return Fail(PathError("close", package_path));
  logging::Debugln("updater: downloaded package to file {}", package_path);
  co_return Result<void>{};
}

// The detached signature beside the package must verify the package's bytes with the build's key.
Task<Result<void>> Verify(const std::string& package_path, const std::string& url,
                          const common::Context& ctx) {
  // The key is decoded first, so a bad key ends the check before the signature is requested.
  auto key = PublicKey();
  if (!key) co_return Fail(key.error());
  std::vector<inner::http::Option> options{Roots(), inner::http::WithMaxBody(1024)};
  std::string sig_url = url + ".sig";
  inner::http::HeaderMap header;
  std::string body;
  auto res = co_await inner::http::HttpRequest(ctx, std::move(sig_url), "GET", std::move(header),
                                               std::move(body), std::move(options));
  // A failed request, a status outside 200 to 299 and a body that is not exactly 64 bytes all give
  // the one signature error, so the caller cannot tell them apart.
  if (!res || res->status < 200 || res->status > 299 || res->body.size() != kSignatureBytes)
    co_return Fail(kErrBadSignature);
  std::string sig = std::move(res->body);
  // Reads the whole package and verifies it through Blocking. The captures by reference hold
  // because this coroutine awaits the result, which keeps sig and key alive.
  auto check = [&]() -> Result<void> {
    auto bytes = ReadWholeFile(package_path);
    if (!bytes) return Fail(kErrBadSignature);
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                    reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size(),
                                    key->data()) != 0) {
      return Fail(kErrBadSignature);
    }
    return {};
  };
  co_return co_await common::Blocking(check);
}

// Copies content and permission bits. The mode given to open counts only when the file is created,
// and the umask applies to it; Replace has moved the old program away by then, so dst is normally
// new.
Result<void> copyFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(PathError("open", src));
  Scope close_in{[in] { ::close(in); }};
  struct stat st {};
  if (::fstat(in, &st) != 0) return Fail(PathError("stat", src));
  const unsigned mode = st.st_mode & 0777;
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  // A destination that cannot be opened for writing is removed and created afresh. One that is
  // already missing is no error here; the second open then decides.
  if (out < 0) {
    if (::unlink(dst.c_str()) != 0 && errno != ENOENT) return Fail(PathError("remove", dst));
    out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (out < 0) return Fail(PathError("open", dst));
  }
  Result<void> ok;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = Fail(PathError("read", src));
      break;
    }
    if (n == 0) break;
    ok = WriteAll(out, std::string_view(buf, static_cast<size_t>(n)), dst);
    if (!ok) break;
  }
  // Flushed before success is reported, so that a late write error still makes the caller restore
  // the old program. The first error is kept; a failing close does not replace it.
  if (ok && ::fsync(out) != 0) ok = Fail(PathError("fsync", dst));
  logging::Infoln("updater: copy: {} to {}", src, dst);
  if (::close(out) != 0 && ok) ok = Fail(PathError("close", dst));
  return ok;
}

// Steps 8 on: the package of `latest` downloaded, verified, unpacked and put in place.
Task<Result<void>> Replace(std::string exe, unsigned exe_mode, Channel channel, std::string latest) {
  const fs::path exe_path(exe);
  const fs::path dir = exe_path.parent_path();
  const std::string stem = PackageStem();
  const std::string package_name = stem + "-" + latest + ".zip";
  std::string folder = ChannelUrl(channel);
  folder.resize(folder.size() - std::string_view("version.txt").size());
  const std::string url = folder + package_name;
  const std::string update_dir = (dir / kUpdateFolder).string();
  const std::string package_path = update_dir + "/" + package_name;
  const std::string new_exe = update_dir + "/" + stem;
  const std::string backup_dir = (dir / kBackupFolder).string();
  const std::string backup = backup_dir + "/" + exe_path.filename().string();
  logging::Infoln("updater: updating using url: {}", url);
  logging::Infoln("updateExeName: {}", stem);
  // A build without a usable key stops here, before anything is removed, created or downloaded.
  if (auto key = PublicKey(); !key) co_return Fail(key.error());
  // A folder left by a process that ended during an update is stale: the lock is ours.
  auto remove_update_dir = [update_dir] {
    std::error_code ec;
    return fs::remove_all(update_dir, ec);
  };
  (void)co_await common::Blocking(remove_update_dir);
  auto [ctx, cancel] = common::Context::WithTimeout(common::Context::Background(), kPackageTimeout);
  // Set up before the download, so the update folder goes on success and on failure alike. The
  // backup folder is left alone.
  Scope on_exit{[cancel = cancel, remove_update_dir] {
    cancel();
    remove_update_dir();
  }};
  auto downloaded = co_await Download(update_dir, package_path, url, ctx);
  if (!downloaded)
    co_return Fail(common::Wrapf(downloaded.error(), "downloading: {}", downloaded.error().Text()));
  auto verified = co_await Verify(package_path, url, ctx);
  if (!verified) co_return verified;

  // The order matters: unpack and check first, then move the old program away, then copy the new
  // one in. Until the rename a failure leaves the program untouched; after it a failed copy has to
  // be undone.
  auto install = [&]() -> Result<void> {
    logging::Infoln("updater: unpacking package");
    auto unpacked = UnzipFirstEntry(package_path, update_dir, exe_mode);
    if (!unpacked) {
      auto e = common::Wrapf(unpacked.error(), ".zip unpack failed: {}", unpacked.error().Text());
      return Fail(common::Wrapf(e, "unpacking: {}", e.Text()));
    }
    // UnzipFirstEntry names its output after the archive's first entry, so a package that begins
    // with another file leaves nothing at new_exe. lstat does not follow links, so a link does not
    // pass as the program.
    struct stat st {};
    if (::lstat(new_exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return Fail(fmt::format("unpacking: the package holds no program named {}", stem));
    logging::Infoln("updater: backing up current ExecFile:{} to {}", exe, backup);
    (void)::mkdir(backup_dir.c_str(), 0755);
    // Renaming moves the name and not the content, so a process running the old file keeps it, and
    // the copy below creates a new file instead of overwriting that one. A backup from an earlier
    // update is replaced. If the backup folder could not be made, the error shows up here.
    if (::rename(exe.c_str(), backup.c_str()) != 0) {
      auto e = PathError("rename", exe);
      return Fail(common::Wrapf(e, "backuping: {}", e.Text()));
    }
    if (testhook::overrides && testhook::overrides->before_replace) testhook::overrides->before_replace();
    if (auto copied = copyFile(new_exe, exe); !copied) {
      // The previous program goes back in place.
      if (::rename(backup.c_str(), exe.c_str()) != 0) {
        // The copy's error is still what the caller gets; this failure is only logged, and the
        // previous program then remains in the backup folder.
        logging::Errorln("updater: restoring {} from {} failed: {}", exe, backup, std::strerror(errno));
      }
      return Fail(common::Wrapf(copied.error(), "replacing: {}", copied.error().Text()));
    }
    return {};
  };
  co_return co_await common::Blocking(install);
}

// Versions are compared as plain text, with no notion of newer or older: any difference leads to
// an install, and equal texts need force.
Task<Result<void>> Run(std::string exe, unsigned exe_mode, Channel channel, bool force) {
  auto latest = co_await getLatestVersion(channel);
  if (!latest) co_return Fail(common::Wrapf(latest.error(), "get latest version: {}", latest.error().Text()));
  const std::string current(config::kVersion);
  logging::Infoln("current version {}, latest version {}", current, *latest);
  if (*latest == current && !force)
    co_return Fail(fmt::format("update error: already using latest version {}", current));
  auto result = co_await Replace(std::move(exe), exe_mode, channel, std::move(*latest));
  if (!result) {
    logging::Errorln("updater: failed: {}", result.error().Text());
  } else {
    logging::Infoln("updater: finished");
  }
  co_return result;
}

}  // namespace

// The name is compared in lower case; an unknown or empty name falls back on the running version,
// so "beta" on "alpha-2a1b" gives Alpha and on "1.10.0" gives Release. The cast to unsigned char
// is needed because tolower is undefined for negative values.
Channel SelectChannel(std::string_view text, std::string_view current_version) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "alpha") return Channel::Alpha;
  if (lower == "release") return Channel::Release;
  return current_version.starts_with("alpha") ? Channel::Alpha : Channel::Release;
}

std::string PackageStem() { return fmt::format("korvex-{}-{}-{}", "linux", "amd64", config::AMD64Level); }

Task<Result<void>> CoreUpdater::Update(std::string current_exe, std::string channel_text, bool force) {
  (void)co_await UpdateLock().Acquire();
  // Held until the awaited Run has finished, so a second update cannot remove or reuse the folder
  // of the first.
  Scope release{[] { UpdateLock().Release(); }};
  // sodium_init returns 1 when the library is already initialised, so only a negative value is a
  // failure.
  if (sodium_init() < 0) co_return Fail("libsodium cannot start");
  struct stat st {};
  if (::stat(current_exe.c_str(), &st) != 0) {
    auto e = PathError("stat", current_exe);
    co_return Fail(common::Wrapf(e, "check currentExePath {}: {}", common::Quote(current_exe), e.Text()));
  }
  const Channel channel = SelectChannel(channel_text, config::kVersion);
  // The old file's permission bits go along and are given to the unpacked program, so the
  // replacement keeps them, subject to the umask.
  co_return co_await Run(std::move(current_exe), st.st_mode & 0777, channel, force);
}

// One shared instance that is not destroyed; it holds no state, as the lock lives in UpdateLock.
CoreUpdater& DefaultCoreUpdater() {
  static auto* updater = new CoreUpdater();
  return *updater;
}

}  // namespace hub::updater
