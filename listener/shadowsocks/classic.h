// The classic Shadowsocks server: the cipher names of the classic registry (stream ciphers, the AEAD
// names in any case, "dummy"), TCP through the common inbound handler and UDP straight to the
// dispatcher. Also the reader of the ss:// URL of the default listener.
#pragma once

#include <string>
#include <string_view>

#include "listener/shadowsocks/server.h"

namespace listener::shadowsocks {

// The additions are used as given.
common::net::Task<common::Result<ListenerPtr>> NewClassic(config::ShadowsocksServer cfg,
                                                          constant::Tunnel& tunnel,
                                                          listener::metadata::Additions additions);

struct SSURL {
  std::string Listen;  // host and port
  std::string Cipher;
  std::string Password;
};
// ss://cipher:password@host:port; without user information only the address.
common::Result<SSURL> ParseSSURL(std::string_view text);

}  // namespace listener::shadowsocks
