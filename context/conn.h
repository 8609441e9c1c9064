// The connection context: an accepted TCP connection with its record and a random identifier, as the
// dispatcher holds it for the connection's life.
#pragma once

#include <memory>

#include "common/net/bufio.h"
#include "constant/inbound_iface.h"

namespace context {

class ConnContext final : public constant::ConnContext {
 public:
  ConnContext(constant::ContextID id, constant::MetadataPtr metadata, common::net::BufferedConnPtr conn)
      : id_(id), metadata_(std::move(metadata)), conn_(std::move(conn)) {}

  common::net::BufferedConnPtr Conn() const override { return conn_; }
  constant::ContextID ID() const override { return id_; }
  constant::MetadataPtr Metadata() const override { return metadata_; }

 private:
  constant::ContextID id_;
  constant::MetadataPtr metadata_;
  common::net::BufferedConnPtr conn_;
};

// A fresh random identifier, the connection wrapped so that its first bytes can be peeked.
std::shared_ptr<ConnContext> NewConnContext(common::net::ConnPtr conn, constant::MetadataPtr metadata);

// A random UUID (version 4) from the process-wide generator.
constant::ContextID NewID();

}  // namespace context
