// The engine's TLS against OpenSSL's, both ends in memory in one process and one thread, measured in
// the same run: full TLS 1.3 handshakes (ECDSA P-256 certificate, X25519 and P-256 key exchange,
// AES-128-GCM) and a 1 GiB bulk transfer. Prints the ratios.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/tls/session.h"

namespace {

using Clock = std::chrono::steady_clock;
using lib::tls::Session;

// One key and one certificate in two forms: the raw pointers for OpenSSL's contexts, `cred` for
// the engine. Both sides thus sign with the same key.
struct Cert {
  EVP_PKEY* key;
  X509* x509;
  std::shared_ptr<const lib::tls::Credential> cred;
};

Cert MakeCert() {
  Cert c;
  c.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  c.x509 = X509_new();
  // The field counts from zero, so 2 means X.509 version 3.
  X509_set_version(c.x509, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.x509), 1);
  X509_gmtime_adj(X509_getm_notBefore(c.x509), 0);
  // The certificate is valid for 86400 seconds, one day, from the moment it is made.
  X509_gmtime_adj(X509_getm_notAfter(c.x509), 86400);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c.x509), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer and subject are the same, which makes it self-signed. The signature covers all the
  // fields, so X509_sign has to come after the last of them is set.
  X509_set_issuer_name(c.x509, X509_get_subject_name(c.x509));
  X509_set_pubkey(c.x509, c.key);
  X509_sign(c.x509, c.key, EVP_sha256());
  c.cred =
      std::make_shared<const lib::tls::Credential>(*lib::tls::Credential::FromOpenSsl(c.x509, {}, c.key));
  return c;
}

// Never returns, so callers go on as if the checked step had succeeded.
void Die(const char* what) {
  std::fprintf(stderr, "%s failed\n", what);
  std::exit(1);
}

// ---- the engine ----

struct EnginePair {
  std::unique_ptr<Session> client, server;
};

// Carries bytes between the two sessions until both report the handshake done. The first pass
// brings the ClientHello to the server, the second the server's flight to the client, and the
// third the client's Finished back.
EnginePair EngineHandshake(const Cert& cert, uint16_t group) {
  lib::tls::ClientConfig cc;
  cc.server_name = "localhost";
  cc.cipher_suites = {lib::tls::suite::kAes128GcmSha256};
  // The one group offered is also the one a key share is sent for, so the server has no cause to
  // ask for another share, which would add a round trip.
  cc.key_share_groups = {group};
  cc.groups = {group};
  cc.allow_tls12 = false;
  cc.certificate_compression = {};  // OpenSSL 3.0 has none
  // Accepts any certificate, as SSL_VERIFY_NONE does on the OpenSSL side, so neither side's figure
  // includes checking a chain.
  cc.verify_certificate = [](std::span<const std::vector<uint8_t>>,
                             std::string_view) -> common::Result<void> { return {}; };
  lib::tls::ServerConfig sc;
  sc.certificate = cert.cred;
  sc.cipher_suites = {lib::tls::suite::kAes128GcmSha256};
  EnginePair p{*Session::NewClient(cc), *Session::NewServer(sc)};
  if (!p.client->Start()) Die("engine start");
  while (!p.client->HandshakeDone() || !p.server->HandshakeDone()) {
    auto c = p.client->TakeOutput();
    auto s = p.server->TakeOutput();
    // Nothing to carry either way while an end is unfinished means no further progress is
    // possible; without this check the loop would spin forever.
    if (c.empty() && s.empty()) Die("engine handshake");
    if (!c.empty()) {
      p.server->Feed(c);
      if (!p.server->Advance()) Die("engine server");
    }
    if (!s.empty()) {
      p.client->Feed(s);
      if (!p.client->Advance()) Die("engine client");
    }
  }
  return p;
}

