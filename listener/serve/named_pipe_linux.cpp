// Named pipes on Linux: Unix domain stream sockets at a path, with the access list mapped onto the
// socket file's permission bits.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/net/guarded_acceptor.h"
#include "common/quote.h"
#include "common/system_error.h"
#include "listener/serve/named_pipe.h"

namespace listener::serve {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using common::Error;
using common::Result;
using common::net::Deadline;
using common::net::Task;
using UnixSocket = asio::local::stream_protocol::socket;

constexpr char kSddlEnv[] = "LISTEN_NAMEDPIPE_SDDL";
// The starting mode of every mapping. Entries can only add bits to it, so the owner never loses
// access.
constexpr uint32_t kOwnerOnly = 0600;
// Applied to each accepted socket in PipeListener::Accept, in both directions.
constexpr int kPipeBuffer = 262144;

// The message quotes the whole descriptor and not just the failing entry, so the user can
// recognise the setting.
Error SddlError(std::string_view sddl, std::string_view reason) {
  return common::Errorf("invalid security descriptor {}: {}", common::Quote(sddl), reason);
}

// Splits `s` into two-letter codes; false when its length is odd.
bool Codes(std::string_view s, std::vector<std::string_view>& out) {
  // For "OICI" the result is "OI" and "CI"; an empty string gives no codes and succeeds, so
  // callers that need at least one code check for that themselves.
  if (s.size() % 2 != 0) return false;
  for (size_t i = 0; i < s.size(); i += 2) out.push_back(s.substr(i, 2));
  return true;
}

// One entry "(A;flags;rights;;;trustee)": the permission bits it adds.
Result<uint32_t> EntryMode(std::string_view sddl, std::string_view entry) {
  // Splitting keeps empty fields, so "A;;GA;;;WD" gives "A", "", "GA", "", "", "WD". The positions
  // are then fixed: type, flags, rights, two object fields, trustee.
  std::vector<std::string_view> f;
  for (size_t start = 0;;) {
    size_t end = entry.find(';', start);
    f.push_back(entry.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (f.size() != 6) return common::Fail(SddlError(sddl, "an entry does not have six fields"));
  if (f[0] != "A") return common::Fail(SddlError(sddl, "only allow entries can be mapped"));
  if (!f[3].empty() || !f[4].empty()) return common::Fail(SddlError(sddl, "object entries cannot be mapped"));
  std::vector<std::string_view> flags, rights;
  if (!Codes(f[1], flags)) return common::Fail(SddlError(sddl, "bad entry flags"));
  // An inherit-only entry adds nothing, but its rights and trustee are still checked, so a bad
  // entry is an error even when it would not apply.
  bool applies = true;
  for (auto fl : flags) {
    if (fl == "IO") {
      applies = false;
    } else if (fl != "OI" && fl != "CI" && fl != "NP" && fl != "ID") {
      return common::Fail(SddlError(sddl, "bad entry flags"));
    }
  }
  // An entry without rights is refused and not read as granting nothing.
  if (!Codes(f[2], rights) || rights.empty()) return common::Fail(SddlError(sddl, "rights cannot be mapped"));
  uint32_t bits = 0;  // of one permission class: 4 read, 2 write
  for (auto r : rights) {
    if (r == "GR" || r == "FR") {
      bits |= 04;
    } else if (r == "GW" || r == "FW") {
      bits |= 02;
    } else if (r == "GA" || r == "FA") {
      bits |= 06;
    } else {
      return common::Fail(SddlError(sddl, "rights cannot be mapped"));
    }
  }
  const auto& who = f[5];
  // The owner already has read and write from 0600, and root passes permission bits, so these
  // trustees are accepted without adding anything.
  if (who == "OW" || who == "CO" || who == "SY" || who == "BA") return uint32_t{0};
  // Group and others get the same bits: read only is 4, giving (4 << 3) | 4 = 044, and with the
  // owner's bits the file ends up as 0644.
  if (who == "BU" || who == "AU" || who == "WD") return applies ? (bits << 3) | bits : 0;
  return common::Fail(SddlError(sddl, "trustee cannot be mapped"));
}

Error PipeError(std::string_view path, std::string_view what) {
  return common::Errorf("named pipe {}: {}", common::Quote(path), what);
}

// Takes the error number as an argument because errno may be overwritten by a cleanup call, such
// as close, before the message is built.
Error PipeSysError(std::string_view path, std::string_view op, int err) {
  return common::FromErrorCode(err, fmt::format("{} unix {}", op, path));
}

Result<sockaddr_un> SockAddr(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.empty()) return common::Fail(PipeError(path, "empty path"));
  // The system calls stop at the first NUL, so such a path would name a different file from the
  // one reported in errors and addresses.
  if (path.find('\0') != std::string::npos) return common::Fail(PipeError(path, "path holds a NUL byte"));
  // The comparison keeps one byte for the terminating NUL: with the 108 bytes of Linux, the
  // longest path accepted has 107. The zeroed structure supplies that byte.
  if (path.size() >= sizeof a.sun_path) return common::Fail(PipeError(path, "path too long"));
  std::memcpy(a.sun_path, path.data(), path.size());
  return a;
}

// Makes room at `path`: nothing there, or a socket nobody listens on (removed). Anything else is left
// as it is and refused; lstat never follows a symlink, and unlink removes the link, not its target.
Result<void> ClearStale(const std::string& path, const sockaddr_un& addr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return common::Fail(PipeSysError(path, "stat", errno));
  }
  if (!S_ISSOCK(st.st_mode)) return common::Fail(PipeError(path, "exists and is not a socket"));
  // Non-blocking, since connecting to a listener whose backlog is full would otherwise wait until
  // it accepts somebody.
  int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) return common::Fail(PipeSysError(path, "socket", errno));
  int rc = ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // Saved before close, which may change errno.
  int err = rc == 0 ? 0 : errno;
  ::close(probe);
  // The file went away between lstat and connect, so the path is free after all.
  if (err == ENOENT) return {};
  // A listener with a full backlog answers EAGAIN: still alive.
  if (err == 0 || err == EAGAIN || err == EINPROGRESS)
    return common::Fail(PipeError(path, "in use by another listener"));
  // Only a refused connection shows that nobody listens behind the file. Other errors, such as
  // missing permission, say nothing about that, so the file stays.
  if (err != ECONNREFUSED) return common::Fail(PipeSysError(path, "connect", err));
  // A file that somebody else has removed in the meantime is the wanted result, not an error.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return common::Fail(PipeSysError(path, "remove", errno));
  return {};
}

