#include "transport/ssh/client.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <list>
#include <mutex>
#include <set>

#include "common/context_asio.h"
#include "common/net/tcp_conn.h"
#include "common/sync/parker.h"
#include "common/system_error.h"

namespace transport::ssh {

namespace asio = boost::asio;
namespace net = common::net;
using common::Fail;

const common::Error ErrConnectionClosed = common::Error::Sentinel("ssh: connection closed");

namespace {

using Clock = std::chrono::steady_clock;

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

common::Error SessionError(ssh_session s, std::string_view what) {
  const char* text = ssh_get_error(s);
  if (text == nullptr || *text == '\0') return common::Errorf("ssh: {} failed", what);
  return common::Errorf("ssh: {}: {}", what, text);
}

// A deadline kept as steady-clock ticks so that setters on other threads need no lock.
class AtomicDeadline {
 public:
  void Set(net::Deadline t) { ticks_.store(t.time_since_epoch().count(), std::memory_order_relaxed); }
  net::Deadline Get() const {
    return net::Deadline(net::Deadline::duration(ticks_.load(std::memory_order_relaxed)));
  }
  bool Passed() const {
    const auto t = Get();
    return t != net::Deadline{} && Clock::now() >= t;
  }

 private:
  std::atomic<net::Deadline::rep> ticks_{0};
};

}  // namespace

// One channel. Its libssh fields are touched on the session's executor only; `closed`, the deadlines
// and the inbound bytes (under `mu`) are reached from anywhere.
struct ChannelState {
  explicit ChannelState(const asio::any_io_executor& ex) : writer(ex) {}

  ssh_channel ch = nullptr;
  ssh_channel_callbacks_struct cb{};
  size_t libssh_left = 0;  // bytes libssh still holds for this channel (the inbound buffer was full)
  bool remote_closed = false;
  bool write_waiting = false;
  std::atomic<bool> closed{false};
  AtomicDeadline read_deadline;
  AtomicDeadline write_deadline;
  common::sync::Parker writer;

  // Inbound bytes taken from libssh by the pump, so that a reader on another loop finds them without a
  // hop to the session's executor. At most kInboundLimit are held; beyond that libssh keeps them and
  // the channel window stays shut until the reader has drained half.
  std::mutex mu;
  std::vector<uint8_t> in;
  size_t in_off = 0;
  bool in_eof = false;    // the far end has sent its end
  bool in_ended = false;  // the connection is gone
  bool starved = false;   // libssh holds bytes the buffer had no room for
  bool pull_posted = false;
  std::shared_ptr<common::sync::Parker> waiter;  // the parked reader

  // Wakes the parked reader, if any. The wake is given under the lock, so that the reader, not this
  // thread, drops the last hold of its parker: the parker names the reader's executor, which need not
  // outlive the read.
  void WakeReader() {
    std::lock_guard lock(mu);
    if (waiter) waiter->Notify();
  }
};

constexpr size_t kInboundLimit = 1 << 20;

struct Client::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(asio::any_io_executor executor) : ex(executor), rd(executor), wr(executor), pump(executor) {}
  ~Impl() { Free(); }

  asio::any_io_executor ex;
  ssh_session s = nullptr;
  ssh_event ev = nullptr;
  int fd = -1;
  dev_t fd_dev = 0;
  ino_t fd_ino = 0;
  asio::posix::stream_descriptor rd;  // readiness for reading, on `fd`
  asio::posix::stream_descriptor wr;  // readiness for writing, on a duplicate of `fd`
  net::ConnPtr carrier;               // the dialled stream
  std::shared_ptr<asio::local::stream_protocol::socket> bridge;
  common::sync::Parker pump;
  bool read_armed = false;
  bool write_armed = false;
  bool pumping = false;
  bool finished = false;
  std::atomic<bool> alive{true};
  std::set<std::shared_ptr<ChannelState>> channels;
  std::list<common::sync::Parker*> progress;  // opening channels and writers waiting for the socket
  std::list<common::sync::Parker*> ended;     // Wait()