// Times client-to-server data, encryption and decryption together. Whole chunks are written, so
// `total` must be a multiple of `chunk`, or the final count would not match.
double EngineBulk(EnginePair& p, size_t total, size_t chunk) {
  std::vector<uint8_t> data(chunk, 0x5a), sink(65536);
  const auto start = Clock::now();
  size_t got = 0;
  for (size_t sent = 0; sent < total; sent += chunk) {
    if (!p.client->Write(data)) Die("engine write");
    auto& out = p.client->Output();
    p.server->Feed(out);
    // Output gives a reference to the pending bytes, so they must be cleared here or the next
    // round would feed them again.
    out.clear();
    // The sink holds 64 KiB, so a 256 KiB chunk takes at least four reads. Draining the server
    // before the next write keeps its backlog to one chunk.
    for (;;) {
      if (!p.server->Advance()) Die("engine read");
      const size_t n = p.server->Read(sink);
      if (n == 0) break;
      got += n;
    }
  }
  if (got != total) Die("engine bulk");
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- OpenSSL ----

struct SslPair {
  SSL* client;
  SSL* server;
  // Each SSL owns the two memory BIOs given to it by SSL_set_bio, so these calls free them too.
  ~SslPair() {
    SSL_free(client);
    SSL_free(server);
  }
};

// Plays the network: takes what `from` has written and puts it where `to` will read. An empty
// memory BIO makes BIO_read return -1, which ends the loop. `buf` is scratch space and carries
// nothing between calls.
void Move(SSL* from, SSL* to, std::vector<uint8_t>& buf) {
  BIO* w = SSL_get_wbio(from);
  BIO* r = SSL_get_rbio(to);
  for (;;) {
    const int n = BIO_read(w, buf.data(), static_cast<int>(buf.size()));
    if (n <= 0) break;
    BIO_write(r, buf.data(), n);
  }
}

// These settings mirror the engine's client: TLS 1.3 alone, the same cipher suite, one group and
// no certificate check. A change to one side needs the same change on the other for the ratio to
// stay fair. The caller frees the context.
SSL_CTX* ClientCtx(const char* group) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256");
  SSL_CTX_set1_groups_list(ctx, group);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  return ctx;
}

SSL_CTX* ServerCtx(const Cert& cert, const char* group) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256");
  SSL_CTX_set1_groups_list(ctx, group);
  // The context takes its own references to the certificate and key, so freeing it leaves `cert`
  // usable for the next one.
  SSL_CTX_use_certificate(ctx, cert.x509);
  SSL_CTX_use_PrivateKey(ctx, cert.key);
  // By default OpenSSL's server issues session tickets after a TLS 1.3 handshake; zero keeps that
  // work out of the timing.
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  return ctx;
}

