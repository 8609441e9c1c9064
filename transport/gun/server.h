// The gun carrier's server: an HTTP handler that takes each POST to the service path with a gRPC
// content type as one proxy stream (the request body the upload, the response body the download) and
// hands it to a connection handler on the request's task. It needs the HTTP server's full-duplex
// streaming, which ServerOptions turns on for gun requests.
#pragma once

#include <functional>
#include <string>

#include "common/net/conn.h"
#include "component/http/server.h"

namespace transport::gun {

using ConnHandler = std::function<common::net::Task<void>(common::net::ConnPtr conn)>;

// Whether `req` is a gun stream for the service path `path`.
bool IsGunRequest(const component::http::Request& req, std::string_view path);

// Requests that are not gun streams go to `fallback`, or are answered 404 without one.
component::http::Handler NewServerHandler(std::string service_name, ConnHandler handler,
                                          component::http::Handler fallback = {});

// `base` with gun requests streamed and an idle timeout of 30 s.
component::http::ServerOptions ServerOptionsFor(std::string service_name,
                                                component::http::ServerOptions base = {});

}  // namespace transport::gun
