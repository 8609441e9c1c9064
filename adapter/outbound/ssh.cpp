/*
 * Carries TCP connections as channels of one shared SSH login. NewSsh turns the options into a
 * client config and a list of host keys, and the constructor adds the host key check and the
 * dialer. A dial goes through connect, which hands back the live client or logs in under c_mutex_,
 * and then opens a channel to the target. A login also starts a Watch task that clears client_
 * when that connection has ended. client_ is guarded by client_mu_, which is not held across a
 * co_await.
 */
#include "adapter/outbound/ssh.h"

#include <fstream>
#include <sstream>

#include "common/blocking.h"
#include "common/runtime.h"
#include "common/structure/decoder.h"
#include "constant/path.h"
#include "log/log.h"
#include "transport/ssh/known_hosts.h"

namespace adapter::outbound {

namespace ssh = transport::ssh;

void SshOption::Describe(common::structure::Fields<SshOption>& f) {
  f.Base<BasicOption>("BasicOption")
      .Field("Name", &SshOption::Name, R"(proxy:"name")")
      .Field("Server", &SshOption::Server, R"(proxy:"server")")
      .Field("Port", &SshOption::Port, R"(proxy:"port")")
      .Field("UserName", &SshOption::UserName, R"(proxy:"username,omitempty")")
      .Field("Password", &SshOption::Password, R"(proxy:"password,omitempty")")
      .Field("PrivateKey", &SshOption::PrivateKey, R"(proxy:"private-key,omitempty")")
      .Field("PrivateKeyPassphrase", &SshOption::PrivateKeyPassphrase,
             R"(proxy:"private-key-passphrase,omitempty")")
      .Field("HostKey", &SshOption::HostKey, R"(proxy:"host-key,omitempty")")
      .Field("HostKeyAlgorithms", &SshOption::HostKeyAlgorithms, R"(proxy:"host-key-algorithms,omitempty")");
}

namespace {

// The configured keys decide; with none, the first key a server shows is kept and later ones must
// match it.
std::function<Task<Result<void>>(ssh::HostKey)> HostKeyCheck(std::vector<ssh::HostKey> allowed,
                                                             std::string host, uint16_t port) {
  // The captures belong to the closure and not to the coroutine frame, so the std::function that
  // holds it has to outlive a running check.
  return
      [allowed = std::move(allowed), host = std::move(host), port](ssh::HostKey key) -> Task<Result<void>> {
        if (!allowed.empty()) {
          for (const auto& k : allowed) {
            if (k.base64 == key.base64) co_return Result<void>{};
          }
          co_return common::Fail(ssh::HostKeyMismatch(key));
        }
        const std::string file = constant::Path().Resolve(kSshKnownHostsFile);
        const std::string name = ssh::KnownHostName(host, port);
        auto record = [&] { return ssh::CheckKnownHost(file, name, key); };
        auto checked = co_await common::Blocking(record);
        // A key that differs from the recorded one arrives here as an error, so it is refused like
        // a failed file access.
        if (!checked) co_return common::Fail(checked.error());
        if (*checked == ssh::KnownHostResult::Added) {
          logging::Warnln(
              "[SSH] {} is not verified: no host-key is set; its key {} {} is now trusted (kept in {})", name,
              key.type, key.base64, file);
        }
        co_return Result<void>{};
      };
}

Result<std::string> ReadKeyFile(const std::string& text) {
  const auto& paths = constant::Path();
  const std::string path = paths.Resolve(text);
  // The check is made on the resolved path and before the open, so a refused file is not touched.
  if (!paths.IsSafePath(path)) return common::Fail(paths.ErrNotSafePath(path));
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::Fail(common::FromErrorCode(errno, "open " + path));
  std::ostringstream out;
  // An empty file sets failbit on `out` only, so it yields an empty string and is left to the key
  // parser.
  out << in.rdbuf();
  if (in.bad()) return common::Fail(common::FromErrorCode(errno, "read " + path));
  return out.str();
}

}  // namespace

Ssh::Ssh(BaseOption base, SshOption option, ssh::ClientConfig config, std::vector<ssh::HostKey> host_keys)
    : Base(std::move(base)), option_(std::move(option)), config_(std::move(config)) {
  // Reads option_ because the `option` parameter was moved from in the initializer list.
  config_.check_host_key =
      HostKeyCheck(std::move(host_keys), option_.Server, static_cast<uint16_t>(option_.Port));
  dialer_ = option_.NewDialer(DialOptions());
}

constant::ProxyInfo Ssh::ProxyInfo() const {
  constant::ProxyInfo info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

Result<void> Ssh::Close() {
  std::lock_guard lock(client_mu_);
  // client_ stays set here: Watch resets it, and until then connect tests Alive() before reuse.
  // Nothing marks the outbound as closed, so a later dial logs in again.
  if (client_) return client_->Close();
  return {};
}

Task<Result<std::shared_ptr<ssh::Client>>> Ssh::connect(Context ctx, std::string addr, bool* fresh) {
  auto locked = co_await c_mutex_.Lock(ctx);
  if (!locked) co_return common::Fail(locked.error());
  common::sync::Mutex::Guard guard(&c_mutex_);
  {
    // Tested after the wait for c_mutex_, since another dial may have finished the login
    // meanwhile. The braces release client_mu_ before the next co_await, as a std::mutex must be
    // unlocked by the thread that locked it.
    std::lock_guard lock(client_mu_);
    if (client_ && client_->Alive()) co_return client_;
  }
  auto c = co_await dialer_->DialContext(ctx, "tcp", std::move(addr));
  if (!c) co_return common::Fail(c.error());
  // The config is moved into Connect, so a copy goes in and config_ stays whole for the next
  // login.
  ssh::ClientConfig config = config_;
  auto client = co_await ssh::Client::Connect(ctx, *c, std::move(config));
  if (!client) co_return common::Fail(client.error());
  *fresh = true;
  {
    std::lock_guard lock(client_mu_);
    client_ = *client;
  }
  // The cast needs the outbound to be owned by a shared_ptr, as NewSsh provides.
  std::weak_ptr<Ssh> self = std::static_pointer_cast<Ssh>(shared_from_this());
  common::Spawn(Watch(std::move(self), *client, (*client)->Wait()));
  co_return *client;
}

Task<void> Ssh::Watch(std::weak_ptr<Ssh> self, std::weak_ptr<ssh::Client> client, Task<void> ended) {
  co_await std::move(ended);
  auto c = client.lock();
  // A client that is gone cannot be the one in client_, which would have kept it alive, so there
  // is nothing to clear.
  if (!c) co_return;
  (void)c->Close();
  if (auto s = self.lock()) {
    std::lock_guard lock(s->client_mu_);
    // A dial may have stored a newer client already; only the one that ended is cleared.
    if (s->client_ == c) s->client_.reset();
  }
}

Task<Result<ConnPtr>> Ssh::DialContext(Context ctx, MetadataPtr metadata) {
  const std::string host = !metadata->Host.empty() ? metadata->Host : metadata->DstIP.String();
  // A connection that ended before its end was noticed fails the channel with ErrConnectionClosed:
  // the dial then logs in once more.
  for (int attempt = 0;; ++attempt) {
    std::string server = Addr();
    bool fresh = false;
    auto client = co_await connect(ctx, std::move(server), &fresh);
    if (!client) co_return common::Fail(client.error());
    std::string target = host;
    auto ch = co_await (*client)->OpenChannel(ctx, std::move(target), metadata->DstPort);
    if (ch) co_return NewConn(std::move(*ch), *this);
    // Attempt 0 on a reused connection that turns out closed leads to attempt 1, whose failure is
    // final. A failure on a fresh login, or with another error, returns at once.
    if (fresh || attempt > 0 || !ch.error().Is(ssh::ErrConnectionClosed)) co_return common::Fail(ch.error());
  }
}

Result<std::shared_ptr<Ssh>> NewSsh(SshOption option) {
  ssh::ClientConfig config;
  config.user = option.UserName;
  config.host = option.Server;
  config.port = static_cast<uint16_t>(option.Port);
  if (!option.PrivateKey.empty()) {
    std::string text;
    if (ssh::LooksLikePrivateKey(option.PrivateKey)) {
      text = option.PrivateKey;
    } else {
      auto read = ReadKeyFile(option.PrivateKey);
      if (!read) return common::Fail(read.error());
      text = std::move(*read);
    }
    auto key = ssh::ParsePrivateKey(text, option.PrivateKeyPassphrase);
    // Wiped before the result is tested, so a failed parse leaves no key text in these strings
    // either.
    ssh::SecretText::Wipe(text);
    ssh::SecretText::Wipe(option.PrivateKeyPassphrase);
    ssh::SecretText::Wipe(option.PrivateKey);
    if (!key) return common::Fail(key.error());
    config.key = *key;
  }
  if (!option.Password.empty()) {
    // Held through a shared_ptr, so the config copies made for later logins share one password
    // object.
    config.password = std::make_shared<const ssh::SecretText>(option.Password);
    ssh::SecretText::Wipe(option.Password);
  }
  // Left empty when no host-key is set, which makes HostKeyCheck use the recorded keys.
  std::vector<ssh::HostKey> host_keys;
  for (const auto& line : option.HostKey) {
    auto key = ssh::ParseAuthorizedKey(line);
    if (!key) return common::Fail(key.error());
    host_keys.push_back(std::move(*key));
  }
  for (const auto& alg : option.HostKeyAlgorithms) {
    // Entries `a` and `b` give `a,b`; an empty list leaves the string empty.
    if (!config.host_key_algorithms.empty()) config.host_key_algorithms += ',';
    config.host_key_algorithms += alg;
  }
  BaseOption b;
  b.Name = option.Name;
  b.Addr = ServerAddr(option.Server, option.Port);
  b.Type = AdapterType::Ssh;
  b.ProviderName = option.ProviderName;
  b.Interface = option.Interface;
  b.RoutingMark = option.RoutingMark;
  b.Prefer = option.IPVersion;
  return std::make_shared<Ssh>(std::move(b), std::move(option), std::move(config), std::move(host_keys));
}

}  // namespace adapter::outbound
