/*
 * Searches a list for one entry by reading only the framing and the codes, then returns the
 * matching entry's bytes undecoded. The scanner holds the position and asks a source, either a
 * file or a span in memory, for bytes at it. Each successful read moves the position forward, and
 * an entry that does not match is passed by setting the position beyond it. Data that ends just
 * where a read begins means the code was not found; data that ends inside a read is a framing
 * error.
 */
#include "component/geodata/loader/scan.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "component/geodata/loader/records.h"
#include "component/geodata/loader/wire.h"

namespace component::geodata::loader {

const common::Error ErrCodeNotFound = common::Error::Sentinel("code not found");
const common::Error ErrFailedToReadBytes = common::Error::Sentinel("failed to read bytes");
const common::Error ErrFailedToReadExpectedLenBytes =
    common::Error::Sentinel("failed to read expected length of bytes");
const common::Error ErrInvalidGeodataFile = common::Error::Sentinel("invalid geodata file");
const common::Error ErrInvalidGeodataVarintLength = common::Error::Sentinel("invalid geodata varint length");

namespace {

using common::Result;

// The field number shifted left by three with wire type 2 in the low bits: (1 << 3) | 2 = 0x0A.
// The same byte opens an entry in the list and the code inside an entry.
constexpr uint8_t kEntryKey = 0x0A;  // field 1, length-delimited
// A varint takes at most ten bytes; a longer run of continuation bytes is no length.
constexpr size_t kMaxVarintBytes = 10;

// Owns the descriptor from construction on. Copying is deleted so that it is closed exactly once.
class FileSource final : public ScanSource {
 public:
  FileSource(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FileSource() override { ::close(fd_); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  Result<size_t> ReadAt(uint64_t offset, std::span<uint8_t> out) override {
    // A larger offset would turn negative in the cast to off_t, so it is answered as the end of
    // the data.
    if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return 0;
    for (;;) {
      // A read cut off by a signal is tried again. A count below out.size() is returned as it is,
      // and the scanner asks for the rest.
      ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return common::Fail(common::FromErrorCode(errno, "read " + path_));
    }
  }
  uint64_t Size() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || st.st_size < 0) return 0;
    return static_cast<uint64_t>(st.st_size);
  }

 private:
  int fd_;
  std::string path_;
};

// The scanner: reads exactly what each step asks for at its position.
class Scanner {
 public:
  explicit Scanner(ScanSource& src) : src_(src), size_(src.Size()) {}

  // Example: in 0A 06 0A 02 43 4E 12 00, L is 6, the entry starts at offset 2, C is 2 and the code
  // is "CN". A search for "cn" returns the six bytes from offset 2; a search for "JP" moves on to
  // offset 2 + 6 = 8, where the data ends and the result is ErrCodeNotFound.
  Result<std::vector<uint8_t>> Run(std::string_view code) {
    for (;;) {
      auto key = readByte();  // state 1
      if (!key) return common::Unexpected(key.error());
      if (*key != kEntryKey) return common::Fail(ErrInvalidGeodataFile);
      size_t unused;
      auto entry_len = readVarint(unused);  // state 2: L
      if (!entry_len) return common::Unexpected(entry_len.error());
      const uint64_t entry_start = pos_;
      auto code_key = readByte();  // state 3
      if (!code_key) return common::Unexpected(code_key.error());
      if (*code_key != kEntryKey) return common::Fail(ErrInvalidGeodataFile);
      size_t varint_bytes;
      auto code_len = readVarint(varint_bytes);  // state 4: C, V
      if (!code_len) return common::Unexpected(code_len.error());
      auto entry_code = read(*code_len);  // state 5
      if (!entry_code) return common::Unexpected(entry_code.error());
      if (EqualFold({reinterpret_cast<const char*>(entry_code->data()), entry_code->size()}, code)) {
        // Goes back to just after L, since the result is the whole entry message, its code field
        // included, and can be decoded as one.
        pos_ = entry_start;
        return read(*entry_len);  // state 6
      }
      // Past the rest of the entry: L - C - V - 1 bytes beyond the code. The target never lies before
      // the entry's start, so the scan always moves forward, whatever the lengths claim.
      pos_ = entry_start + std::min<uint64_t>(*entry_len, std::numeric_limits<uint64_t>::max() - entry_start);
    }
  }

