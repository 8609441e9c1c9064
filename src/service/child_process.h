// Starting, ending and reading the one child program of the helper.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace service {

// A program file read once: its bytes are hashed and copied into a sealed memory file, and the child
// is started from that copy, so that a file swapped in or rewritten after the check never runs.
class ProgramFile {
 public:
  // A file that cannot be opened or read has an empty digest and cannot be started.
  static ProgramFile Open(const std::string& path);

  ProgramFile(ProgramFile&&) noexcept;
  ProgramFile& operator=(ProgramFile&&) noexcept;
  ~ProgramFile();

  // 64 lower-case hexadecimal digits, or empty.
  const std::string& Digest() const { return digest_; }

 private:
  friend class Child;
  ProgramFile() = default;

  int fd_ = -1;    // the sealed copy, or -1
  int error_ = 0;  // why there is no copy, when there is none
  std::string digest_;
};

// A started child. It stays recorded (not reaped) until Terminate, even once it has ended.
class Child {
 public:
  struct Started;

  // Starts `program` with argv {path, arg}, the helper's environment with SAFE_PATHS set to
  // `home_dir` when given, standard input and output inherited and standard error piped. On
  // failure returns the system's text for it.
  static std::expected<Started, std::string> Create(const ProgramFile& program, const std::string& path,
                                                    const std::string& arg,
                                                    const std::optional<std::string>& home_dir);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  // Ends the child at once, then waits for it without a time limit.
  void Terminate();

 private:
  explicit Child(int pid) : pid_(pid) {}
  int pid_ = -1;
};

struct Child::Started {
  Child child;
  int stderr_fd;  // read end of the child's standard error; the caller owns it
};

}  // namespace service
