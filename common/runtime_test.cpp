#include "common/runtime.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/net/relay.h"
#include "test/kit/run.h"
#include "test/kit/tcp_pair.h"

namespace common {
namespace {

using namespace std::chrono_literals;

// In a fresh process: splices a -> l | Copy | r -> b, resets b mid-stream and keeps a sending.
// Exits 0 when the copy ended with an error, 1 when it reported success, 2 when it never ended.
[[noreturn]] void SpliceIntoResetPeer() {
  auto& io = CurrentLoop();
  auto [a, l_sock] = testkit::SocketPair(io);
  auto [r_sock, b] = testkit::SocketPair(io);
  const int r_fd = r_sock.native_handle();
  auto l = net::TcpConn::New(net::TcpSocket(std::move(l_sock)));
  auto r = net::TcpConn::New(net::TcpSocket(std::move(r_sock)));
  net::CopyPath path = net::CopyPath::kNone;
  auto copy = asio::co_spawn(CurrentLoop(), net::Copy(*r, *l, &path), asio::use_future);

  std::vector<uint8_t> chunk(64 * 1024, 'x');
  asio::write(a, asio::buffer(chunk));
  asio::read(b, asio::buffer(chunk));  // bytes have gone through the splice
  const linger reset{1, 0};
  ::setsockopt(b.native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  b.close();
  // Take the error the reset left on r, as the relay's other direction reading r would: the next
  // write to r then fails with EPIPE, which is what raises SIGPIPE.
  for (int err = 0, i = 0; err == 0 && i < 100000; i++) {
    socklen_t len = sizeof err;
    ::getsockopt(r_fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err == 0) std::this_thread::sleep_for(1ms);
  }
  ::fcntl(a.native_handle(), F_SETFL, O_NONBLOCK);
  for (int i = 0; i < 60000 && copy.wait_for(1ms) != std::future_status::ready; i++) {
    (void)!::send(a.native_handle(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
  }
  if (copy.wait_for(0s) != std::future_status::ready) std::_Exit(2);
  auto result = copy.get();
  std::fprintf(stderr, "path %d: %s\n", static_cast<int>(path),
               result ? "ok" : std::string(result.error().Text()).c_str());
  std::_Exit(result || path != net::CopyPath::kSplice ? 1 : 0);
}

TEST(RuntimeDeathTest, SpliceToResetPeerFailsAndTheProcessLives) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(SpliceIntoResetPeer(), ::testing::ExitedWithCode(0), "path 1: ");
}

// Spawns its successor as it ends, for as long as the runtime runs.
asio::awaitable<void> Respawn(std::atomic<int>* spawned) {
  spawned->fetch_add(1);
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  Spawn(Respawn(spawned));
}

// In a fresh process: stops the runtime while its tasks keep spawning. Exits 0 once stopped; the alarm
// ends a stop that hangs.
[[noreturn]] void StopWhileTasksSpawn() {
  ::alarm(20);
  static std::atomic<int> spawned{0};
  for (int i = 0; i < 16; ++i) Spawn(Respawn(&spawned));
  while (spawned.load() < 10000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Shutdown();
  std::_Exit(0);
}

TEST(RuntimeDeathTest, StopsWhileTasksKeepSpawning) {
  EXPECT_EXIT(StopWhileTasksSpawn(), ::testing::ExitedWithCode(0), "");
}

// The pool is sized by the processors this process may use, which a CPU set narrows.
TEST(RuntimeTest, ProcessorsFollowTheAffinityMask) {
  unsigned narrowed = 0;
  std::thread([&narrowed] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<int>(::sched_getcpu()), &one);
    if (::sched_setaffinity(0, sizeof one, &one) == 0) narrowed = Processors();
  }).join();
  EXPECT_EQ(narrowed, 1u);
  EXPECT_GE(Processors(), 1u);
}

}  // namespace
}  // namespace common
