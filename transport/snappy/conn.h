// A stream compressed with the Snappy framing format in both directions. Every write leaves as whole
// chunks (the identifier first), so the peer can decode it without waiting for more.
#pragma once

#include "common/net/conn.h"

namespace transport::snappy {

// Wraps `conn`, which the result owns. A stream that ends inside a chunk reads ErrUnexpectedEOF.
common::net::ConnPtr NewCompStream(common::net::ConnPtr conn);

}  // namespace transport::snappy
