// The Snell proxy client, versions 1 to 3: optional simple-obfs on the socket, the Snell AEAD stream
// keyed by the pre-shared key, then the request. Version 2 reuses finished streams through a pool;
// version 3 carries UDP over a stream of its own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "common/structure/value.h"
#include "transport/snell/pool.h"

namespace adapter::outbound {

struct SnellOption : BasicOption {
  std::string Name = {};
  std::string Server = {};
  int Port = 0;
  std::string Psk = {};
  bool UDP = false;
  int Version = 0;
  common::structure::Value ObfsOpts = {};  // a map, read as the simple-obfs options

  static void Describe(common::structure::Fields<SnellOption>& f);
};

class Snell final : public Base {
 public:
  Snell(BaseOption base, SnellOption option, std::string obfs_mode, std::string obfs_host, int version);

  Task<Result<ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  Task<Result<PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;

  // The Snell stream over an open connection, then the request header of `metadata`.
  Task<Result<common::net::ConnPtr>> StreamConnContext(Context ctx, common::net::ConnPtr conn,
                                                       const Metadata& metadata);
  // The obfs layer, the AEAD stream and the reply reader over a socket to the server.
  std::shared_ptr<transport::snell::Snell> snellStreamConn(common::net::ConnPtr conn) const;
  Task<Result<void>> writeHeaderContext(Context ctx, common::net::ConnPtr conn,
                                        const Metadata& metadata) const;

  int Version() const { return version_; }

 private:
  SnellOption option_;
  std::vector<uint8_t> psk_;
  std::shared_ptr<transport::snell::Pool> pool_;
  std::string obfs_mode_;  // "", "tls" or "http"
  std::string obfs_host_;
  int version_;
};

Result<std::shared_ptr<Snell>> NewSnell(const SnellOption& option);

}  // namespace adapter::outbound
