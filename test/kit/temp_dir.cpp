/*
 * Creates a uniquely named directory, opens it to other users for reading, and deletes the tree in
 * the destructor.
 */
#include "test/kit/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

namespace testkit {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // The X characters are replaced in place, so tmpl holds the real name afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp " + tmpl + " failed");
  path_ = tmpl;
  // mkdtemp creates the directory with mode 0700; this widens it to 0755.
  fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

std::string TempDir::File(std::string_view name) const { return path_.string() + "/" + std::string(name); }

fs::path TempDir::Write(std::string_view name, std::string_view content) const {
  const fs::path p = File(name);
  // The temporary stream is flushed and closed when this statement ends.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  fs::permissions(
      p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  return p;
}

}  // namespace testkit
