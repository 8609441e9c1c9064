// The operating system's trusted roots as a pool this process may extend.
#pragma once

#include "component/tls/cert_pool.h"

namespace component::ca {

using tls::CertPool;
using tls::CertPoolPtr;

// Reads the system's roots into the process-wide copy that SystemCertPool hands out. The first call
// reads the files, later ones do nothing. Called at start, before the event loops serve anything, it
// keeps that blocking read off them; otherwise the first SystemCertPool makes it.
void LoadSystemCertPool();

// A new pool holding the system's roots (shared with the process-wide copy, never re-read); null when
// they cannot be had.
CertPoolPtr SystemCertPool();

// Reads the roots from the system's files (blocking).
CertPoolPtr ReadSystemCertPool();

}  // namespace component::ca
