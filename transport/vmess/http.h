// The HTTP-header carrier: the first write goes out disguised as an HTTP/1.1 request, and the first
// response header block on the way back is skipped; everything else is the raw stream.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/net/conn.h"
#include "transport/vmess/http_head.h"

namespace transport::vmess {

// The carrier over `conn` (its addresses and deadlines are the carrier's).
common::net::ConnPtr NewHTTPConn(common::net::ConnPtr conn, HTTPConfig config);

}  // namespace transport::vmess