// The caller owns the returned pair.
SslPair* SslHandshake(SSL_CTX* cctx, SSL_CTX* sctx, std::vector<uint8_t>& buf) {
  auto* p = new SslPair{SSL_new(cctx), SSL_new(sctx)};
  SSL_set_bio(p->client, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
  SSL_set_bio(p->server, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
  SSL_set_connect_state(p->client);
  SSL_set_accept_state(p->server);
  SSL_set_tlsext_host_name(p->client, "localhost");
  // Two passes are enough: in the first, both calls return -1 for want of input after writing
  // their flights, and in the second both return 1. The limit of 16 stops a handshake that can't
  // finish, since errors also return below 1 and are not told apart here.
  for (int i = 0; i < 16; ++i) {
    const int c = SSL_do_handshake(p->client);
    Move(p->client, p->server, buf);
    const int s = SSL_do_handshake(p->server);
    Move(p->server, p->client, buf);
    if (c == 1 && s == 1) return p;
  }
  Die("openssl handshake");
  return nullptr;
}

double SslBulk(SslPair& p, size_t total, size_t chunk, std::vector<uint8_t>& buf) {
  std::vector<uint8_t> data(chunk, 0x5a), sink(65536);
  const auto start = Clock::now();
  size_t got = 0;
  for (size_t sent = 0; sent < total; sent += chunk) {
    // The memory BIO grows as needed, so a write takes the whole chunk at once: 256 KiB becomes 16
    // records of 16 KiB.
    if (SSL_write(p.client, data.data(), static_cast<int>(chunk)) != static_cast<int>(chunk))
      Die("openssl write");
    Move(p.client, p.server, buf);
    for (;;) {
      // SSL_read returns data from one record at most, so a chunk takes 16 reads or more, and a
      // result of 0 or less means that the BIO is drained.
      const int n = SSL_read(p.server, sink.data(), static_cast<int>(sink.size()));
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  if (got != total) Die("openssl bulk");
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int handshakes = argc > 1 ? std::atoi(argv[1]) : 2000;
  const size_t total = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024) << 20;
  const size_t chunk = 256 * 1024;
  const Cert cert = MakeCert();
  // A sealed 256 KiB chunk fits in this 1 MiB with its record overhead, so Move carries it in a
  // single read.
  std::vector<uint8_t> buf(1 << 20);

  // Each entry names one group twice, as the engine's constant and as OpenSSL's name, and the two
  // must agree.
  for (const auto& [name, group, ossl] : {std::tuple{"X25519", lib::tls::group::kX25519, "X25519"},
                                          std::tuple{"P-256", lib::tls::group::kSecp256r1, "P-256"}}) {
    SSL_CTX* cctx = ClientCtx(ossl);
    SSL_CTX* sctx = ServerCtx(cert, ossl);
    // Interleaved rounds, best of each, so that a busy moment hurts both sides alike.
    double engine_best = 1e9, ssl_best = 1e9;
    for (int round = 0; round < 5; ++round) {
      auto t0 = Clock::now();
      // With the default 2000, each round makes 400 handshakes per side. Creating and freeing the
      // sessions is timed on both sides.
      for (int i = 0; i < handshakes / 5; ++i) (void)EngineHandshake(cert, group);
      engine_best = std::min(engine_best, std::chrono::duration<double>(Clock::now() - t0).count());
      t0 = Clock::now();
      for (int i = 0; i < handshakes / 5; ++i) delete SslHandshake(cctx, sctx, buf);
      ssl_best = std::min(ssl_best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    const double n = handshakes / 5;
    std::printf("%s: lib-tls %.0f handshakes/s, openssl %.0f handshakes/s\n", name, n / engine_best,
                n / ssl_best);
    // The rates are n over time, so their ratio is the times inverted: 0.12 s for OpenSSL against
    // 0.10 s for the engine gives 1.20. Above 1 the engine is faster.
    std::printf("%s: lib-tls/openssl handshakes-per-second ratio %.2f\n", name, ssl_best / engine_best);
    SSL_CTX_free(cctx);
    SSL_CTX_free(sctx);
  }

  SSL_CTX* cctx = ClientCtx("X25519");
  SSL_CTX* sctx = ServerCtx(cert, "X25519");
  // Both connections are set up before the bulk clocks start, and each serves both halves.
  auto ep = EngineHandshake(cert, lib::tls::group::kX25519);
  std::unique_ptr<SslPair> sp(SslHandshake(cctx, sctx, buf));
  double engine_t = 0, ssl_t = 0;
  // Halves interleaved, for the same reason.
  for (int half = 0; half < 2; ++half) {
    // By default each half is 512 MiB, or 2048 chunks. Half of any whole number of MiB is still a
    // multiple of the 256 KiB chunk, as the bulk functions need.
    engine_t += EngineBulk(ep, total / 2, chunk);
    ssl_t += SslBulk(*sp, total / 2, chunk, buf);
  }
  const double mib = static_cast<double>(total) / (1 << 20);
  std::printf("bulk %.0f MiB: lib-tls %.0f MiB/s, openssl %.0f MiB/s\n", mib, mib / engine_t, mib / ssl_t);
  std::printf("lib-tls/openssl bulk throughput ratio %.2f\n", ssl_t / engine_t);
  sp.reset();
  SSL_CTX_free(cctx);
  SSL_CTX_free(sctx);
  return 0;
}
