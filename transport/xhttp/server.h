// The XHTTP server: an HTTP handler that tells the client's request kinds apart, keeps the session
// table, joins each session's download with its uploads (numbered packets put back in order by the
// session's upload queue) and hands each assembled stream to `handler` on a task of its own.
//
// The HTTP server below hands request bodies over whole, so the stream-one and stream-up uploads,
// whose bodies last as long as the proxied connection, are answered 501 for now.
#pragma once

#include <functional>

#include "common/net/conn.h"
#include "component/http/server.h"
#include "transport/xhttp/config.h"

namespace transport::xhttp {

using ConnHandler = std::function<common::net::Task<void>(common::net::ConnPtr conn)>;

// The most packet payload bytes a session holds out of order: 16 MiB, or two packets at the most.
size_t UploadQueueBytes(const Range& max_each_post);

// Range errors of the settings, the upload size first.
common::Result<component::http::Handler> NewServerHandler(Config config, ConnHandler handler,
                                                          component::http::Handler fallback = {});

}  // namespace transport::xhttp
