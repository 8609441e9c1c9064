/*
 * Unpacks zip and gzipped tar archives with libarchive. Extract takes a whole archive in memory,
 * picks the reader from its leading bytes and writes directories and regular files below the
 * destination. UnzipFirstEntry takes a zip on disk and writes just its first entry, under its base
 * name. Both write through WriteEntry, which charges each block to a budget starting at
 * kMaxUnpackedBytes, so a small archive cannot fill the disk without limit. The first error in
 * writing a file ends the work, and what was written before it stays.
 */
#include "hub/updater/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "constant/path.h"
#include "hub/updater/files.h"

namespace hub::updater {

using common::Fail;
using common::Result;

namespace {

// Frees the reader on every return path, the early error returns included.
struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveDeleter>;

common::Error ReaderError(archive* a) {
  // The text can be null when libarchive recorded none, hence the fallback.
  const char* text = archive_error_string(a);
  return common::Error(text ? text : "archive read error");
}

// Makes each prefix in turn: "/a/b" gives an empty prefix, which is skipped, then "/a" and "/a/b".
// A directory that exists is accepted and keeps its mode.
Result<void> MakeDirs(const std::string& path, unsigned mode) {
  std::string partial;
  size_t from = 0;
  while (from <= path.size()) {
    size_t slash = path.find('/', from);
    if (slash == std::string::npos) slash = path.size();
    partial = path.substr(0, slash);
    from = slash + 1;
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) return Fail(PathError("mkdir", partial));
  }
  return {};
}

// A bare name gives ".", and "/x" gives an empty string, for which MakeDirs does nothing.
std::string ParentOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Copies the current entry's data to a new file at `target`; `budget` is what may still be written.
Result<void> WriteEntry(archive* a, const std::string& target, unsigned mode, uint64_t& budget) {
  // An existing file is emptied and reused, but a symlink as the last part of the path makes the
  // open fail, so the data cannot land in the link's target.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Fail(PathError("open", target));
  Result<void> ok;
  char buf[64 * 1024];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      ok = Fail(ReaderError(a));
      break;
    }
    // Checked before the write: with 100 bytes left, a block of 150 fails and none of it reaches
    // the file. The budget is a reference, so what one entry uses is gone for the next.
    if (static_cast<uint64_t>(n) > budget) {
      ok = Fail(fmt::format("archive unpacks to more than {} bytes", kMaxUnpackedBytes));
      break;
    }
    budget -= static_cast<uint64_t>(n);
    std::string_view rest(buf, static_cast<size_t>(n));
    while (ok && !rest.empty()) {
      ssize_t w = ::write(fd, rest.data(), rest.size());
      if (w < 0 && errno == EINTR) continue;
      if (w < 0)
        ok = Fail(PathError("write", target));
      else
        rest.remove_prefix(static_cast<size_t>(w));
    }
    if (!ok) break;
  }
  // Close can report a write error that was held back, so it counts as a failure; an earlier error
  // is kept in preference to it.
  if (::close(fd) != 0 && ok) ok = Fail(PathError("close", target));
  return ok;
}

ArchivePtr OpenReader(ArchiveKind kind) {
  ArchivePtr a(archive_read_new());
  if (!a) return a;
  // Only the detected format is enabled, so the reader does not try others on the same bytes.
  if (kind == ArchiveKind::Zip) {
    archive_read_support_format_zip(a.get());
  } else {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  }
  return a;
}

}  // namespace

ArchiveKind DetectKind(std::string_view b) {
  if (b.size() < 4) return ArchiveKind::Unknown;
  // These four bytes open a zip's first file header. A zip without entries starts differently and
  // comes out as Unknown.
  if (b[0] == 'P' && b[1] == 'K' && b[2] == 3 && b[3] == 4) return ArchiveKind::Zip;
  // This shows gzip only; whether a tar is inside turns out when the first header is read.
  if (static_cast<uint8_t>(b[0]) == 0x1F && static_cast<uint8_t>(b[1]) == 0x8B) return ArchiveKind::TarGz;
  return ArchiveKind::Unknown;
}

