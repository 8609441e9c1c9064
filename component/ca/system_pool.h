// The operating system's trusted roots as a pool this process may extend.
#pragma once

#include "component/ca/cert_pool.h"

namespace component::ca {

// A new pool holding the system's roots; null when they cannot be had.
CertPoolPtr SystemCertPool();

}  // namespace component::ca