  // Runs `op` on the session's executor and resumes on the caller's.
  template <typename T>
  Task<T> Run(Task<T> op) {
    auto here = co_await asio::this_coro::executor;
    if (here == ex) co_return co_await std::move(op);
    co_return co_await asio::co_spawn(ex, std::move(op), asio::use_awaitable);
  }

  Result<void> Attach(net::ConnPtr conn);
  Result<void> Configure(const ClientConfig& cfg);
  Task<Result<void>> WaitIO();
  Task<Result<void>> Handshake(ClientConfig cfg);
  void StartPump();
  void Drive();
  void Arm();
  void Kick() {
    if (pumping) pump.Notify();
  }
  void NotifyProgress() {
    for (auto* p : progress) p->Notify();
  }
  bool WritePending() const { return s != nullptr && (ssh_get_poll_flags(s) & SSH_WRITE_PENDING) != 0; }
  void Finish();
  void Free();
  void CloseChannel(const std::shared_ptr<ChannelState>& st);
};

namespace {

// Registers a parker in a list for the length of a scope.
class Listed {
 public:
  Listed(std::list<common::sync::Parker*>& list, common::sync::Parker* p) : list_(list) {
    it_ = list_.insert(list_.end(), p);
  }
  ~Listed() { list_.erase(it_); }
  Listed(const Listed&) = delete;
  Listed& operator=(const Listed&) = delete;