// A connected Unix socket as an engine stream. As with the TCP stream, every socket access is under
// one small lock, so that Close and the deadline setters are safe from any thread while an operation
// is pending; the operations keep the state alive through their own reference.
class UnixConn final : public common::net::Conn {
 public:
  UnixConn(UnixSocket&& s, std::string local, std::string remote)
      : impl_(std::make_shared<Impl>(std::move(s), std::move(local), std::move(remote))) {}
  // Operations still pending hold their own reference to the state, so destroying the connection
  // has to close it explicitly for them to end.
  ~UnixConn() override { (void)Close(); }

  Task<Result<size_t>> Read(std::span<uint8_t> buf) override {
    // Answered without touching the socket: a receive of zero bytes returns 0, which Transfer
    // would report as end of stream.
    if (buf.empty()) return Done();
    return Impl::Transfer(impl_, true, buf.data(), buf.size());
  }
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    // Transfer serves both directions through one pointer type; when writing it only passes the
    // data to send, so the caller's bytes are not modified. The buffer must stay valid until the
    // task completes.
    return Impl::Transfer(impl_, false, const_cast<uint8_t*>(buf.data()), buf.size());
  }
  Result<void> Close() override {
    std::lock_guard l(impl_->mu);
    // Closing twice is harmless and succeeds, which the destructor relies on after an explicit
    // Close.
    if (impl_->closed) return {};
    // Set under the lock before the waits are aborted, so a loop that wakes up finds it true and
    // never touches the closed descriptor.
    impl_->closed = true;
    impl_->read_timer.cancel();
    impl_->write_timer.cancel();
    error_code ec;
    // Aborts the pending readiness waits; their loops then see `closed`.
    impl_->sock.close(ec);
    return {};
  }
  Task<Result<void>> CloseWrite() override {
    // The lock may be held in this coroutine because nothing between here and the return suspends.
    // Only the sending side is shut down: the peer reads to the end of the stream, while reads on
    // this side go on.
    std::lock_guard l(impl_->mu);
    if (impl_->closed) co_return common::Fail(common::errors::ErrClosed);
    error_code ec;
    impl_->sock.shutdown(asio::socket_base::shutdown_send, ec);
    if (ec) co_return common::Fail(common::FromSystemError(ec, "shutdown"));
    co_return Result<void>{};
  }
  // The two names are const after construction, so they are read without the lock.
  common::net::Addr LocalAddr() const override { return common::net::Addr::Unix(impl_->local); }
  common::net::Addr RemoteAddr() const override { return common::net::Addr::Unix(impl_->remote); }
  Result<void> SetDeadline(Deadline t) override {
    std::lock_guard l(impl_->mu);
    impl_->ArmLocked(impl_->read_timer, impl_->read_deadline, t);
    impl_->ArmLocked(impl_->write_timer, impl_->write_deadline, t);
    return {};
  }
  Result<void> SetReadDeadline(Deadline t) override {
    std::lock_guard l(impl_->mu);
    impl_->ArmLocked(impl_->read_timer, impl_->read_deadline, t);
    return {};
  }
  Result<void> SetWriteDeadline(Deadline t) override {
    std::lock_guard l(impl_->mu);
    impl_->ArmLocked(impl_->write_timer, impl_->write_deadline, t);
    return {};
  }

 private:
  static Task<Result<size_t>> Done() { co_return size_t{0}; }

  // Kept apart from UnixConn and shared, so that an operation still in progress can finish on
  // valid state after the connection object is gone.
  struct Impl : std::enable_shared_from_this<Impl> {
    Impl(UnixSocket&& s, std::string l, std::string r)
        : sock(std::move(s)),
          read_timer(sock.get_executor()),
          write_timer(sock.get_executor()),
          local(std::move(l)),
          remote(std::move(r)) {
      error_code ec;
      // recv and send are called with the mutex held, so they must return EAGAIN at once; a
      // blocking call would keep Close and the deadline setters waiting.
      sock.non_blocking(true, ec);
    }

    std::mutex mu;  // guards sock, the timers and the fields below
    UnixSocket sock;
    asio::steady_timer read_timer;
    asio::steady_timer write_timer;
    Deadline read_deadline{};
    Deadline write_deadline{};
    bool closed = false;
    const std::string local;
    const std::string remote;

    Error OpError(bool reading, const Error& cause) const {
      return Error::Wrap(fmt::format("{} unix {}: {}", reading ? "read" : "write", local, cause.Text()),
                         cause);
    }

    // Re-arms one direction's timer; when it fires the pending waits wake and see the passed deadline.
    void ArmLocked(asio::steady_timer& timer, Deadline& slot, Deadline t) {
      slot = t;
      if (closed) return;
      // The old wait completes with an error, which its handler ignores. One that had already
      // expired may still run, and then only causes an extra wake-up.
      timer.cancel();
      // The default value means no deadline, so the timer stays idle.
      if (t == Deadline{}) return;
      error_code ec;
      if (t <= std::chrono::steady_clock::now()) {
        // A deadline already in the past needs no timer: waking the pending waits is enough, as
        // Transfer checks the deadline again and returns the timeout.
        sock.cancel(ec);
        return;
      }
      timer.expires_at(t);
      // Holds only a weak reference, so a deadline far in the future does not keep the state of a
      // dropped connection alive.
      timer.async_wait([weak = weak_from_this()](const error_code& e) {
        if (e) return;
        if (auto self = weak.lock()) {
          std::lock_guard l(self->mu);
          error_code ignored;
          // Cancelling wakes the waits of both directions. The one whose deadline has not passed
          // goes round the loop in Transfer and waits again, so a read timeout does not break a
          // write.
          if (!self->closed) self->sock.cancel(ignored);
        }
      });
    }

    // One readiness wait, started under the lock so that it never races with Close; the deadline is
    // checked again here, as a timer that fired just before found nothing to cancel.
    Task<void> WaitReady(bool reading) {
      auto start = [this, reading](auto handler) {
        std::lock_guard l(mu);
        const Deadline& d = reading ? read_deadline : write_deadline;
        if (closed || (d != Deadline{} && d <= std::chrono::steady_clock::now())) {
          auto ex = asio::get_associated_executor(handler, sock.get_executor());
          // Posted and not called directly, as a completion handler must not run inside its own
          // initiating function, and here it would also run with the mutex held.
          asio::post(ex, [h = std::move(handler)]() mutable {
            std::move(h)(error_code(asio::error::operation_aborted));
          });
          return;
        }
        sock.async_wait(reading ? asio::socket_base::wait_read : asio::socket_base::wait_write,
                        std::move(handler));
      };
      // The error arrives as a value and is dropped. Why the wait ended does not matter, since
      // Transfer looks at closed, the deadline and the socket again.
      auto token = asio::as_tuple(asio::use_awaitable);
      co_await asio::async_initiate<decltype(token), void(error_code)>(std::move(start), token);
    }

    // A read returns what one receive gives; a write sends all of `len`.
    static Task<Result<size_t>> Transfer(std::shared_ptr<Impl> self, bool reading, uint8_t* data,
                                         size_t len) {
      size_t done = 0;
      for (;;) {
        int err = 0;
        {
          // The lock covers the state checks and one system call, and the block ends before the
          // co_await below, so no suspension happens while it is held.
          std::lock_guard l(self->mu);
          if (self->closed) co_return common::Fail(self->OpError(reading, common::errors::ErrClosed));
          const Deadline& d = reading ? self->read_deadline : self->write_deadline;
          // Checked before the call, so an expired deadline fails the operation even when data or
          // buffer space is available.
          if (d != Deadline{} && d <= std::chrono::steady_clock::now())
            co_return common::Fail(self->OpError(reading, common::errors::ErrTimeout));
          const int fd = self->sock.native_handle();
          // MSG_NOSIGNAL turns writing to a vanished peer into an EPIPE error instead of a SIGPIPE
          // that would by default end the process.
          ssize_t n = reading ? ::recv(fd, data, len, 0) : ::send(fd, data + done, len - done, MSG_NOSIGNAL);
          if (n >= 0) {
            if (reading) {
              if (n == 0) co_return common::Fail(common::errors::ErrEOF);
              co_return static_cast<size_t>(n);
            }
            done += static_cast<size_t>(n);
            // If send takes 6 of 10 bytes, done is 6 and the next round offers the remaining 4. An
            // empty write sends nothing and returns 0 here at once.
            if (done == len) co_return done;
            continue;
          }
          // Copied while the lock is still held, before unlocking or anything else can change
          // errno.
          err = errno;
        }
        if (err == EINTR) continue;
        if (err != EAGAIN && err != EWOULDBLOCK) {
          co_return common::Fail(self->OpError(reading, common::FromErrorCode(err)));
        }
        co_await self->WaitReady(reading);
      }
    }
  };

  std::shared_ptr<Impl> impl_;
};

