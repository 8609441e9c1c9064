// The SSH outbound: one shared SSH login per outbound, every TCP connection a direct-tcpip channel of
// it. The login is made on the first dial and again on the dial after the connection has ended.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "common/sync/mutex.h"
#include "transport/ssh/client.h"

namespace adapter::outbound {

struct SshOption : BasicOption {
  std::string Name = {};
  std::string Server = {};
  int Port = 0;
  std::string UserName = {};
  std::string Password = {};
  std::string PrivateKey = {};
  std::string PrivateKeyPassphrase = {};
  std::vector<std::string> HostKey = {};
  std::vector<std::string> HostKeyAlgorithms = {};

  static void Describe(common::structure::Fields<SshOption>& f);
};

// The file under the home directory that keeps the first host key of each server whose outbound lists
// no `host-key`.
inline constexpr std::string_view kSshKnownHostsFile = "ssh_known_hosts";

class Ssh final : public Base {
 public:
  Ssh(BaseOption base, SshOption option, transport::ssh::ClientConfig config,
      std::vector<transport::ssh::HostKey> host_keys);

  Task<Result<ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  constant::ProxyInfo ProxyInfo() const override;
  Result<void> Close() override;

 private:
  // The shared connection, logged in when there is none; `fresh` tells a new login.
  Task<Result<std::shared_ptr<transport::ssh::Client>>> connect(Context ctx, std::string addr, bool* fresh);
  // Clears `client_` once the connection has ended; holds neither the outbound nor the client, so
  // an outbound dropped without Close still ends its connection.
  static Task<void> Watch(std::weak_ptr<Ssh> self, std::weak_ptr<transport::ssh::Client> client,
                          Task<void> ended);

  SshOption option_;  // secrets wiped; they live in config_
  transport::ssh::ClientConfig config_;
  common::sync::Mutex c_mutex_;  // held across the whole login
  mutable std::mutex client_mu_;
  std::shared_ptr<transport::ssh::Client> client_;
};

// Reads and parses the private key and the host keys; makes no connection.
Result<std::shared_ptr<Ssh>> NewSsh(SshOption option);

}  // namespace adapter::outbound
