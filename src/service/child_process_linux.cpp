#include <fcntl.h>
#include <fmt/format.h>
#include <linux/close_range.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

#include "src/service/child_process.h"

extern char** environ;

namespace service {
namespace {

constexpr std::size_t kHashChunk = 4096;
// The largest program that is copied for running; a larger file still gets its digest.
constexpr std::size_t kMaxProgramSize = std::size_t{1} << 30;
constexpr unsigned kProgramSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool WriteAll(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Hashes `fd` to its end and copies what was hashed into `copy` while that stays within
// kMaxProgramSize; beyond it, or when a write fails, the copy is dropped (closed and set to -1, the
// reason in `copy_error`, `copy_lock` released) and hashing goes on. Returns the digest text, or
// empty when a read fails.
std::string HashAndCopy(int fd, int& copy, int& copy_error, std::unique_lock<std::mutex>& copy_lock) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return {};
  unsigned char buffer[kHashChunk];
  std::size_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) break;
    auto size = static_cast<std::size_t>(n);
    if (EVP_DigestUpdate(ctx.get(), buffer, size) != 1) return {};
    total += size;
    if (copy < 0) continue;
    if (total > kMaxProgramSize) {
      copy_error = EFBIG;
    } else if (!WriteAll(copy, buffer, size)) {
      copy_error = errno;
    } else {
      continue;
    }
    CloseFd(copy);
    copy_lock.unlock();
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return {};
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::string SystemText(int error) {
  return fmt::format("{} (os error {})", std::system_category().message(error), error);
}

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void ExecChild(int program_fd, int stderr_fd, int report_fd, char* const* argv,
                            char* const* envp) {
  sigset_t all;
  sigemptyset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
  signal(SIGPIPE, SIG_DFL);
  // dup2 onto itself would keep close-on-exec set.
  int dup_result =
      stderr_fd == STDERR_FILENO ? ::fcntl(stderr_fd, F_SETFD, 0) : ::dup2(stderr_fd, STDERR_FILENO);
  if (dup_result < 0) {
    int error = errno;
    (void)!::write(report_fd, &error, sizeof error);
    _exit(127);
  }
  // The helper's sockets and pipes must not outlive it in the child.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    long max = ::sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < (max > 0 ? max : 1024); ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }
  ::fexecve(program_fd, argv, envp);
  int error = errno;
  (void)!::write(report_fd, &error, sizeof error);
  _exit(127);
}

}  // namespace

ProgramFile ProgramFile::Open(const std::string& path) {
  ProgramFile file;
  if (path.find('\0') != std::string::npos) return file;
  // O_NONBLOCK keeps a FIFO from blocking the open; only regular files are hashed.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return file;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return file;
  }
  // The bytes that are hashed are the bytes that run: they are copied into a sealed memory file,
  // which nobody can change, while they are hashed. The file itself may change after its read.
  // The copy can be run whatever the file's mode and mount, so the file itself must be executable
  // as exec would require of it. One copy is made at a time, so that concurrent requests cannot
  // hold many large copies.
  static std::mutex copy_mutex;
  std::unique_lock copy_lock(copy_mutex, std::defer_lock);
  int copy = -1;
  if (::faccessat(fd, "", X_OK, AT_EMPTY_PATH | AT_EACCESS) != 0) {
    file.error_ = errno;
  } else {
    copy_lock.lock();
    copy = ::memfd_create("program", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (copy < 0) {
      file.error_ = errno;
      copy_lock.unlock();
    }
  }
  file.digest_ = HashAndCopy(fd, copy, file.error_, copy_lock);
  ::close(fd);
  if (copy >= 0 && ::fcntl(copy, F_ADD_SEALS, kProgramSeals) != 0) {
    file.error_ = errno;
    CloseFd(copy);
  }
  file.fd_ = copy;
  return file;
}

ProgramFile::ProgramFile(ProgramFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), error_(other.error_), digest_(std::move(other.digest_)) {}

ProgramFile& ProgramFile::operator=(ProgramFile&& other) noexcept {
  if (this != &other) {
    CloseFd(fd_);
    fd_ = std::exchange(other.fd_, -1);
    error_ = other.error_;
    digest_ = std::move(other.digest_);
  }
  return *this;
}

ProgramFile::~ProgramFile() { CloseFd(fd_); }

std::expected<Child::Started, std::string> Child::Create(const ProgramFile& program, const std::string& path,
                                                         const std::string& arg,
                                                         const std::optional<std::string>& home_dir) {
  if (arg.find('\0') != std::string::npos || path.find('\0') != std::string::npos ||
      (home_dir && home_dir->find('\0') != std::string::npos)) {
    return std::unexpected(std::string("strings passed to WinAPI cannot contain NULs"));
  }
  if (program.fd_ < 0) return std::unexpected(SystemText(program.error_ != 0 ? program.error_ : EBADF));

  // Everything the child needs is built before fork: after it only async-signal-safe calls run.
  std::vector<std::string> env_strings;
  constexpr std::string_view kSafePaths = "SAFE_PATHS=";
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    if (home_dir && text.starts_with(kSafePaths)) continue;
    env_strings.emplace_back(text);
  }
  if (home_dir) env_strings.push_back(std::string(kSafePaths) + *home_dir);
  std::vector<char*> envp;
  for (auto& text : env_strings) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::string argv0 = path, argv1 = arg;
  char* argv[] = {argv0.data(), argv1.data(), nullptr};

  int stderr_pipe[2];
  if (::pipe2(stderr_pipe, O_CLOEXEC) != 0) return std::unexpected(SystemText(errno));
  int report_pipe[2];
  if (::pipe2(report_pipe, O_CLOEXEC) != 0) {
    int error = errno;
    ::close(stderr_pipe[0]);
    ::close(stderr_pipe[1]);
    return std::unexpected(SystemText(error));
  }

  pid_t pid = ::fork();
  if (pid == 0) ExecChild(program.fd_, stderr_pipe[1], report_pipe[1], argv, envp.data());
  int fork_error = errno;
  ::close(stderr_pipe[1]);
  ::close(report_pipe[1]);
  if (pid < 0) {
    ::close(stderr_pipe[0]);
    ::close(report_pipe[0]);
    return std::unexpected(SystemText(fork_error));
  }

  // The report pipe closes on a successful exec; otherwise it carries the errno.
  int exec_error = 0;
  ssize_t n;
  do {
    n = ::read(report_pipe[0], &exec_error, sizeof exec_error);
  } while (n < 0 && errno == EINTR);
  ::close(report_pipe[0]);
  if (n > 0) {
    ::close(stderr_pipe[0]);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(SystemText(exec_error));
  }
  return Started{Child(pid), stderr_pipe[0]};
}

Child::Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

Child& Child::operator=(Child&& other) noexcept {
  pid_ = std::exchange(other.pid_, -1);
  return *this;
}

// A recorded child outlives the helper: dropping the record neither ends nor reaps it.
Child::~Child() = default;

void Child::Terminate() {
  if (pid_ <= 0) return;
  // The child is never reaped before this wait, so the pid cannot have been reused.
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace service
