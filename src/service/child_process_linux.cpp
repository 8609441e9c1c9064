#include <fcntl.h>
#include <fmt/format.h>
#include <linux/close_range.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "src/service/child_process.h"

extern char** environ;

namespace service {
namespace {

constexpr std::size_t kHashChunk = 4096;

std::string Sha256Hex(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return {};
  unsigned char buffer[kHashChunk];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer, static_cast<std::size_t>(n)) != 1) return {};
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

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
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
  file.fd_ = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return file;
  file.digest_ = Sha256Hex(fd);
  return file;
}

ProgramFile::ProgramFile(ProgramFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), digest_(std::move(other.digest_)) {}

ProgramFile& ProgramFile::operator=(ProgramFile&& other) noexcept {
  if (this != &other) {
    CloseFd(fd_);
    fd_ = std::exchange(other.fd_, -1);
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
  if (program.fd_ < 0) return std::unexpected(SystemText(EBADF));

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
