// The HTTP/2 carrier: the whole stream as one HTTP/2 PUT whose request body is the upload and whose
// response body is the download, started by the first read or write.
#pragma once

#include <string>
#include <vector>

#include "common/context.h"
#include "common/net/conn.h"

namespace transport::vmess {

struct H2Config {
  std::vector<std::string> Hosts;  // at least one; one is picked per request
  std::string Path;
};

// HTTP/2 over `conn` (preface and settings); no request yet. The end of `ctx` while it runs closes
// `conn`.
common::net::Task<common::Result<common::net::ConnPtr>> StreamH2Conn(common::Context ctx,
                                                                     common::net::ConnPtr conn,
                                                                     H2Config config);

}  // namespace transport::vmess
