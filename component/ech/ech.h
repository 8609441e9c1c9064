// ECH on both sides: the client's source of the server's ECHConfigList and its application to TLS
// settings, and the server's ECH keys read from an "ECH KEYS" PEM block (text or a watched file).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "component/tls/config.h"
#include "component/tls/keypair.h"
#include "lib/tls/handshake.h"

namespace common::structure {
template <typename T>
class Fields;
}

namespace component::ech {

using ConfigListSource = std::function<common::net::Task<common::Result<std::vector<uint8_t>>>(
    common::Context ctx, std::string server_name)>;

struct Config {
  ConfigListSource GetEncryptedClientHelloConfigList;
};
using ConfigPtr = std::shared_ptr<const Config>;

// Puts the list for the settings' server name into the settings and raises a set minimum or maximum
// version below TLS 1.3 to TLS 1.3. An absent config does nothing.
common::net::Task<common::Result<void>> ClientHandle(const ConfigPtr& config, common::Context ctx,
                                                     tls::Config& settings);

// The same for the fingerprinting client's settings (the engine's own client), which offers TLS 1.3
// alone once it holds a list.
common::net::Task<common::Result<void>> ClientHandleUConfig(const ConfigPtr& config, common::Context ctx,
                                                            lib::tls::ClientConfig& settings);

// Installs the server's ECH key callback from PEM text or a path; the empty text does nothing.
common::Result<void> LoadECHKey(std::string_view text, tls::Config& settings,
                                tls::ReloadObserver on_reload = {});

common::Result<std::vector<tls::EncryptedClientHelloKey>> loadECHKey(std::string_view pem);
common::Result<std::vector<tls::EncryptedClientHelloKey>> UnmarshalECHKeys(std::span<const uint8_t> body);

// A proxy's `ech-opts`.
struct ECHOptions {
  bool Enable = false;
  std::string Config = {};
  std::string QueryServerName = {};

  static void Describe(common::structure::Fields<ECHOptions>& f);

  // No config (and no error) when not enabled.
  common::Result<ConfigPtr> Parse() const;
};

}  // namespace component::ech
