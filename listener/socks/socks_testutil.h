// Raw SOCKS5 UDP clients for the SOCKS and mixed server tests.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/netip.h"

namespace listener::socks_testutil {

// Only the port of `addr` is used; the connection goes to 127.0.0.1. The caller closes the
// descriptor.
inline int Connect(const std::string& addr) {
  auto ap = *common::AddrPort::Parse(addr);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(ap.Port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Bounds every later read on the socket, so a silent server fails the test instead of hanging
  // it.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// A DNS query for a.test, type A.
inline std::vector<uint8_t> Query(uint16_t id) {
  // The id goes high byte first, then the flags with recursion desired, a count of one question
  // and three zero counts.
  std::vector<uint8_t> q = {
      static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  // Each label follows its length and a zero ends the name; then come type 1 and class 1
  // (Internet).
  const uint8_t name[] = {1, 'a', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
  q.insert(q.end(), name, name + sizeof name);
  return q;
}

// The port stays 0, so the kernel picks one and only the source address is fixed.
inline int UdpFrom(const char* ip) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip, &sa.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return fd;
}

// Sends a SOCKS5 UDP datagram for 127.0.0.1:dns_port and returns the reply (empty on time-out).
inline std::vector<uint8_t> Exchange(int fd, uint16_t relay_port, uint16_t dns_port, uint16_t id,
                                     int timeout_ms) {
  // Two reserved bytes, fragment 0, address type 1 for IPv4, the address, then the port: 5353
  // becomes 20, 233.
  std::vector<uint8_t> dgram = {
      0, 0, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(dns_port >> 8), static_cast<uint8_t>(dns_port)};
  auto q = Query(id);
  dgram.insert(dgram.end(), q.begin(), q.end());
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(relay_port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, dgram.data(), dgram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  // 300 ms becomes {0, 300000} and 5000 ms becomes {5, 0}. Zero would switch the time-out off and
  // let recv wait forever.
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::vector<uint8_t> buf(2048);
  ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
}

// Opens a UDP ASSOCIATE as user:pass and checks the replies; the control connection stays open.
inline int Associate(const std::string& addr) {
  int ctl = Connect(addr);
  const uint8_t hello[] = {5,   1,   2, 1, 4, 'u', 's', 'e', 'r', 4, 'p', 'a',
                           's', 's', 5, 3, 0, 1,   0,   0,   0,   0, 0,   0};
  EXPECT_EQ(::write(ctl, hello, sizeof hello), static_cast<ssize_t>(sizeof hello));
  // Two bytes for the chosen method, two for the login, and ten for the associate reply with an
  // IPv4 address.
  uint8_t reply[2 + 2 + 10];
  size_t got = 0;
  // TCP may deliver the three replies in pieces, so reading goes on until all 14 bytes are in or
  // the stream fails.
  while (got < sizeof reply) {
    ssize_t n = ::read(ctl, reply + got, sizeof reply - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  EXPECT_EQ(got, sizeof reply);
  EXPECT_EQ(reply[1], 2);  // user/password chosen
  EXPECT_EQ(reply[3], 0);  // login accepted
  EXPECT_EQ(reply[5], 0);  // associate granted
  return ctl;
}

}  // namespace listener::socks_testutil