 private:
  std::list<common::sync::Parker*>& list_;
  std::list<common::sync::Parker*>::iterator it_;
};

int OnData(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* userdata) {
  auto* st = static_cast<ChannelState*>(userdata);
  if (is_stderr) return static_cast<int>(len);  // direct-tcpip has none
  size_t take = 0;
  {
    std::lock_guard lock(st->mu);
    if (st->in_off == st->in.size()) {
      st->in.clear();
      st->in_off = 0;
    } else if (st->in_off > (st->in.size() >> 1)) {
      st->in.erase(st->in.begin(), st->in.begin() + static_cast<std::ptrdiff_t>(st->in_off));
      st->in_off = 0;
    }
    const size_t held = st->in.size() - st->in_off;
    take = std::min<size_t>(len, held < kInboundLimit ? kInboundLimit - held : 0);
    const auto* bytes = static_cast<const uint8_t*>(data);
    st->in.insert(st->in.end(), bytes, bytes + take);
    st->starved = take < len;
    if (take > 0 && st->waiter) st->waiter->Notify();
  }
  // What is not taken stays with libssh, which then grows the window no further.
  st->libssh_left = len - take;
  return static_cast<int>(take);
}

void OnEof(ssh_session, ssh_channel, void* userdata) {
  auto* st = static_cast<ChannelState*>(userdata);
  {
    std::lock_guard lock(st->mu);
    st->in_eof = true;
  }
  st->WakeReader();
}

void OnClose(ssh_session, ssh_channel, void* userdata) {
  auto* st = static_cast<ChannelState*>(userdata);
  st->remote_closed = true;
  {
    std::lock_guard lock(st->mu);
    st->in_eof = true;
  }
  st->WakeReader();
  st->writer.Notify();
}

// Moves what libssh still holds for the channel into its inbound buffer, as far as there is room.
void Pull(const std::shared_ptr<ChannelState>& st) {
  {
    std::lock_guard lock(st->mu);
    st->pull_posted = false;
  }
  std::vector<uint8_t> tmp;
  while (st->ch != nullptr && st->libssh_left > 0) {
    size_t room = 0;
    {
      std::lock_guard lock(st->mu);
      const size_t held = st->in.size() - st->in_off;
      room = held < kInboundLimit ? kInboundLimit - held : 0;
    }
    if (room == 0) break;
    // libssh's buffer is not empty, so this read takes nothing from the socket.
    tmp.resize(std::min(room, st->libssh_left));
    const int n = ssh_channel_read_nonblocking(st->ch, tmp.data(), static_cast<uint32_t>(tmp.size()), 0);
    if (n <= 0) {
      st->libssh_left = 0;
      break;
    }
    st->libssh_left -= std::min(st->libssh_left, static_cast<size_t>(n));
    std::lock_guard lock(st->mu);
    st->in.insert(st->in.end(), tmp.begin(), tmp.begin() + n);
  }
  {
    std::lock_guard lock(st->mu);
    st->starved = st->ch != nullptr && st->libssh_left > 0;
  }
  st->WakeReader();
}

int OnWritable(ssh_session, ssh_channel, uint32_t, void* userdata) {
  static_cast<ChannelState*>(userdata)->writer.Notify();
  return 0;
}

// Copies between a stream without a descriptor and the engine's end of the socket pair.
Task<void> BridgeUp(net::ConnPtr inner, std::shared_ptr<asio::local::stream_protocol::socket> sock) {
  std::vector<uint8_t> buf(64 << 10);
  for (;;) {
    auto n = co_await inner->Read(buf);
    if (!n) break;
    auto [ec, written] =
        co_await asio::async_write(*sock, asio::buffer(buf.data(), *n), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  boost::system::error_code ignored;
  sock->shutdown(asio::socket_base::shutdown_send, ignored);
}

Task<void> BridgeDown(net::ConnPtr inner, std::shared_ptr<asio::local::stream_protocol::socket> sock) {
  std::vector<uint8_t> buf(64 << 10);
  for (;;) {
    auto [ec, n] = co_await sock->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    auto w = co_await inner->Write(std::span<const uint8_t>(buf.data(), n));
    if (!w) break;
  }
  (void)inner->Close();
  boost::system::error_code ignored;
  sock->close(ignored);
}

Task<void> RunPump(std::shared_ptr<Client::Impl> self) {
  while (!self->finished) {
    self->Drive();
    if (self->finished) break;
    self->Arm();
    co_await self->pump.Wait();
  }
}

}  // namespace

Result<void> Client::Impl::Attach(net::ConnPtr conn) {
  carrier = conn;
  int libssh_fd = -1;
  if (auto* tcp = dynamic_cast<net::TcpConn*>(conn.get()); tcp != nullptr) {
    // libssh gets a descriptor of its own for the socket; the engine's one stays with the stream.
    // Small requests through the tunnel go out at once.
    boost::system::error_code nodelay_ec;
    tcp->Socket().set_option(asio::ip::tcp::no_delay(true), nodelay_ec);
    libssh_fd = ::dup(tcp->Socket().native_handle());
    if (libssh_fd < 0) return Fail(common::FromErrorCode(errno, "dup"));
  } else {
    int sp[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) {
      return Fail(common::FromErrorCode(errno, "socketpair"));
    }
    libssh_fd = sp[0];
    bridge = std::make_shared<asio::local::stream_protocol::socket>(ex);
    boost::system::error_code ec;
    bridge->assign(asio::local::stream_protocol(), sp[1], ec);
    if (ec) {
      ::close(sp[0]);
      ::close(sp[1]);
      return Fail(common::FromSystemError(ec, "socketpair"));
    }
    asio::co_spawn(ex, BridgeUp(conn, bridge), asio::detached);
    asio::co_spawn(ex, BridgeDown(conn, bridge), asio::detached);
  }
  fd = libssh_fd;
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    fd_dev = st.st_dev;
    fd_ino = st.st_ino;
  }
  const int dup_fd = ::dup(fd);
  if (dup_fd < 0) return Fail(common::FromErrorCode(errno, "dup"));
  boost::system::error_code ec;
  rd.assign(fd, ec);
  if (!ec) wr.assign(dup_fd, ec);
  if (ec) {
    ::close(dup_fd);
    return Fail(common::FromSystemError(ec, "assign"));
  }
  rd.non_blocking(true, ec);
  return {};
}

Result<void> Client::Impl::Configure(const ClientConfig& cfg) {
  InitLibrary();
  s = ssh_new();
  if (s == nullptr) return Fail(common::Error("ssh: cannot create a session"));
  const int no = 0;
  const int verbosity = SSH_LOG_NOLOG;
  socket_t sock = fd;
  const unsigned int port = cfg.port;
  if (ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_HOST, cfg.host.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_PORT, &port) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_USER, cfg.user.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_FD, &sock) != SSH_OK) {
    return Fail(SessionError(s, "options"));
  }
  if (!cfg.host_key_algorithms.empty() &&
      ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, cfg.host_key_algorithms.c_str()) != SSH_OK) {
    return Fail(SessionError(s, "host-key-algorithms"));
  }
  ssh_set_blocking(s, 0);
  return {};
}

