// File steps the updaters share: replacing a file without ever writing it in place.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace hub::updater {

// Checks a written temporary file before it replaces the target.
using FileCheck = std::function<common::Result<void>(const std::string& temp_path)>;

// Why ReplaceFile failed.
enum class ReplaceFailure { None, Write, Check };

// Writes `content` to a fresh temporary file beside `path`, flushes it to disk, runs `check` on it
// (when given) and renames it over `path`, so that `path` holds either the old or the new bytes. With
// `make_parent` the missing folders are created (mode 0755); otherwise the folder must exist. A
// replaced file keeps its permission bits, a new one gets `mode`. The temporary file never stays.
common::Result<void> ReplaceFile(const std::string& path, std::string_view content, bool make_parent,
                                 unsigned mode, const FileCheck& check = {},
                                 ReplaceFailure* failure = nullptr);

// The whole file, or an error naming it.
common::Result<std::string> ReadWholeFile(const std::string& path);

// "<op> <path>: <system error text>" for the current errno.
common::Error PathError(std::string_view op, std::string_view path);

}  // namespace hub::updater
