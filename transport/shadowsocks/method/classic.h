// The methods without a handshake of their own: "none", the AEAD methods and the stream methods. A
// request is the destination as the first bytes of the stream; a datagram is the destination and
// the payload, sealed as one.
#pragma once

#include <string_view>

#include "transport/shadowsocks/method/method.h"

namespace transport::shadowsocks::method {

// The method of that name when it is one of these kinds; nothing for another name.
std::optional<common::Result<MethodPtr>> CreateClassic(std::string_view name, std::string_view password);

}  // namespace transport::shadowsocks::method
