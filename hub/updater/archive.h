// Archives the updaters download: zip and tar.gz, read by libarchive. Only regular files and folders
// are unpacked; an entry whose name is absolute or climbs out of the destination stops the unpacking,
// and links of any kind are skipped, so nothing lands outside the destination.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace hub::updater {

enum class ArchiveKind { Unknown = 0, Zip = 1, TarGz = 2 };

// Zip: "PK\x03\x04"; tar.gz: 0x1F 0x8B; anything else, and anything under 4 bytes, is unknown.
ArchiveKind DetectKind(std::string_view bytes);
// "zip", "tar.gz", "unknown".
std::string_view KindText(ArchiveKind kind);

// The most an archive may unpack to, in all.
inline constexpr uint64_t kMaxUnpackedBytes = uint64_t{1} << 30;

// Unpacks `bytes` into the existing folder `dest`. Errors: "unknown or unsupported file type",
// "invalid file path: <target>", the reader's and the file system's errors.
common::Result<void> Extract(std::string_view bytes, const std::string& dest);

// Writes the first entry of the zip file at `zip_path` to `dir`/<last element of its name> with the
// permission bits `mode`, and returns that path. Errors: "no files in the zip archive", "the target
// file is a directory", the reader's and the file system's errors.
common::Result<std::string> UnzipFirstEntry(const std::string& zip_path, const std::string& dir,
                                            unsigned mode);

}  // namespace hub::updater