// One wait for the socket during the handshake: for writing while libssh holds unsent bytes, else for
// reading. Cancelled (by the context's end) it fails.
Task<Result<void>> Client::Impl::WaitIO() {
  if (!alive) co_return Fail(ErrConnectionClosed);
  if (WritePending()) {
    auto [ec] =
        co_await wr.async_wait(asio::posix::descriptor_base::wait_write, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Fail(ErrConnectionClosed);
    co_return Result<void>{};
  }
  if (Readable(fd)) co_return Result<void>{};
  auto [ec] =
      co_await rd.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Fail(ErrConnectionClosed);
  co_return Result<void>{};
}

Task<Result<void>> Client::Impl::Handshake(ClientConfig cfg) {
  for (;;) {
    const int rc = ssh_connect(s);
    if (rc == SSH_OK) break;
    if (rc == SSH_ERROR) co_return Fail(SessionError(s, "handshake"));
    auto w = co_await WaitIO();
    if (!w) co_return Fail(w.error());
  }
  ssh_key server_key = nullptr;
  if (ssh_get_server_publickey(s, &server_key) != SSH_OK) co_return Fail(SessionError(s, "host key"));
  auto key = HostKeyOf(server_key);
  ssh_key_free(server_key);
  if (!key) co_return Fail(key.error());
  if (cfg.check_host_key) {
    auto checked = co_await cfg.check_host_key(std::move(*key));
    if (!checked) co_return Fail(checked.error());
    if (finished) co_return Fail(ErrConnectionClosed);
  }

  std::vector<std::string> attempted;
  int rc = SSH_AUTH_DENIED;
  if (cfg.key) {
    attempted.emplace_back("publickey");
    while ((rc = ssh_userauth_publickey(s, nullptr, cfg.key->get())) == SSH_AUTH_AGAIN) {
      auto w = co_await WaitIO();
      if (!w) co_return Fail(w.error());
    }
    if (rc == SSH_AUTH_ERROR) co_return Fail(SessionError(s, "publickey authentication"));
  }
  if (rc != SSH_AUTH_SUCCESS && cfg.password) {
    attempted.emplace_back("password");
    while ((rc = ssh_userauth_password(s, nullptr, cfg.password->Text().c_str())) == SSH_AUTH_AGAIN) {
      auto w = co_await WaitIO();
      if (!w) co_return Fail(w.error());
    }
    if (rc == SSH_AUTH_ERROR) co_return Fail(SessionError(s, "password authentication"));
  }
  if (!cfg.key && !cfg.password) {
    attempted.emplace_back("none");
    while ((rc = ssh_userauth_none(s, nullptr)) == SSH_AUTH_AGAIN) {
      auto w = co_await WaitIO();
      if (!w) co_return Fail(w.error());
    }
  }
  if (rc != SSH_AUTH_SUCCESS) {
    std::string methods;
    for (const auto& m : attempted) methods += (methods.empty() ? "" : " ") + m;
    co_return Fail(common::Errorf(
        "ssh: unable to authenticate, attempted methods [{}], no supported methods remain", methods));
  }
  co_return Result<void>{};
}

void Client::Impl::StartPump() {
  ev = ssh_event_new();
  if (ev == nullptr || ssh_event_add_session(ev, s) != SSH_OK) {
    alive = false;
    Finish();
    return;
  }
  pumping = true;
  asio::co_spawn(ex, RunPump(shared_from_this()), asio::detached);
}

// Handles what the socket has (and flushes what libssh holds), then wakes whoever it may concern.
void Client::Impl::Drive() {
  if (finished) return;
  bool failed = false;
  // libssh reads at most 4 KiB per round: rounds go on until its poll finds nothing more, up to a
  // bound after which the loop's other work runs and the pump comes back at once.
  for (int round = 0; alive; ++round) {
    const int rc = ssh_event_dopoll(ev, 0);
    if (rc == SSH_ERROR) {
      failed = true;
      break;
    }
    if (rc == SSH_AGAIN) break;
    if (round == 256) {
      pump.Notify();
      break;
    }
  }
  if (failed || !alive || ssh_is_connected(s) == 0 || (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR))) {
    Finish();
    return;
  }
  for (const auto& st : channels) {
    if (st->write_waiting) st->writer.Notify();
  }
  NotifyProgress();
}

