#include <filesystem>
#include <fstream>
#include <sstream>

#include "component/ca/system_pool.h"

namespace component::ca {

namespace {

// Debian's bundle of every trusted root; the directory is the fall-back on systems without it.
constexpr const char* kBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kDirectory = "/etc/ssl/certs";

bool AppendFile(CertPool& pool, const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  return pool.AppendCertsFromPEM(ss.str()) > 0;
}

}  // namespace

CertPoolPtr ReadSystemCertPool() {
  auto pool = std::make_shared<CertPool>();
  if (AppendFile(*pool, kBundle)) return pool;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(kDirectory, ec)) {
    if (entry.is_regular_file(ec)) AppendFile(*pool, entry.path());
  }
  if (pool->Size() == 0) return nullptr;
  return pool;
}

}  // namespace component::ca
