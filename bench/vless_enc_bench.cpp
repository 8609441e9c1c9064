// The VLESS encryption record layer against TLS 1.3 over loopback TCP, measured in the same run: one
// stream of each kind over the engine's TCP connections, both ends on one event loop, moving the same
// bytes in 32 KiB writes. TLS is the engine's OpenSSL stream, whose default TLS 1.3 order picks
// TLS_AES_256_GCM_SHA384: the same AEAD as the record layer on a processor with AES instructions.
// Rounds alternate and the best of each side counts, so that a busy moment hurts both alike.
//
//   vless_enc_bench [MiB per round, default 512] [rounds, default 5]
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/convert/base64.h"
#include "component/tls/tls_conn.h"
#include "lib/crypto/ecdh.h"
#include "test/kit/tcp_pair.h"
#include "transport/vless/encryption/common_conn.h"
#include "transport/vless/encryption/instance.h"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using common::Result;
using common::net::ConnPtr;
using common::net::Task;
namespace enc = transport::vless::encryption;

// Serves as the write size and the read buffer size. Send advances in whole chunks, so a total has
// to be a multiple of it: 40 KiB would put 64 KiB on the wire and leave 24 KiB behind for the next
// round. main counts in MiB, which is 32 chunks each.
constexpr size_t kChunk = 32 * 1024;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

template <typename T>
T Run(asio::io_context& io, asio::awaitable<T> task) {
  auto f = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  return f.get();
}

struct Pair {
  ConnPtr writer, reader;
};

// The connection is taken by value so that the coroutine frame holds its own handle while the
// writes are suspended.
Task<Result<void>> Send(ConnPtr c, size_t total) {
  std::vector<uint8_t> data(kChunk, 0x5a);
  for (size_t sent = 0; sent < total; sent += kChunk) {
    auto w = co_await c->Write(data);
    if (!w) co_return common::Fail(w.error());
  }
  co_return Result<void>{};
}

// Stops on the byte count and not on end of stream, because the connection has to stay open for
// the next round. A short read is fine: only the bytes returned are added.
Task<Result<void>> Receive(ConnPtr c, size_t total) {
  std::vector<uint8_t> buf(kChunk);
  for (size_t got = 0; got < total;) {
    auto r = co_await c->Read(buf);
    if (!r) co_return common::Fail(r.error());
    got += *r;
  }
  co_return Result<void>{};
}

// Sender and receiver have to be in flight together, since a sender alone would stall once the
// socket buffers fill. The clock is read after both have finished, so the time covers the last
// byte read and not just the last byte handed to the socket.
double Transfer(asio::io_context& io, const Pair& p, size_t total) {
  const auto start = Clock::now();
  auto s = asio::co_spawn(io, Send(p.writer, total), asio::use_future);
  auto r = asio::co_spawn(io, Receive(p.reader, total), asio::use_future);
  // An io_context that ran out of work stays stopped. Without the restart, run() would return at
  // once and the get() calls below would block forever.
  io.restart();
  io.run();
  if (!s.get() || !r.get()) Die("transfer failed");
  return std::chrono::duration<double>(Clock::now() - start).count();
}

Pair EncryptionPair(asio::io_context& io) {
  auto priv = lib::crypto::X25519GeneratePrivateKey().value();
  auto pub = lib::crypto::X25519PublicKey(priv).value();
  // URL-safe base64 without padding, so a 32-byte key becomes 43 characters and can end the dotted
  // string.
  auto b64 = [](std::span<const uint8_t> b) {
    return common::convert::EncodeBase64({reinterpret_cast<const char*>(b.data()), b.size()},
                                         common::convert::Base64Alphabet::RawURL);
  };
  // Static, so that the executor given to the server stays valid after this function returns. It
  // is separate from io because pending work there would keep io.run() from returning.
  static asio::io_context purge;
  auto client = enc::NewClient("mlkem768x25519plus.native.1rtt." + b64(pub)).value();
  auto server = enc::NewServer("mlkem768x25519plus.native.0." + b64(priv), purge.get_executor()).value();
  auto [a, b] = testkit::ConnPair(io);
  auto c = asio::co_spawn(io, client->Handshake(a), asio::use_future);
  auto s = asio::co_spawn(io, server->Handshake(b), asio::use_future);
  io.restart();
  io.run();
  // get() empties a future, so the results are stored before they are tested and then used.
  auto cc = c.get();
  auto sc = s.get();
  if (!cc || !sc) Die("encryption handshake failed");
  return {*cc, *sc};
}

component::tls::Certificate MakeCert() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* x = X509_new();
  // The version field counts from zero: 2 means X.509 v3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer equal to subject makes the certificate self-signed. The name has to be filled in before
  // this copy, and signing comes last because the signature covers the fields set above.
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_set_pubkey(x, key);
  X509_sign(x, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, which has no terminator, so the text is copied
    // by length before the BIO is freed.
    const long n = BIO_get_mem_data(bio, &data);
    std::string s(data, static_cast<size_t>(n));
    BIO_free(bio);
    return s;
  };
  const std::string cert = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
  const std::string k =
      pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(x);
  EVP_PKEY_free(key);
  return component::tls::Certificate::FromPEM(cert, k).value();
}

Pair TlsPair(asio::io_context& io, const component::tls::Certificate& cert) {
  component::tls::Config cc;
  cc.server_name = "localhost";
  cc.insecure_skip_verify = true;
  cc.min_version = component::tls::VersionTLS13;
  component::tls::Config sc;
  sc.certificates = {cert};
  sc.min_version = component::tls::VersionTLS13;
  auto [a, b] = testkit::ConnPair(io);
  auto client = component::tls::TlsConn::Client(a, cc).value();
  auto server = component::tls::TlsConn::Server(b, sc).value();
  auto h1 = asio::co_spawn(io, client->Handshake(common::Context::Background()), asio::use_future);
  auto h2 = asio::co_spawn(io, server->Handshake(common::Context::Background()), asio::use_future);
  io.restart();
  io.run();
  if (!h1.get() || !h2.get()) Die("TLS handshake failed");
  // Another version would use a different record format and make the comparison meaningless.
  if (client->Version() != component::tls::VersionTLS13) Die("not TLS 1.3");
  return {client, server};
}

}  // namespace

int main(int argc, char** argv) {
  // The shift turns MiB into bytes: 512 becomes 536,870,912, or 16,384 writes.
  const size_t total = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512) << 20;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  asio::io_context io;
  const auto cert = MakeCert();
  // Each pair is connected once and reused for the rounds, which keeps handshakes out of the
  // timings.
  const Pair e = EncryptionPair(io);
  const Pair t = TlsPair(io, cert);
  if (!enc::PreferAES()) std::printf("note: no AES instructions; the record layer uses ChaCha20-Poly1305\n");

  double best_enc = 1e9, best_tls = 1e9;
  for (int i = 0; i < rounds; ++i) {
    best_enc = std::min(best_enc, Transfer(io, e, total));
    best_tls = std::min(best_tls, Transfer(io, t, total));
  }
  const double mib = static_cast<double>(total) / (1 << 20);
  std::printf("vless-enc throughput: %.0f MiB/s\n", mib / best_enc);
  std::printf("tls throughput: %.0f MiB/s\n", mib / best_tls);
  // The byte counts are equal, so the throughput ratio is the inverse ratio of times: 0.50 s for
  // the record layer against 0.45 s for TLS gives 0.90.
  std::printf("vless-enc/tls throughput ratio: %.2f (target >= 0.9)\n", best_tls / best_enc);
  return 0;
}