void Client::Impl::Arm() {
  auto self = shared_from_this();
  if (!read_armed) {
    read_armed = true;
    rd.async_wait(asio::posix::descriptor_base::wait_read, [self](boost::system::error_code) {
      self->read_armed = false;
      self->pump.Notify();
    });
  }
  if (!write_armed && WritePending()) {
    write_armed = true;
    wr.async_wait(asio::posix::descriptor_base::wait_write, [self](boost::system::error_code) {
      self->write_armed = false;
      self->pump.Notify();
    });
  }
}

void Client::Impl::CloseChannel(const std::shared_ptr<ChannelState>& st) {
  if (st->ch != nullptr) {
    ssh_remove_channel_callbacks(st->ch, &st->cb);
    if (!finished) {
      if (ssh_channel_is_open(st->ch)) ssh_channel_close(st->ch);
      ssh_channel_free(st->ch);
    }
    st->ch = nullptr;
  }
  channels.erase(st);
  Kick();
}

// The end of the connection: every waiter is woken, libssh lets go of the socket and the carrier
// closes. Runs on the session's executor.
void Client::Impl::Finish() {
  if (finished) return;
  finished = true;
  alive = false;
  pumping = false;
  for (const auto& st : channels) {
    st->ch = nullptr;  // freed with the session
    {
      std::lock_guard lock(st->mu);
      st->in_ended = true;
      st->starved = false;
    }
    st->WakeReader();
    st->writer.Notify();
  }
  channels.clear();
  NotifyProgress();
  for (auto* p : ended) p->Notify();
  pump.Notify();
  Free();
}

void Client::Impl::Free() {
  boost::system::error_code ignored;
  rd.cancel(ignored);
  wr.cancel(ignored);
  if (rd.is_open()) (void)rd.release();  // libssh owns `fd` and closes it
  wr.close(ignored);
  if (ev != nullptr) {
    if (s != nullptr) ssh_event_remove_session(ev, s);
    ssh_event_free(ev);
    ev = nullptr;
  }
  if (s != nullptr) {
    if (ssh_is_connected(s)) ssh_disconnect(s);
    ssh_free(s);
    s = nullptr;
  }
  // libssh closes the descriptor it was given on some paths (a socket error) and not on others; it
  // is closed here unless that number now names another file.
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_dev == fd_dev && st.st_ino == fd_ino) ::close(fd);
  fd = -1;
  if (carrier) (void)carrier->Close();
  if (bridge) bridge->close(ignored);
}

namespace {

// A direct-tcpip channel as an engine stream.
class ChannelConn final : public net::Conn {
 public:
  ChannelConn(std::shared_ptr<Client::Impl> impl, std::shared_ptr<ChannelState> st)
      : impl_(std::move(impl)), st_(std::move(st)) {
    if (impl_->carrier) {
      local_ = impl_->carrier->LocalAddr();
      remote_ = impl_->carrier->RemoteAddr();
    }
  }
  ~ChannelConn() override { (void)Close(); }

