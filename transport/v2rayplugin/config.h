// The WebSocket carrier settings the plug-ins build from their options (headers canonicalised, the
// TLS block completed and checked, a "Host" header naming the TLS server).
#pragma once

#include "transport/v2rayplugin/plugin.h"
#include "transport/vmess/websocket.h"

namespace transport::v2rayplugin {

common::Result<vmess::WebsocketConfig> WebsocketConfigOf(const Option& option);
common::Result<vmess::WebsocketConfig> WebsocketConfigOf(const GostOption& option);

}  // namespace transport::v2rayplugin
