// Test helpers for the TLS code: certificates made on the spot and peer programs on loopback.
// Header-only, for *_test.cpp files.
#pragma once

#include <fcntl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/net/tcp_conn.h"
#include "component/tls/openssl_util.h"
#include "test/kit/ports.h"
#include "test/kit/run.h"
#include "test/kit/temp_dir.h"

// Handed to posix_spawnp below, so that peer programs inherit the environment of the test process.
extern char** environ;

namespace component::tls::testutil {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using testkit::Bytes;
using testkit::RunCo;

// ---- certificates ----

struct TestCert {
  ossl::X509Ptr cert;
  // Also signs the certificates issued under this one, so an issuer has to keep its key.
  ossl::PKeyPtr key;
  // The two PEM strings and the DER bytes are taken once, after signing; a later change to cert
  // would not reach them.
  std::string cert_pem;
  std::string key_pem;
  std::vector<uint8_t> der;
};

// Callers use designated initialisers, which have to follow the declaration order, so moving a
// field can break them.
struct CertSpec {
  std::string common_name = "test";
  std::vector<std::string> dns_names = {};
  std::vector<std::string> ips = {};
  bool is_ca = false;
  // Not owned; it has to stay valid only during the MakeCert call.
  const TestCert* issuer = nullptr;          // self-signed when null
  std::chrono::seconds not_before = -3600s;  // relative to now
  std::chrono::seconds not_after = 30 * 24 * 3600s;
};

// The memory BIO owns the bytes that data points to, so they are copied into the string before the
// BIO is freed on return.
inline std::string PemOf(X509* x) {
  ossl::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), x);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// Written without a cipher or passphrase, so the peer programs can load the key without a prompt.