 private:
  // `n` bytes at the position. The data's size bounds the buffer: a claim beyond it is a short read.
  Result<std::vector<uint8_t>> read(uint64_t n) {
    if (n == 0) return std::vector<uint8_t>{};
    const uint64_t left = pos_ < size_ ? size_ - pos_ : 0;
    // Must come before the length test to tell the two endings apart: with no bytes left, read(5)
    // gives ErrCodeNotFound, and with three left it gives ErrFailedToReadExpectedLenBytes.
    if (left == 0) return common::Fail(ErrCodeNotFound);
    if (n > left) return common::Fail(ErrFailedToReadExpectedLenBytes);
    std::vector<uint8_t> out(static_cast<size_t>(n));
    size_t got = 0;
    while (got < out.size()) {
      auto r = src_.ReadAt(pos_ + got, std::span(out).subspan(got));
      if (!r)
        return common::Fail(common::Error::Wrap(fmt::format("{}: {}", ErrFailedToReadBytes, r.error()),
                                                ErrFailedToReadBytes));
      // The source ended before the size it gave, as when a file shrinks during the scan. The two
      // tests after the loop then sort it the same way as above.
      if (*r == 0) break;
      got += *r;
    }
    if (got == 0) return common::Fail(ErrCodeNotFound);
    if (got < n) return common::Fail(ErrFailedToReadExpectedLenBytes);
    // The position moves only after a complete read, so a failed one leaves it where it was.
    pos_ += got;
    return out;
  }

  Result<uint8_t> readByte() {
    auto b = read(1);
    if (!b) return common::Unexpected(b.error());
    return (*b)[0];
  }

  // Gathers bytes up to the first one without the continuation bit and lets ParseVarint work out
  // the value: AC 02 gives 300 with a width of 2. `width` is set only on success.
  Result<uint64_t> readVarint(size_t& width) {
    uint8_t bytes[kMaxVarintBytes];
    size_t n = 0;
    for (;;) {
      auto b = readByte();
      if (!b) return common::Unexpected(b.error());
      // Tested before the store, so the array is not written past its tenth byte.
      if (n == kMaxVarintBytes) return common::Fail(ErrInvalidGeodataVarintLength);
      bytes[n++] = *b;
      if (*b < 0x80) break;
    }
    auto v = ParseVarint({bytes, n});
    if (!v) return common::Fail(ErrInvalidGeodataVarintLength);
    width = n;
    return *v;
  }

  ScanSource& src_;
  const uint64_t size_;  // taken once: the file is not expected to change during a scan
  uint64_t pos_ = 0;
};

Result<int> Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::Fail(common::FromErrorCode(errno, "open " + path));
  return fd;
}

}  // namespace

Result<size_t> MemorySource::ReadAt(uint64_t offset, std::span<uint8_t> out) {
  // Also keeps the subtraction below from wrapping.
  if (offset >= data_.size()) return 0;
  const size_t n = std::min<uint64_t>(out.size(), data_.size() - offset);
  std::memcpy(out.data(), data_.data() + offset, n);
  return n;
}

Result<std::vector<uint8_t>> Decode(ScanSource& source, std::string_view code) {
  return Scanner(source).Run(code);
}

Result<std::vector<uint8_t>> Decode(const std::string& path, std::string_view code) {
  auto fd = Open(path);
  if (!fd) return common::Fail(common::Errorf("failed to open file: {}, base error: {}", path, fd.error()));
  // Takes over the descriptor at once, so its destructor closes the file whether the scan succeeds
  // or fails.
  FileSource file(*fd, path);
  return Decode(file, code);
}

}  // namespace component::geodata::loader
