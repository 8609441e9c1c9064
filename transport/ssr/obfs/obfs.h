// ShadowsocksR obfs kinds: the layer right on the TCP connection to the server that disguises the
// first bytes of each direction. Client side only; picked by exact name from a fixed table.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "transport/ssr/tools/tools.h"

namespace transport::ssr::obfs {

// One per proxy, shared by all its connections.
struct Base {
  std::string Host;
  int Port = 0;
  std::vector<uint8_t> Key;   // the stream cipher's key
  size_t IVSize = 0;          // the stream cipher's IV size; 0 for "dummy"
  std::string Param;          // obfs-param
  tools::RandPtr rand;        // empty: the system source
  common::SystemClock clock;  // empty: the system clock
};

class Obfs {
 public:
  virtual ~Obfs() = default;
  virtual common::net::ConnPtr StreamConn(common::net::ConnPtr conn) const = 0;
};

using ObfsPtr = std::shared_ptr<const Obfs>;

struct Picked {
  ObfsPtr obfs;
  int overhead = 0;
};

// "Obfs <name> not supported" for a name the table does not hold.
common::Result<Picked> PickObfs(std::string_view name, const Base& base);

ObfsPtr NewPlain(const Base& base);
ObfsPtr NewHTTPSimple(const Base& base);
ObfsPtr NewHTTPPost(const Base& base);
ObfsPtr NewRandomHead(const Base& base);
ObfsPtr NewTLS12Ticket(const Base& base);

// Unix seconds cut to 32 bits from the base's clock.
uint32_t NowSeconds(const Base& base);

}  // namespace transport::ssr::obfs
