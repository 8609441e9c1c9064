// The XHTTP server: an HTTP handler that tells the client's request kinds apart, keeps the session
// table, joins each session's download with its uploads (numbered packets put back in order by the
// session's upload queue) and hands each assembled stream to `handler` on a task of its own.
//
// The stream-one and stream-up uploads, whose bodies last as long as the proxied connection, need the
// HTTP server's full-duplex streaming, which ServerOptionsFor turns on for them (HTTP/2 only).
#pragma once

#include <functional>

#include "common/net/conn.h"
#include "component/http/server.h"
#include "transport/xhttp/config.h"

namespace transport::xhttp {

using ConnHandler = std::function<common::net::Task<void>(common::net::ConnPtr conn)>;

// The most packet payload bytes a session holds out of order: 16 MiB, or two packets at the most.
size_t UploadQueueBytes(const Range& max_each_post);

// Whether `head` is a stream-one or stream-up upload of `config`.
bool IsStreamedRequest(const Config& config, const component::http::Request& head);

// `base` with the streamed uploads of `config` streamed and an idle timeout of 30 s.
component::http::ServerOptions ServerOptionsFor(Config config, component::http::ServerOptions base = {});

// Range errors of the settings, the upload size first.
common::Result<component::http::Handler> NewServerHandler(Config config, ConnHandler handler,
                                                          component::http::Handler fallback = {});

}  // namespace transport::xhttp