  Task<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) co_return size_t{0};
    // The frame holds the state, so the stream may be dropped while this read waits.
    auto st = st_;
    auto impl = impl_;
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<common::sync::Parker> parker;
      {
        std::unique_lock lock(st->mu);
        const size_t held = st->in.size() - st->in_off;
        if (held > 0) {
          const size_t n = std::min(held, buf.size());
          std::memcpy(buf.data(), st->in.data() + st->in_off, n);
          st->in_off += n;
          const bool pull = st->starved && !st->pull_posted && held - n < kInboundLimit / 2;
          if (pull) st->pull_posted = true;
          lock.unlock();
          if (pull) asio::post(impl->ex, [st] { Pull(st); });
          co_return n;
        }
        if (st->closed) co_return Fail(common::errors::ErrClosed);
        if (st->read_deadline.Passed()) co_return Fail(common::errors::ErrTimeout);
        if (!st->starved) {
          if (st->in_eof) co_return Fail(common::errors::ErrEOF);
          if (st->in_ended) co_return Fail(ErrConnectionClosed);
        } else if (!st->pull_posted) {
          st->pull_posted = true;
          asio::post(impl->ex, [st] { Pull(st); });
        }
        parker = std::make_shared<common::sync::Parker>(ex);
        st->waiter = parker;
      }
      const bool woken = co_await parker->Wait(st->read_deadline.Get());
      {
        std::lock_guard lock(st->mu);
        if (st->waiter == parker) st->waiter.reset();
      }
      if (!woken) co_return Fail(common::errors::ErrCanceled);
    }
  }

  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    if (buf.empty()) co_return size_t{0};
    auto op = WriteOn(impl_, st_, buf);
    co_return co_await impl_->Run(std::move(op));
  }

  Task<Result<void>> CloseWrite() override {
    auto op = CloseWriteOn(impl_, st_);
    co_return co_await impl_->Run(std::move(op));
  }

  Result<void> Close() override {
    if (st_->closed.exchange(true)) return {};
    st_->WakeReader();
    st_->writer.Notify();
    asio::post(impl_->ex, [impl = impl_, st = st_] { impl->CloseChannel(st); });
    return {};
  }

  net::Addr LocalAddr() const override { return local_; }
  net::Addr RemoteAddr() const override { return remote_; }
  Result<void> SetDeadline(net::Deadline t) override {
    (void)SetReadDeadline(t);
    return SetWriteDeadline(t);
  }
  Result<void> SetReadDeadline(net::Deadline t) override {
    st_->read_deadline.Set(t);
    st_->WakeReader();
    return {};
  }
  Result<void> SetWriteDeadline(net::Deadline t) override {
    st_->write_deadline.Set(t);
    st_->writer.Notify();
    return {};
  }

 private:
  static Task<Result<size_t>> WriteOn(std::shared_ptr<Client::Impl> impl, std::shared_ptr<ChannelState> st,
                                      std::span<const uint8_t> buf) {
    size_t done = 0;
    while (done < buf.size()) {
      if (st->closed) co_return Fail(common::errors::ErrClosed);
      if (st->write_deadline.Passed()) co_return Fail(common::errors::ErrTimeout);
      if (st->ch == nullptr) co_return Fail(ErrConnectionClosed);
      if (st->remote_closed) co_return Fail(common::errors::ErrClosedPipe);
      const uint32_t window = ssh_channel_window_size(st->ch);
      if (window > 0) {
        const uint32_t chunk = static_cast<uint32_t>(std::min<size_t>({buf.size() - done, window, 1u << 20}));
        const int n = ssh_channel_write(st->ch, buf.data() + done, chunk);
        impl->Kick();
        if (n < 0) co_return Fail(SessionError(impl->s, "channel write"));
        done += static_cast<size_t>(n);
        if (n > 0 && !impl->WritePending()) continue;
      }
      // Wait for the window to open or the socket to take what libssh holds.
      st->write_waiting = true;
      Listed listed(impl->progress, &st->writer);
      const bool woken = co_await st->writer.Wait(st->write_deadline.Get());
      st->write_waiting = false;
      if (!woken) co_return Fail(common::errors::ErrCanceled);
    }
    // What libssh still holds goes out before the write counts as done, so that one slow socket
    // bounds the memory a writer can fill.
    while (impl->WritePending() && !st->closed && st->ch != nullptr) {
      if (st->write_deadline.Passed()) co_return Fail(common::errors::ErrTimeout);
      Listed listed(impl->progress, &st->writer);
      impl->Kick();
      if (!co_await st->writer.Wait(st->write_deadline.Get())) co_return Fail(common::errors::ErrCanceled);
    }
    if (st->closed) co_return Fail(common::errors::ErrClosed);
    co_return done;
  }

  static Task<Result<void>> CloseWriteOn(std::shared_ptr<Client::Impl> impl,
                                         std::shared_ptr<ChannelState> st) {
    if (st->closed) co_return Fail(common::errors::ErrClosed);
    if (st->ch == nullptr) co_return Fail(ErrConnectionClosed);
    if (ssh_channel_send_eof(st->ch) != SSH_OK) co_return Fail(SessionError(impl->s, "channel eof"));
    impl->Kick();
    co_return Result<void>{};
  }

  std::shared_ptr<Client::Impl> impl_;
  std::shared_ptr<ChannelState> st_;
  net::Addr local_;
  net::Addr remote_;
};

