// The 2022 edition: BLAKE3-derived session keys, timestamped headers checked within 30 seconds of the
// clock, a request salt that a server accepts once per minute, datagrams in sessions with a replay
// window, and identity headers for several keys.
//
// Keys: the password is one or more base64 keys of the method's key size joined by ":". A client
// with several keys writes an identity header for each but the last, the user key of the session.
// A server with several keys takes the first as its identity key and the others as its users' keys.
#pragma once

#include <optional>
#include <string_view>

#include "transport/shadowsocks/method/method.h"

namespace transport::shadowsocks::method {

// Texts of the 2022 refusals.
extern const common::Error ErrBadTimestamp;    // "shadowsocks 2022: timestamp out of range"
extern const common::Error ErrSaltReplayed;    // "shadowsocks 2022: salt not unique"
extern const common::Error ErrBadHeader;       // "shadowsocks 2022: bad header"
extern const common::Error ErrUnknownUser;     // "shadowsocks 2022: unknown user"
extern const common::Error ErrPacketReplayed;  // "shadowsocks 2022: packet replayed"

// The 2022 method of that name; nothing for another name.
std::optional<common::Result<MethodPtr>> Create2022(std::string_view name, std::string_view password,
                                                    common::SystemClock clock);

}  // namespace transport::shadowsocks::method
