// Test helpers of the updaters: archives built with libarchive's writer, a folder made immutable
// (which stops even root from adding or removing its entries), and the file facts the tests compare.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "inner/tcp.h"

namespace hub::updater::testutil {

// `content` is written for File entries only, and `link` is read for the two kinds of link. Names
// are stored as given, "../" and absolute paths included, which is how the tests get their hostile
// archives.
struct Entry {
  enum class Type { File, Dir, Symlink, Hardlink };
  Entry(std::string n, std::string c = "", Type t = Type::File, std::string l = "")
      : name(std::move(n)), content(std::move(c)), type(t), link(std::move(l)) {}
  std::string name;
  std::string content;
  Type type;
  std::string link;  // the target of a link
};

enum class Format { Zip, StoredZip, TarGz };

// Entries are written in the order given, so a test can place a link before a path that runs
// through it. The result of the libarchive calls is not looked at; a test notices a bad archive by
// what it unpacks to.
inline std::string MakeArchive(Format format, const std::vector<Entry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  if (format == Format::TarGz) {
    archive_write_add_filter_gzip(a);
    // Writes plain ustar headers and adds pax ones just for entries that need them.
    archive_write_set_format_pax_restricted(a);
  } else {
    archive_write_set_format_zip(a);
    // Stored entries keep their content uncompressed, so its bytes appear unchanged in the
    // archive.
    if (format == Format::StoredZip) archive_write_set_format_option(a, "zip", "compression", "store");
  }
  // With 1 the last block is not padded, so the string ends where the archive does.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* self, const void* data, size_t n) -> la_ssize_t {
        // `self` is the address of `out`. Returning n tells libarchive that the whole block was
        // taken; a smaller number would make it offer the rest again.
        static_cast<std::string*>(self)->append(static_cast<const char*>(data), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    switch (e.type) {
      case Entry::Type::File:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_perm(ae, 0644);
        // The size must be known before the header is written, because tar stores it ahead of the
        // data.
        archive_entry_set_size(ae, static_cast<la_int64_t>(e.content.size()));
        break;
      case Entry::Type::Dir:
        archive_entry_set_filetype(ae, AE_IFDIR);
        archive_entry_set_perm(ae, 0755);
        break;
      case Entry::Type::Symlink:
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_set_perm(ae, 0777);
        archive_entry_set_symlink(ae, e.link.c_str());
        break;
      case Entry::Type::Hardlink:
        // Tar has no separate file type for this: a hard link is a regular entry naming a target,
        // and it carries no data of its own.
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_perm(ae, 0644);
        archive_entry_set_hardlink(ae, e.link.c_str());
        break;
    }
    archive_write_header(a, ae);
    if (e.type == Entry::Type::File && !e.content.empty())
      archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(ae);
  }
  // Closing flushes the compressor and writes the end of the archive (for zip, its central
  // directory), so `out` is incomplete until here.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// While it lives, the engine's downloads dial directly, whatever dispatcher an earlier test of the
// process installed.
class DirectDownloads {
 public:
  DirectDownloads() : saved_(inner::GetTunnel()) { inner::SetTunnel(nullptr); }
  ~DirectDownloads() { inner::SetTunnel(saved_); }
  DirectDownloads(const DirectDownloads&) = delete;
  DirectDownloads& operator=(const DirectDownloads&) = delete;

 private:
  // Not owned: the dispatcher saved here must still exist when the destructor installs it again.
  constant::Tunnel* saved_;
};

// While it lives, no entry of the folder can be made, renamed or removed.
class Immutable {
 public:
  // The flag is changed through a descriptor of the folder itself, kept open so that the
  // destructor reaches the same folder.
  explicit Immutable(const std::string& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    ok_ = Set(true);
  }
  ~Immutable() {
    // Undone only if it was set here. Left on, it would keep the test's own cleanup from removing
    // the folder.
    if (ok_) Set(false);
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ok() const { return ok_; }

 private:
  // Reads the flags first and changes one bit, so the folder's other attributes survive. It fails
  // where the filesystem has no such flags or the process lacks the privilege; tests ask Ok() for
  // that.
  bool Set(bool on) {
    int flags = 0;
    if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return false;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    return ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
  }
  int fd_;
  bool ok_ = false;
};

// A missing file gives "<missing>", which an empty file, read as "", cannot be confused with.
inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The mode is set by chmod because the umask trims the mode of a new file and an existing file
// keeps its old one.
inline void Spit(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(path.c_str(), mode);
}

// Names in a folder, sorted; relative paths of the whole tree with `recursive`.
inline std::vector<std::string> Listing(const std::string& dir, bool recursive = false) {
  std::vector<std::string> names;
  std::error_code ec;
  if (recursive) {
    // The error_code overloads do not throw: a missing folder yields an empty list, and an error
    // midway ends the walk.
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      names.push_back(std::filesystem::relative(it->path(), dir).string());
    }
  } else {
    for (auto it = std::filesystem::directory_iterator(dir, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
  }
  // Directory iteration has no defined order; sorting lets the tests compare with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace hub::updater::testutil