inline std::string PemOfKey(EVP_PKEY* k) {
  ossl::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// The value uses OpenSSL's configuration syntax, such as "critical,CA:TRUE". Extensions that
// derive from a key or an issuer find those through the context.
inline void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  // The certificate stores a copy, so the extension is still ours to free. The -1 appends it at
  // the end.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Fills in a new certificate, signs it with the issuer's key or its own, and then stores the
// encoded forms. The order matters, because several steps read fields set by earlier ones.
inline TestCert MakeCert(const CertSpec& spec) {
  // Raised before use, so the first certificate gets 1001 and certificates of one issuer do not
  // share a serial. The counter has no lock.
  static int serial = 1000;
  TestCert out;
  out.key.reset(EVP_EC_gen("P-256"));
  out.cert.reset(X509_new());
  X509* x = out.cert.get();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
  time_t now = time(nullptr);
  X509_time_adj_ex(X509_getm_notBefore(x), 0, static_cast<long>(spec.not_before.count()), &now);
  X509_time_adj_ex(X509_getm_notAfter(x), 0, static_cast<long>(spec.not_after.count()), &now);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1, -1, 0);
  X509* issuer = spec.issuer ? spec.issuer->cert.get() : x;
  EVP_PKEY* sign_key = spec.issuer ? spec.issuer->key.get() : out.key.get();
  // For a self-signed certificate this copies the subject written just above, so the name has to
  // be set first.
  X509_set_issuer_name(x, X509_get_subject_name(issuer));
  X509_set_pubkey(x, out.key.get());
  // The identifier is a hash of the public key, so the key must already be in place.
  AddExt(x, issuer, NID_subject_key_identifier, "hash");
  // Copies the issuer's subject key identifier, which every certificate made here carries.
  if (spec.issuer) AddExt(x, issuer, NID_authority_key_identifier, "keyid:always");
  if (spec.is_ca) {
    AddExt(x, issuer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(x, issuer, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    AddExt(x, issuer, NID_basic_constraints, "CA:FALSE");
    AddExt(x, issuer, NID_ext_key_usage, "serverAuth,clientAuth");
  }
  std::string san;
  for (const auto& d : spec.dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : spec.ips) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!san.empty()) AddExt(x, issuer, NID_subject_alt_name, san);
  // The signature covers all the fields above, so nothing may be changed after it.
  X509_sign(x, sign_key, EVP_sha256());
  out.cert_pem = PemOf(x);
  out.key_pem = PemOfKey(out.key.get());
  out.der = ossl::DerOf(x);
  return out;
}

// A CA, an intermediate under it and a leaf for "localhost" / 127.0.0.1 under the intermediate.
struct Chain {
  TestCert root;
  TestCert intermediate;
  TestCert leaf;
};

inline Chain MakeChain(CertSpec leaf_spec = {}) {
  Chain c;
  c.root = MakeCert({.common_name = "Test Root", .is_ca = true, .not_after = 3650 * 24 * 3600s});
  c.intermediate = MakeCert(
      {.common_name = "Test Intermediate", .is_ca = true, .issuer = &c.root, .not_after = 3650 * 24 * 3600s});
  // The defaults apply only when the caller gave neither kind of name; a spec with just an IP
  // address gets no localhost entry.
  if (leaf_spec.dns_names.empty() && leaf_spec.ips.empty()) {
    leaf_spec.dns_names = {"localhost"};
    leaf_spec.ips = {"127.0.0.1"};
  }
  // Replaces any issuer the caller set. The pointer leads into the local chain and is used only by
  // the next call.
  leaf_spec.issuer = &c.intermediate;
  c.leaf = MakeCert(leaf_spec);
  return c;
}

// ---- files ----

using testkit::TempDir;

// ---- peer programs ----

// A program started with its output collected; killed (by its pid) when destroyed.
class Peer {
 public:
  // Connects the child's standard streams to two pipes, starts it and leaves a thread collecting
  // the output. A failed start does not throw; Started() tells.
  explicit Peer(std::vector<std::string> args) {
    int out[2];
    int in[2];
    // Close-on-exec keeps our pipe ends out of this child and later ones. The duplicates made for
    // descriptors 0 to 2 do not carry the flag and stay open.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // Errors share the pipe with normal output, so the waiting methods search both in one string.
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    std::vector<char*> argv;
    // The pointers lead into args, which this constructor holds by value until the spawn is done.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(in[0]);
    stdin_ = in[1];
    // The thread ends when no process holds the write end any more. That is why our own copy is
    // closed first; with it open, the read would never report the end.
    reader_ = std::thread([this, fd = out[0]] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        std::lock_guard lock(mu_);
        output_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
      ::close(fd);
      std::lock_guard lock(mu_);
      eof_ = true;
      cv_.notify_all();
    });
  }
  // The child is stopped before the join, because the reader finishes only once the child's end of
  // the output pipe is closed.
  ~Peer() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool Started() const { return pid_ > 0; }

  // Waits until the output holds `text`; the output after it when found.
  std::optional<std::string> WaitFor(const std::string& text, std::chrono::seconds timeout = 20s) {
    std::unique_lock lock(mu_);
    size_t pos = std::string::npos;
    // The search covers everything printed so far, so text that came before the call counts. The
    // end of output stops the wait early.
    cv_.wait_for(lock, timeout, [&] {
      pos = output_.find(text);
      return pos != std::string::npos || eof_;
    });
    if (pos == std::string::npos) pos = output_.find(text);
    if (pos == std::string::npos) return std::nullopt;
    return output_.substr(pos + text.size());
  }

  // The line following `prefix` in the output, waiting for it to be complete.
  std::optional<std::string> LineAfter(const std::string& prefix, std::chrono::seconds timeout = 20s) {
    std::unique_lock lock(mu_);
    std::optional<std::string> line;
    cv_.wait_for(lock, timeout, [&] {
      size_t pos = output_.find(prefix);
      if (pos != std::string::npos) {
        size_t end = output_.find('\n', pos);
        // Output arrives in arbitrary pieces, so a line without its newline may be cut short: a
        // port 40123 could first show as 401. Waiting goes on until the newline is there.
        if (end != std::string::npos) {
          line = output_.substr(pos + prefix.size(), end - pos - prefix.size());
          return true;
        }
      }
      return eof_;
    });
    return line;
  }

  void WriteStdin(const std::string& data) { (void)!::write(stdin_, data.data(), data.size()); }
  void CloseStdin() {
    if (stdin_ >= 0) ::close(stdin_);
    // Marks the pipe as closed, so that the destructor does not close the same descriptor number
    // again.
    stdin_ = -1;
  }
  std::string Output() {
    std::lock_guard lock(mu_);
    return output_;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::thread reader_;
  // Guards output_ and eof_, which the reader thread writes while the test thread searches them.
  std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;
  bool eof_ = false;
};

// openssl s_server on a port of its choosing; `port` is set once it listens. It prints what clients
// send and sends them what is written to its standard input.
struct OpenSslServer {
  std::unique_ptr<Peer> peer;
  uint16_t port = 0;

  explicit OpenSslServer(std::vector<std::string> extra) {
    std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    peer = std::make_unique<Peer>(std::move(args));
    // When the server exits or the wait times out there is no line, and port keeps its 0 for
    // callers to check.
    if (auto rest = peer->LineAfter("ACCEPT 127.0.0.1:")) port = static_cast<uint16_t>(std::stoi(*rest));
  }
};

inline uint16_t FreePort() { return testkit::FreeLoopbackPort(); }

// Connects to 127.0.0.1:port from a coroutine.
inline asio::awaitable<common::net::ConnPtr> Dial(uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket s(ex);
  const asio::ip::tcp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
  co_await s.async_connect(to, asio::use_awaitable);
  co_return common::net::TcpConn::New(std::move(s));
}

// Retries a connect until the port listens (for peers that do not report readiness).
inline bool WaitListening(uint16_t port, std::chrono::seconds timeout = 20s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    // Each attempt uses a new socket, since one whose connect failed is not reliably reusable. The
    // successful one is closed on return.
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Upper-case digits, two per byte and without separators: the bytes 10 and 255 give "0AFF".
inline std::string Hex(std::span<const uint8_t> b) {
  std::string out;
  for (uint8_t c : b) out += fmt::format("{:02X}", c);
  return out;
}

}  // namespace component::tls::testutil