class PipeListener final : public common::net::Listener {
 public:
  PipeListener(asio::local::stream_protocol::acceptor acceptor, std::string path, dev_t dev, ino_t ino)
      : acceptor_(std::move(acceptor)), path_(std::move(path)), dev_(dev), ino_(ino) {}
  ~PipeListener() override {
    // After Close the file has already been dealt with; otherwise the destructor removes it, so a
    // dropped listener leaves no dead socket behind.
    if (!closed_) RemoveFile();
  }

  Task<Result<common::net::ConnPtr>> Accept() override {
    if (closed_) co_return common::Fail(common::errors::ErrClosed);
    auto [ec, socket] = co_await acceptor_.Accept();
    // Close may have come while the accept was waiting. Checking again reports ErrClosed instead
    // of the raw abort error, and drops a connection accepted at that very moment.
    if (closed_) co_return common::Fail(common::errors::ErrClosed);
    if (ec) co_return common::Fail(common::FromSystemError(ec, "accept"));
    // The buffer sizes only affect throughput, so a connection is used even if they cannot be set.
    error_code ignored;
    socket.set_option(asio::socket_base::send_buffer_size(kPipeBuffer), ignored);
    socket.set_option(asio::socket_base::receive_buffer_size(kPipeBuffer), ignored);
    co_return common::net::ConnPtr(std::make_shared<UnixConn>(std::move(socket), path_, std::string()));
  }

