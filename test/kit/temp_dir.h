// A temporary directory for a test's files, removed with everything in it on destruction.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace testkit {

// Readable by every user: peers that drop privileges read their fixtures here.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "korvex");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // The path of `name` below the directory ("dir/name"); nothing is made.
  std::string File(std::string_view name) const;
  // Writes a world-readable file (bytes as given) and returns its path.
  std::filesystem::path Write(std::string_view name, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

}  // namespace testkit
