// Peers of the proxy client tests: an echo server on loopback and a self-signed certificate.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "test/kit/peer.h"

namespace adapter::testutil {

// Echoes every connection on 127.0.0.1, on a thread of its own.
class EchoServer {
 public:
  EchoServer() : acc_(io_, {boost::asio::ip::address_v4::loopback(), 0}) {
    boost::asio::co_spawn(io_, Serve(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoServer() {
    io_.stop();
    thread_.join();
  }
  uint16_t Port() const { return acc_.local_endpoint().port(); }

 private:
  boost::asio::awaitable<void> Serve() {
    namespace asio = boost::asio;
    for (;;) {
      boost::system::error_code ec;
      auto s = co_await acc_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(io_, Echo(std::move(s)), asio::detached);
    }
  }
  static boost::asio::awaitable<void> Echo(boost::asio::ip::tcp::socket s) {
    namespace asio = boost::asio;
    std::array<char, 4096> buf;
    for (;;) {
      boost::system::error_code ec;
      size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      co_await asio::async_write(s, asio::buffer(buf.data(), n),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acc_;
  std::thread thread_;
};

// cert.pem and key.pem for `name` in `dir`, and the certificate's SHA-256 fingerprint as hex with
// colons; empty when openssl is missing.
inline std::string MakeCertificate(const testkit::TempDir& dir, const std::string& name) {
  const std::string d = dir.Path().string();
  const std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=" + name +
      " -keyout " + d + "/key.pem -out " + d + "/cert.pem >/dev/null 2>&1 && " + "chmod 644 " + d +
      "/key.pem && openssl x509 -in " + d + "/cert.pem -noout -fingerprint -sha256 > " + d + "/fp.txt";
  if (std::system(cmd.c_str()) != 0) return {};
  const std::string line = testkit::ReadFile(dir.Path() / "fp.txt");
  const size_t eq = line.find('=');
  if (eq == std::string::npos) return {};
  std::string fp = line.substr(eq + 1);
  while (!fp.empty() && (fp.back() == '\n' || fp.back() == '\r')) fp.pop_back();
  return fp;
}

}  // namespace adapter::testutil
