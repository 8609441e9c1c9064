// The operating system's trusted roots as a pool this process may extend.
#pragma once

#include "component/tls/cert_pool.h"

namespace component::ca {

using tls::CertPool;
using tls::CertPoolPtr;

// A new pool holding the system's roots; null when they cannot be had.
CertPoolPtr SystemCertPool();

}  // namespace component::ca
