// The multiplex wrapper: an outbound whose connections become streams of a few carrier connections
// that the wrapped outbound opens to its server.
#pragma once

#include <memory>
#include <string>

#include "adapter/outbound/base.h"
#include "common/structure/decoder.h"

namespace transport::mux {
class Client;
}

namespace adapter::outbound {

struct BrutalOption {
  bool Enabled = false;
  std::string Up;
  std::string Down;
  static void Describe(common::structure::Fields<BrutalOption>& f);
};

// The `smux` map of a proxy entry.
struct MuxWrapperOption {
  bool Enabled = false;
  std::string Protocol;
  int MaxConnections = 0;
  int MinStreams = 0;
  int MaxStreams = 0;
  bool Padding = false;
  bool Statistic = false;
  bool OnlyTcp = false;
  BrutalOption BrutalOpts;
  static void Describe(common::structure::Fields<MuxWrapperOption>& f);
};

// "unknown protocol: " and the text for a protocol other than smux, yamux and h2mux.
Result<ProxyAdapterPtr> NewMuxWrapper(ProxyAdapterPtr outbound, const MuxWrapperOption& option);

}  // namespace adapter::outbound
