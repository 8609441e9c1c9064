// Test helpers of the sniffers: hex, ClientHello and QUIC Initial builders, child processes, and
// capturing what a real client sends first to a loopback listener.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "lib/crypto/aes.h"
#include "lib/crypto/hkdf.h"

extern char** environ;

namespace component::sniffer::testutil {

using Bytes = std::vector<uint8_t>;

inline Bytes Hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}
inline Bytes Of(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline void Be16(Bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void Append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

struct Extension {
  uint16_t type;
  Bytes data;
};

// The server name extension's data with the given (name type, name) entries.
inline Bytes SniData(const std::vector<std::pair<uint8_t, std::string>>& entries) {
  Bytes list;
  for (const auto& [type, name] : entries) {
    list.push_back(type);
    Be16(list, name.size());
    Append(list, Of(name));
  }
  Bytes out;
  Be16(out, list.size());
  Append(out, list);
  return out;
}

// A ClientHello handshake message (type byte first) with the given extensions.
inline Bytes ClientHello(const std::vector<Extension>& exts, size_t session_id = 32) {
  Bytes body = {0x03, 0x03};
  body.resize(2 + 32, 0xab);  // random
  body.push_back(static_cast<uint8_t>(session_id));
  body.resize(body.size() + session_id, 0x11);
  Append(body, {0x00, 0x04, 0x13, 0x01, 0x13, 0x02});  // cipher suites
  Append(body, {0x01, 0x00});                          // compression methods
  Bytes ext;
  for (const auto& e : exts) {
    Be16(ext, e.type);
    Be16(ext, e.data.size());
    Append(ext, e.data);
  }
  Be16(body, ext.size());
  Append(body, ext);
  Bytes msg = {0x01, 0x00};
  Be16(msg, body.size());
  Append(msg, body);
  return msg;
}

inline Bytes Record(const Bytes& message) {
  Bytes r = {0x16, 0x03, 0x01};
  Be16(r, message.size());
  Append(r, message);
  return r;
}

// A CRYPTO frame with a two-byte offset and length.
inline Bytes CryptoFrame(size_t offset, const Bytes& data) {
  Bytes f = {0x06};
  if (offset < 64) {
    f.push_back(static_cast<uint8_t>(offset));
  } else {
    Be16(f, 0x4000 | offset);
  }
  Be16(f, 0x4000 | data.size());
  Append(f, data);
  return f;
}

// A protected client Initial packet: 4-byte packet number, empty source ID and token, the plaintext
// padded with zeros to `plain_size` bytes.
inline Bytes SealInitial(const Bytes& dcid, uint32_t pn, Bytes plain, size_t plain_size = 1162,
                         uint32_t version = 1, uint8_t type_bits = 0) {
  static const Bytes kSaltV1 = Hex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a");
  static const Bytes kSalt29 = Hex("afbfec289993d24c9e9786f19c6111e04390a899");
  if (plain.size() < plain_size) plain.resize(plain_size, 0);
  Bytes h = {static_cast<uint8_t>(0xc3 | type_bits)};
  for (int s = 24; s >= 0; s -= 8) h.push_back(static_cast<uint8_t>(version >> s));
  h.push_back(static_cast<uint8_t>(dcid.size()));
  Append(h, dcid);
  Append(h, {0x00, 0x00});  // source ID length, token length
  Be16(h, 0x4000 | (4 + plain.size() + 16));
  const size_t pn_at = h.size();
  for (int s = 24; s >= 0; s -= 8) h.push_back(static_cast<uint8_t>(pn >> s));

  auto initial = lib::crypto::HkdfExtractSha256(version == 1 ? kSaltV1 : kSalt29, dcid);
  auto secret = *lib::crypto::HkdfExpandLabelSha256(initial, "client in", {}, 32);
  auto key = *lib::crypto::HkdfExpandLabelSha256(secret, "quic key", {}, 16);
  auto iv = *lib::crypto::HkdfExpandLabelSha256(secret, "quic iv", {}, 12);
  auto hp = *lib::crypto::HkdfExpandLabelSha256(secret, "quic hp", {}, 16);
  for (int i = 0; i < 4; ++i) iv[8 + i] ^= h[pn_at + i];
  Bytes sealed(plain.size() + 16);
  if (!lib::crypto::Aes128GcmSeal(key, iv, h, plain, sealed)) throw std::runtime_error("seal");
  Bytes packet = h;
  Append(packet, sealed);
  auto mask = *lib::crypto::Aes128EncryptBlock(hp, std::span(packet).subspan(pn_at + 4, 16));
  packet[0] ^= mask[0] & 0x0f;
  for (int i = 0; i < 4; ++i) packet[pn_at + i] ^= mask[1 + i];
  return packet;
}

// A child process, killed and reaped on destruction.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (pid_ < 0) throw std::runtime_error("spawn " + argv[0]);
  }
  ~Child() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

 private:
  pid_t pid_ = -1;
};

// A loopback TCP or UDP socket on a free port.
class Socket {
 public:
  explicit Socket(int type) : fd_(socket(AF_INET, type, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("bind");
    if (type == SOCK_STREAM) listen(fd_, 8);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Socket() { close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// Waits up to `ms` for the descriptor to become readable.
inline bool Readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

// Accepts one connection and reads until `done` says the first flight is complete (or 10 s pass).
template <typename Done>
Bytes CaptureFirstFlight(const Socket& listener, Done done) {
  if (!Readable(listener.fd(), 10000)) throw std::runtime_error("no connection");
  int c = accept(listener.fd(), nullptr, nullptr);
  Bytes got;
  uint8_t buf[4096];
  while (!done(got) && Readable(c, 10000)) {
    ssize_t n = read(c, buf, sizeof buf);
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  close(c);
  return got;
}

// True once `b` holds a whole first TLS record.
inline bool TlsRecordDone(const Bytes& b) {
  return b.size() >= 5 && b.size() >= 5 + (size_t{b[3]} << 8 | b[4]);
}

}  // namespace component::sniffer::testutil