  Result<void> Close() override {
    // The exchange lets exactly one caller do the cleanup. A second Close reports ErrClosed,
    // unlike UnixConn::Close, which succeeds again.
    if (closed_.exchange(true)) return common::Fail(common::errors::ErrClosed);
    RemoveFile();
    acceptor_.Close();
    return {};
  }

  common::net::Addr ListenAddr() const override { return common::net::Addr::Unix(path_); }

 private:
  // Only the file this listener made: another one may have taken the path since.
  void RemoveFile() {
    struct stat st {};
    // Device and inode number identify the file recorded by ListenNamedPipe, so a socket that a
    // later listener has bound at the same path is not removed.
    if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev_ && st.st_ino == ino_)
      ::unlink(path_.c_str());
  }

  common::net::GuardedAcceptor<asio::local::stream_protocol> acceptor_;
  const std::string path_;
  const dev_t dev_;
  const ino_t ino_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Result<uint32_t> NamedPipeMode(std::string_view sddl) {
  if (sddl.empty()) return kOwnerOnly;
  std::string_view rest = sddl;
  if (!rest.starts_with("D:"))
    return common::Fail(SddlError(sddl, "only an access list \"D:\" can be mapped"));
  rest.remove_prefix(2);
  // Consumes the list flags up to the first entry, so "PAI" is read as "P" and then "AI". Text
  // that matches no flag, such as NO_ACCESS_CONTROL, is refused instead of skipped.
  while (!rest.empty() && rest.front() != '(') {
    if (rest.starts_with("AI") || rest.starts_with("AR")) {
      rest.remove_prefix(2);
    } else if (rest.starts_with("P")) {
      rest.remove_prefix(1);
    } else {
      return common::Fail(SddlError(sddl, "access list flags cannot be mapped"));
    }
  }
  // A list without entries, plain "D:", ends here with the owner-only mode.
  uint32_t mode = kOwnerOnly;
  while (!rest.empty()) {
    if (rest.front() != '(') return common::Fail(SddlError(sddl, "expected an entry in parentheses"));
    size_t close = rest.find(')');
    if (close == std::string_view::npos) return common::Fail(SddlError(sddl, "unterminated entry"));
    auto bits = EntryMode(sddl, rest.substr(1, close - 1));
    if (!bits) return common::Fail(bits.error());
    // Bits accumulate, so the order of entries does not matter: 066 from a BU entry and 0 from an
    // SY entry on top of 0600 make 0666.
    mode |= *bits;
    // Whatever follows the parenthesis must start another entry, so a trailing "x" is an error in
    // the next round.
    rest.remove_prefix(close + 1);
  }
  return mode;
}