Task<Result<net::ConnPtr>> OpenOn(std::shared_ptr<Client::Impl> impl, Context ctx, std::string host,
                                  uint16_t port) {
  if (impl->finished) co_return Fail(ErrConnectionClosed);
  auto st = std::make_shared<ChannelState>(impl->ex);
  st->ch = ssh_channel_new(impl->s);
  if (st->ch == nullptr) co_return Fail(SessionError(impl->s, "new channel"));
  st->cb.userdata = st.get();
  st->cb.channel_data_function = OnData;
  st->cb.channel_eof_function = OnEof;
  st->cb.channel_close_function = OnClose;
  st->cb.channel_write_wontblock_function = OnWritable;
  ssh_callbacks_init(&st->cb);
  ssh_set_channel_callbacks(st->ch, &st->cb);
  impl->channels.insert(st);

  common::sync::Parker parker(impl->ex);
  Listed listed(impl->progress, &parker);
  common::CancelRegistration reg = ctx.OnCancel([&parker](const common::Error&) { parker.Notify(); });
  for (;;) {
    const int rc = ssh_channel_open_forward(st->ch, host.c_str(), port, "127.0.0.1", 0);
    impl->Kick();
    if (rc == SSH_OK) break;
    std::optional<common::Error> err;
    if (impl->finished || st->ch == nullptr) {
      err = ErrConnectionClosed;
    } else if (rc == SSH_ERROR) {
      err = SessionError(impl->s, "open channel");
    } else if (auto e = ctx.Err()) {
      err = *e;
    }
    if (!err) {
      const auto deadline = ctx.Deadline().value_or(Clock::time_point{});
      if (co_await parker.Wait(deadline)) continue;
      err = common::errors::ErrCanceled;
    }
    impl->CloseChannel(st);
    co_return Fail(*err);
  }
  co_return net::ConnPtr(std::make_shared<ChannelConn>(impl, st));
}

Task<void> WaitOn(std::shared_ptr<Client::Impl> impl) {
  common::sync::Parker parker(impl->ex);
  Listed listed(impl->ended, &parker);
  while (!impl->finished) {
    if (!co_await parker.Wait()) break;
  }
}

Task<Result<void>> ConnectOn(std::shared_ptr<Client::Impl> impl, Context ctx, ClientConfig config) {
  auto hs = impl->Handshake(std::move(config));
  co_return co_await common::WithContext(ctx, std::move(hs));
}

}  // namespace

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() { (void)Close(); }

Task<Result<std::shared_ptr<Client>>> Client::Connect(Context ctx, net::ConnPtr conn, ClientConfig config) {
  auto ex = co_await asio::this_coro::executor;
  auto impl = std::make_shared<Impl>(ex);
  auto attached = impl->Attach(conn);
  if (attached) attached = impl->Configure(config);
  if (!attached) {
    impl->alive = false;
    impl->Finish();
    co_return Fail(attached.error());
  }
  auto r = co_await ConnectOn(impl, ctx, std::move(config));
  if (!r) {
    impl->alive = false;
    impl->Finish();
    co_return Fail(r.error());
  }
  impl->StartPump();
  co_return std::make_shared<Client>(impl);
}

Task<Result<net::ConnPtr>> Client::OpenChannel(Context ctx, std::string host, uint16_t port) {
  return impl_->Run(OpenOn(impl_, std::move(ctx), std::move(host), port));
}

Task<void> Client::Wait() { return impl_->Run(WaitOn(impl_)); }

Result<void> Client::Close() {
  if (!impl_->alive.exchange(false)) return {};
  asio::post(impl_->ex, [impl = impl_] {
    impl->pump.Notify();
    impl->Finish();
  });
  return {};
}

bool Client::Alive() const { return impl_->alive; }

}  // namespace transport::ssh
