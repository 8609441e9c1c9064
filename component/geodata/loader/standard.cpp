/*
 * Loads the address ranges of one country, or the domain records of one site list, by reading the
 * whole file into memory and searching it there. The by-path methods read the asset and pass its
 * bytes to their by-bytes counterparts, which check the entire list and move the records out of
 * the entry found. The results own their strings, so the file's buffer can go as soon as the
 * search ends.
 */
#include "component/geodata/loader/standard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "constant/path.h"

namespace component::geodata::loader {
namespace {

using common::Result;

class Standard final : public LoaderImplementation {
 public:
  Result<std::vector<CIDR>> LoadIPByPath(std::string_view file_name, std::string_view code) override {
    auto bytes = ReadAsset(file_name);
    if (!bytes)
      return common::Fail(
          common::Errorf("failed to open file: {}, base error: {}", file_name, bytes.error()));
    return LoadIPByBytes(*bytes, code);
  }

  Result<std::vector<CIDR>> LoadIPByBytes(std::span<const uint8_t> bytes, std::string_view code) override {
    // The result has two layers: an error means the list is malformed, and an empty optional means
    // the code is not in it, which becomes an error here. An entry without ranges is a success
    // with an empty vector.
    auto found = FindGeoIP(bytes, code);
    if (!found) return common::Unexpected(found.error());
    if (!*found) return common::Fail(common::Errorf("country {} not found", code));
    return std::move((*found)->cidr);
  }

  Result<std::vector<Domain>> LoadSiteByPath(std::string_view file_name, std::string_view list) override {
    auto bytes = ReadAsset(file_name);
    if (!bytes)
      return common::Fail(
          common::Errorf("failed to open file: {}, base error: {}", file_name, bytes.error()));
    return LoadSiteByBytes(*bytes, list);
  }

  Result<std::vector<Domain>> LoadSiteByBytes(std::span<const uint8_t> bytes,
                                              std::string_view list) override {
    auto found = FindGeoSite(bytes, list);
    if (!found) return common::Unexpected(found.error());
    if (!*found) return common::Fail(common::Errorf("list {} not found", list));
    // Moves the records out instead of copying them; the rest of the entry ends with `found`.
    return std::move((*found)->domain);
  }
};

}  // namespace

std::unique_ptr<LoaderImplementation> NewStandardLoader() { return std::make_unique<Standard>(); }

Result<std::vector<uint8_t>> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::Fail(common::FromErrorCode(errno, "open " + path));
  struct stat st {};
  // Zero when fstat fails or reports no size. The loop then still reads everything, by way of the
  // small buffer.
  size_t size_hint = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  // Sized by the file; a file that grows meanwhile is appended to from a small buffer, so the end is
  // found without growing the whole vector.
  std::vector<uint8_t> out(size_hint);
  size_t got = 0;
  uint8_t more[1 << 14];
  for (;;) {
    // For a 100-byte file the first read can fill the vector; the next one goes to `more`, returns
    // 0 and ends the loop.
    const bool filled = got == out.size();
    uint8_t* dst = filled ? more : out.data() + got;
    const size_t room = filled ? sizeof more : out.size() - got;
    ssize_t n = ::read(fd, dst, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return common::Fail(common::FromErrorCode(err, "read " + path));
    }
    if (n == 0) break;
    // Appending n bytes here and adding n to `got` below keeps `got` equal to the vector's size,
    // so later reads use the small buffer too.
    if (filled) out.insert(out.end(), more, more + n);
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // Cuts off the zero-filled tail left when the file turned out shorter than fstat said.
  out.resize(got);
  return out;
}

Result<std::vector<uint8_t>> ReadAsset(std::string_view file_name) {
  return ReadFile(constant::Path().GetAssetLocation(file_name));
}

}  // namespace component::geodata::loader