std::string_view KindText(ArchiveKind kind) {
  switch (kind) {
    case ArchiveKind::Zip:
      return "zip";
    case ArchiveKind::TarGz:
      return "tar.gz";
    case ArchiveKind::Unknown:
      break;
  }
  return "unknown";
}

Result<void> Extract(std::string_view bytes, const std::string& dest) {
  const ArchiveKind kind = DetectKind(bytes);
  if (kind == ArchiveKind::Unknown) return Fail("unknown or unsupported file type");
  ArchivePtr a = OpenReader(kind);
  if (!a) return Fail("archive reader: out of memory");
  // The reader works on the caller's bytes without copying them, so they must stay in place until
  // it is freed.
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return Fail(ReaderError(a.get()));
  // One budget for the whole archive, not one per entry.
  uint64_t budget = kMaxUnpackedBytes;
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    // A warning still leaves a usable entry, so only the harder results stop the work.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return Fail(ReaderError(a.get()));
    const char* raw = archive_entry_pathname(e);
    std::string name = raw ? raw : "";
    const std::string target = dest + "/" + name;
    std::string clean = constant::CleanPath(name);
    const bool is_dir = archive_entry_filetype(e) == AE_IFDIR;
    if (is_dir && clean == ".") continue;  // the destination itself
    // The name as stored is what gets checked, and it is refused rather than repaired; the cleaned
    // form is used just to build the output path.
    if (name.empty() || !constant::IsLocalPath(name))
      return Fail(fmt::format("invalid file path: {}", target));
    const std::string out = dest + "/" + clean;
    const unsigned mode = archive_entry_perm(e) & 0777;
    // Links are never made: a link could point the entries after it outside the destination.
    if (archive_entry_hardlink(e) != nullptr || archive_entry_symlink(e) != nullptr) continue;
    // The owner's bits are added so that later entries can be created inside: a stored mode of
    // 0555 becomes 0755.
    if (is_dir) {
      (void)MakeDirs(out, (mode | 0700) & 0777);
      continue;
    }
    // Devices, FIFOs and other special entries are passed over without an error.
    if (archive_entry_filetype(e) != AE_IFREG) continue;
    // An archive may list a file without its directories, or before them.
    if (auto made = MakeDirs(ParentOf(out), 0755); !made) return made;
    if (auto ok = WriteEntry(a.get(), out, mode, budget); !ok) return ok;
  }
  return {};
}

Result<std::string> UnzipFirstEntry(const std::string& zip_path, const std::string& dir, unsigned mode) {
  ArchivePtr a(archive_read_new());
  if (!a) return Fail("archive reader: out of memory");
  archive_read_support_format_zip(a.get());
  if (archive_read_open_filename(a.get(), zip_path.c_str(), 64 * 1024) != ARCHIVE_OK)
    return Fail(ReaderError(a.get()));
  archive_entry* e = nullptr;
  // One header is read, so entries after the first are ignored.
  int r = archive_read_next_header(a.get(), &e);
  if (r == ARCHIVE_EOF) return Fail("no files in the zip archive");
  if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
    return Fail(common::Wrapf(ReaderError(a.get()), "zip file Open(): {}", ReaderError(a.get()).Text()));
  if (archive_entry_filetype(e) == AE_IFDIR) return Fail("the target file is a directory");
  std::string name = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
  auto slash = name.rfind('/');
  // "pkg/bin/app" becomes "app", so the file lands directly in the given directory whatever path
  // the entry carries.
  if (slash != std::string::npos) name = name.substr(slash + 1);
  // A name ending in a slash leaves nothing after the cut and is treated as a directory, as are
  // the two dot names.
  if (name.empty() || name == "." || name == "..") return Fail("the target file is a directory");
  if (archive_entry_filetype(e) != AE_IFREG)
    return Fail(fmt::format("zip entry {} is not a regular file", name));
  const std::string target = dir + "/" + name;
  uint64_t budget = kMaxUnpackedBytes;
  if (auto ok = WriteEntry(a.get(), target, mode, budget); !ok) return Fail(ok.error());
  return target;
}

}  // namespace hub::updater
