#include "component/ca/system_pool.h"

#include <mutex>

namespace component::ca {

namespace {

std::once_flag loaded;
// Never extended: every pool handed out is a copy, so additions to one reach no other. Kept to the
// end of the process, since handshakes on any loop may copy from it until then.
CertPoolPtr* roots = nullptr;

}  // namespace

void LoadSystemCertPool() {
  std::call_once(loaded, [] {
    if (CertPoolPtr read = ReadSystemCertPool()) roots = new CertPoolPtr(std::move(read));
  });
}

CertPoolPtr SystemCertPool() {
  LoadSystemCertPool();
  if (!roots) return nullptr;
  auto pool = std::make_shared<CertPool>();
  pool->AppendPool(**roots);
  return pool;
}

}  // namespace component::ca
