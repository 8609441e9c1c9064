#include <openssl/rand.h>

#include <stdexcept>

#include "context/conn.h"
#include "context/dns.h"

namespace context {

constant::ContextID NewID() {
  constant::ContextID id;
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1)
    throw std::runtime_error("random source failed");
  id[6] = static_cast<uint8_t>((id[6] & 0x0f) | 0x40);  // version 4
  id[8] = static_cast<uint8_t>((id[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return id;
}

std::shared_ptr<ConnContext> NewConnContext(common::net::ConnPtr conn, constant::MetadataPtr metadata) {
  return std::make_shared<ConnContext>(NewID(), std::move(metadata),
                                       common::net::NewBufferedConn(std::move(conn)));
}

DNSContext::DNSContext(common::Context ctx) : ctx_(std::move(ctx)), id_(NewID()) {}

}  // namespace context
