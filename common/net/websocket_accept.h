// The RFC 6455 accept value, alone so that byte-level codecs can build without the stream layer.
#pragma once

#include <string>
#include <string_view>

namespace common::net {

// base64(SHA-1(key + the RFC 6455 GUID)) over the whole key.
std::string WebSocketAccept(std::string_view key);

}  // namespace common::net
