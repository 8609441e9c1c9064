// The mieru outbound: validates the entry, turns it into the mieru client's profile, starts the
// client on first use with this outbound's dialer and the proxy-server resolver, and carries UDP
// flows as datagram frames over a stream.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "adapter/outbound/base.h"
#include "transport/mieru/client.h"

namespace adapter::outbound {

struct MieruOption : BasicOption {
  std::string Name = {};
  std::string Server = {};
  int Port = 0;
  std::string PortRange = {};
  std::string Transport = {};
  bool UDP = false;
  std::string UserName = {};
  std::string Password = {};
  std::string Multiplexing = {};
  std::string HandshakeMode = {};
  std::string TrafficPattern = {};

  static void Describe(common::structure::Fields<MieruOption>& f);
};

class Mieru final : public Base {
 public:
  Mieru(BaseOption base, MieruOption option, std::shared_ptr<transport::mieru::Client> client);

  Task<Result<ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  Task<Result<PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  Result<void> Close() override;

  const transport::mieru::Client& Client() const { return *client_; }

 private:
  Result<void> ensureClientIsRunning();

  MieruOption option_;
  std::shared_ptr<transport::mieru::Client> client_;
  std::mutex mu_;
};

Result<std::shared_ptr<Mieru>> NewMieru(const MieruOption& option);

// The checks of an entry, in order; the first failure's text.
Result<void> validateMieruOption(const MieruOption& option);
Result<transport::mieru::ClientProfile> buildMieruClientConfig(const MieruOption& option);
// The first and last port of "first-last"; what follows the second number is not read.
Result<std::pair<int, int>> beginAndEndPortFromPortRange(std::string_view range);
// The destination of a dial: the host, else the IP bytes; the network "tcp", "udp" or "all".
transport::mieru::NetAddrSpec metadataToMieruNetAddrSpec(const Metadata& metadata);

}  // namespace adapter::outbound
