/*
 * Creates the connection and DNS contexts. Both draw their random identifier from one generator, a
 * connection's at creation and a query's on the first request, after which it is kept.
 */
#include "common/utils/uuid.h"
#include "context/conn.h"
#include "context/dns.h"

namespace context {

constant::ContextID NewID() { return common::utils::NewUUIDV4().bytes; }

std::shared_ptr<ConnContext> NewConnContext(common::net::ConnPtr conn, constant::MetadataPtr metadata) {
  return std::make_shared<ConnContext>(NewID(), std::move(metadata),
                                       common::net::NewBufferedConn(std::move(conn)));
}

DNSContext::DNSContext(common::Context ctx) : ctx_(std::move(ctx)) {}

constant::ContextID DNSContext::ID() const {
  if (!id_) id_ = NewID();
  return *id_;
}

}  // namespace context
