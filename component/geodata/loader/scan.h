// The framing scan of the memory-conserving loader: finds one entry of a list file by its code and
// returns only that entry's bytes. Entries are framed as 0x0A, a varint length L and L bytes whose
// first field must be the code (0x0A, a varint length C, C bytes); other entries are skipped by
// position without reading their contents.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace component::geodata::loader {

// The scan's outcomes other than success. The loader falls back to a full decode on the four framing
// errors and reports ErrCodeNotFound as a missing entry.
extern const common::Error ErrCodeNotFound;                  // "code not found"
extern const common::Error ErrFailedToReadBytes;             // "failed to read bytes"
extern const common::Error ErrFailedToReadExpectedLenBytes;  // "failed to read expected length of bytes"
extern const common::Error ErrInvalidGeodataFile;            // "invalid geodata file"
extern const common::Error ErrInvalidGeodataVarintLength;    // "invalid geodata varint length"

// Bytes the scan reads by position.
class ScanSource {
 public:
  virtual ~ScanSource() = default;
  // Reads up to out.size() bytes at `offset`; 0 only at the end of the data.
  virtual common::Result<size_t> ReadAt(uint64_t offset, std::span<uint8_t> out) = 0;
  // The size of the data, taken once per scan; reads never allocate more than it.
  virtual uint64_t Size() = 0;
};

class MemorySource final : public ScanSource {
 public:
  explicit MemorySource(std::span<const uint8_t> data) : data_(data) {}
  common::Result<size_t> ReadAt(uint64_t offset, std::span<uint8_t> out) override;
  uint64_t Size() override { return data_.size(); }

 private:
  std::span<const uint8_t> data_;
};

// The bytes of the first entry whose code equals `code` without regard to case.
common::Result<std::vector<uint8_t>> Decode(ScanSource& source, std::string_view code);
// The same over a file; a file that cannot be opened fails with "failed to open file: %s, base
// error: %s" (path, error text). The file is closed on every way out.
common::Result<std::vector<uint8_t>> Decode(const std::string& path, std::string_view code);

}  // namespace component::geodata::loader