Task<Result<common::net::ListenerPtr>> ListenNamedPipe(std::string path) {
  const char* env = std::getenv(kSddlEnv);
  // A descriptor that cannot be mapped fails before anything is made at the path.
  auto mode = NamedPipeMode(env ? env : "");
  if (!mode) co_return common::Fail(mode.error());
  auto addr = SockAddr(path);
  if (!addr) co_return common::Fail(addr.error());
  // Runs last of the checks, as it is the only one that may delete something; a bad descriptor or
  // path leaves an old socket file where it is.
  if (auto r = ClearStale(path, *addr); !r) co_return common::Fail(r.error());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) co_return common::Fail(PipeSysError(path, "listen", errno));
  // Creates the socket file. Should another process take the path after ClearStale, bind fails and
  // that file is not touched.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    int err = errno;
    ::close(fd);
    co_return common::Fail(PipeSysError(path, "listen", err));
  }
  // Nobody can connect before listen(), so the mode is in place before the first client. The path is
  // not followed should it have been swapped for a symlink meanwhile.
  struct stat st {};
  int err = 0;
  // The steps form one chain, so listen is reached only after the mode is set. Setting it
  // explicitly also makes the result independent of the process umask.
  if (::lstat(path.c_str(), &st) != 0) {
    err = errno;
  } else if (!S_ISSOCK(st.st_mode)) {
    err = EEXIST;
  } else if (::fchmodat(AT_FDCWD, path.c_str(), *mode, AT_SYMLINK_NOFOLLOW) != 0 ||
             ::listen(fd, SOMAXCONN) != 0) {
    err = errno;
  }
  if (err != 0) {
    ::close(fd);
    // st was zeroed, so if lstat failed this test is false and nothing is unlinked; likewise
    // something other than a socket at the path stays.
    if (S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
    co_return common::Fail(PipeSysError(path, "listen", err));
  }

  auto ex = co_await asio::this_coro::executor;
  asio::local::stream_protocol::acceptor acceptor(ex);
  error_code ec;
  // On success the acceptor owns the descriptor; on failure it is still ours, so it is closed by
  // hand together with removing the file.
  acceptor.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    ::unlink(path.c_str());
    co_return common::Fail(common::FromSystemError(ec, "listen unix " + path));
  }
  // The device and inode seen before listening go along, so that the listener can later recognise
  // its own file.
  co_return common::net::ListenerPtr(
      std::make_shared<PipeListener>(std::move(acceptor), std::move(path), st.st_dev, st.st_ino));
}

Task<Result<common::net::ConnPtr>> DialNamedPipe(std::string path) {
  // Used only to validate the path: it gives the same errors as listening, and it runs before the
  // asio endpoint is built, whose constructor throws on a path that is too long.
  auto addr = SockAddr(path);
  if (!addr) co_return common::Fail(addr.error());
  auto ex = co_await asio::this_coro::executor;
  UnixSocket sock(ex);
  const asio::local::stream_protocol::endpoint ep(path);
  auto [ec] = co_await sock.async_connect(ep, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return common::Fail(common::FromSystemError(ec, "dial unix " + path));
  // The mirror image of the accepted end: the client's socket is unbound, so its local name is
  // empty and the path is the remote address.
  co_return common::net::ConnPtr(std::make_shared<UnixConn>(std::move(sock), std::string(), path));
}

}  // namespace listener::serve
