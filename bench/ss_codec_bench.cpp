// A small tunnel on the Shadowsocks method codecs, for bench/ss_codec_bench.sh to set beside
// shadowsocks-libev's ss-tunnel: each connection accepted on 127.0.0.1:PORT is carried through the
// Shadowsocks server at 127.0.0.1:SERVER to the fixed destination 127.0.0.1:TO, on one thread, as
// ss-tunnel does.
//
//   ss_codec_bench --port PORT --server SERVER --to TO --method METHOD --password PASSWORD
//
// Prints "listening on 127.0.0.1:<port>" and runs until SIGINT or SIGTERM.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/net/relay.h"
#include "common/net/tcp_conn.h"
#include "transport/shadowsocks/method/method.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Forwards raw TCP through one Shadowsocks hop on a single io_context. main builds one method
// object from the cipher name and password, and each connection's coroutine shares it. Accept
// spawns one detached Serve per client, which connects to the server, wraps that socket in the
// method's codec and relays until the relay returns. The signal handler stops the loop, which lets
// main return.
struct Options {
  uint16_t port = 0, server = 0, to = 0;
  std::string method, password;
};

// The options and the method are taken by value because the coroutine is detached and outlives the
// loop iteration in Accept that spawned it.
asio::awaitable<void> Serve(tcp::socket client, Options opt,
                            transport::shadowsocks::method::MethodPtr method) {
  auto ex = co_await asio::this_coro::executor;
  common::net::TcpSocket upstream(ex);
  auto [ec] = co_await upstream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), opt.server),
                                              asio::as_tuple(asio::use_awaitable));
  // Returning here destroys the client socket, so a failed connect to the server shows up at the
  // client as a closed connection.
  if (ec) co_return;
  client.set_option(tcp::no_delay(true));
  upstream.set_option(tcp::no_delay(true));
  common::net::ConnPtr local = common::net::TcpConn::New(common::net::TcpSocket(std::move(client)));
  common::net::ConnPtr remote = common::net::TcpConn::New(std::move(upstream));
  const auto dest = common::net::Socksaddr::From(common::AddrPort(common::IP::V4(127, 0, 0, 1), opt.to));
  common::net::ConnPtr ss = method->DialEarlyConn(remote, dest);
  co_await common::net::Relay(local, ss);
}

asio::awaitable<void> Accept(tcp::acceptor& acceptor, Options opt,
                             transport::shadowsocks::method::MethodPtr method) {
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    // An accept error ends only this loop; connections already spawned go on running.
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), Serve(std::move(s), opt, method), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  // Flags are read in pairs, so a last flag without a value is ignored and an unknown one is
  // skipped with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--port")
      opt.port = static_cast<uint16_t>(std::atoi(v.c_str()));
    else if (k == "--server")
      opt.server = static_cast<uint16_t>(std::atoi(v.c_str()));
    else if (k == "--to")
      opt.to = static_cast<uint16_t>(std::atoi(v.c_str()));
    else if (k == "--method")
      opt.method = v;
    else if (k == "--password")
      opt.password = v;
  }
  auto method = transport::shadowsocks::method::CreateMethod(opt.method, opt.password);
  // A missing or non-numeric port stays 0 and is refused here for the server and the destination.
  // The listening port may be 0: the system then picks one.
  if (!method || !opt.server || !opt.to) {
    std::fprintf(stderr, "ss_codec_bench: %s\n",
                 method ? "--server and --to are needed" : method.error().what());
    return 2;
  }
  asio::io_context io(1);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), opt.port));
  std::printf("listening on 127.0.0.1:%u\n", acceptor.local_endpoint().port());
  // Stdout is fully buffered when it is a pipe or a file, so without the flush a waiting script
  // would not see the port while the loop runs.
  std::fflush(stdout);
  asio::co_spawn(io, Accept(acceptor, opt, *method), asio::detached);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) { io.stop(); });
  io.run();
  return 0;
}
