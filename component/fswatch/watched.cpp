/*
 * Reads a file whole, in chunks, and builds its errors from a form of the path that leaves PEM
 * text out.
 */
#include "component/fswatch/watched.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace component::fswatch {

std::string DisplayPath(std::string_view path) {
  if (path.find("-----BEGIN") != std::string_view::npos) return "(PEM text)";
  return std::string(path);
}

common::Result<std::string> ReadFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return common::Fail(fmt::format("open {}: {}", DisplayPath(path), std::strerror(errno)));
  std::string out;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // The error is saved before fclose, which may overwrite errno. Reaching the end of the file
  // leaves 0, so an empty file gives an empty string.
  int err = std::ferror(f) ? errno : 0;
  std::fclose(f);
  if (err != 0) return common::Fail(fmt::format("read {}: {}", DisplayPath(path), std::strerror(err)));
  return out;
}

}  // namespace component::fswatch
