// libFuzzer target of the archive unpacker: whatever the bytes, nothing may land outside the
// destination and no link may be made.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "hub/updater/archive.h"

namespace fs = std::filesystem;

namespace {

const fs::path& Root() {
  static const fs::path root = [] {
    std::string tmpl = (fs::temp_directory_path() / "archive-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) abort();
    return fs::path(tmpl);
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path dest = Root() / "dest";
  fs::create_directory(dest);
  (void)hub::updater::Extract(std::string_view(reinterpret_cast<const char*>(data), size), dest.string());
  for (const auto& entry : fs::directory_iterator(Root())) {
    if (entry.path() != dest) abort();  // escaped the destination
  }
  for (const auto& entry : fs::recursive_directory_iterator(dest)) {
    if (entry.is_symlink()) abort();
  }
  fs::remove_all(dest);
  return 0;
}
