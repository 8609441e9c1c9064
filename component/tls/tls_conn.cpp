/*
 * Runs a TLS session through two in-memory buffers, with coroutines moving the ciphertext to and
 * from an inner connection. Incoming bytes go from the inner connection to raw_in, then record by
 * record into rbio, where the library decrypts them; outgoing ciphertext goes from wbio through
 * pending_out to an inner write. Setup prepares the context and its callbacks before the stream is
 * handed out, and the first read or write drives the handshake if no caller has. One mutex guards
 * the library object and the buffers and is released before each wait, so a reader and a writer
 * can overlap. Errors that end reading or the handshake are stored and returned again.
 */
#include "component/tls/tls_conn.h"

#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <climits>
#include <mutex>

#include "common/context_asio.h"
#include "common/lru/lru.h"
#include "common/sync/event.h"
#include "component/tls/openssl_util.h"
#include "lib/tls/stream.h"

namespace component::tls {

namespace asio = boost::asio;
using common::Error;
using common::Fail;
using common::Result;
using common::net::Task;

const Error ErrShutdown = Error::Sentinel("tls: protocol is shutdown");
const Error ErrECHUnsupported =
    Error::Sentinel("tls: encrypted ClientHello is configured but not supported by this TLS client");
const Error ErrECHServerUnsupported =
    Error::Sentinel("tls: encrypted ClientHello keys are configured but not supported by this TLS server");

namespace {

// The system's default roots, read once for the process and shared by every context: reading them
// for each connection costs tens of milliseconds of processor time.
X509_STORE* DefaultVerifyStore() {
  // The static local is initialised once even when several threads arrive together, and it is not
  // freed. If the default paths cannot be loaded, the store stays empty and the error queue is
  // cleared, so a later SSL call does not pick up a stale error.
  static X509_STORE* const store = [] {
    X509_STORE* st = X509_STORE_new();
    if (st != nullptr && X509_STORE_set_default_paths(st) != 1) ERR_clear_error();
    return st;
  }();
  return store;
}

// One byte of content type, two of version and two of length, as FeedRecord reads them.
constexpr size_t kRecordHeaderLen = 5;
// Enough for a few full records per read of the inner connection.
constexpr size_t kInnerReadSize = 64 * 1024;
// Plaintext handed to one SSL_write, so that the ciphertext buffered for one inner write stays small.
constexpr size_t kWriteChunk = 64 * 1024;

// Builds the ALPN wire form, each name preceded by one length byte: "h2" and "http/1.1" become 2,
// h, 2, 8 and the eight characters, 12 bytes in all. Names that are empty or longer than 255 bytes
// do not fit this form and are left out.
std::vector<uint8_t> AlpnWire(const std::vector<std::string>& protos) {
  std::vector<uint8_t> out;
  for (const auto& p : protos) {
    if (p.empty() || p.size() > 255) continue;
    out.push_back(static_cast<uint8_t>(p.size()));
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

}  // namespace

// ---- session cache -------------------------------------------------------------------------------

struct ClientSessionCache::Impl {
  explicit Impl(size_t capacity) : sessions(common::lru::WithSize{static_cast<int64_t>(capacity)}) {}
  common::lru::LruCache<std::string, Session> sessions;
};

// A capacity of 0 is raised to 1, so the cache is built with room for at least one session.
ClientSessionCache::ClientSessionCache(size_t capacity)
    : impl_(std::make_unique<Impl>(std::max<size_t>(capacity, 1))) {}
ClientSessionCache::~ClientSessionCache() = default;

size_t ClientSessionCache::Size() const { return impl_->sessions.Len(); }
ClientSessionCache::Session ClientSessionCache::Get(const std::string& key) {
  return impl_->sessions.Get(key).first;
}
void ClientSessionCache::Put(const std::string& key, Session session) {
  impl_->sessions.Set(key, std::move(session));
}
void ClientSessionCache::Remove(const std::string& key) { impl_->sessions.Delete(key); }

std::shared_ptr<ClientSessionCache> NewLRUClientSessionCache(size_t capacity) {
  return std::make_shared<ClientSessionCache>(capacity);
}

// ---- the stream ----------------------------------------------------------------------------------

struct TlsConn::Impl {
  common::net::ConnPtr inner;
  Config config;
  bool is_client = false;
  std::string session_key;

  ossl::SslCtxPtr ctx;
  ossl::SslPtr ssl;
  BIO* rbio = nullptr;  // owned by ssl
  BIO* wbio = nullptr;  // owned by ssl

  // Guards everything below and every call into `ssl`; never held across a co_await.
  mutable std::mutex mu;
  std::vector<uint8_t> raw_in;  // read from `inner`, not yet handed to the TLS library
  // Bytes of raw_in before this offset have already gone to rbio. Consuming a record only moves
  // the offset, so the rest need not be shifted each time.
  size_t raw_off = 0;
  std::vector<uint8_t> pending_out;  // ciphertext produced but not yet written
  bool handshake_started = false;
  bool handshake_done = false;
  std::optional<Error> handshake_err;
  common::sync::Event handshake_finished;  // set once the handshake has succeeded or failed
  // Once set, each later DoRead fails with it. Timeouts are deliberately kept out, see the end of
  // DoRead.
  std::optional<Error> read_err;
  int inner_reads = 0;  // reads of `inner` in flight
  bool write_shut = false;
  bool one_record_per_read = false;
  std::optional<Error> callback_err;  // the error a verification or certificate callback reported

  std::vector<uint8_t> read_buf;  // used by the one reader at a time

  // One slot number for the whole process, reserved on first use. From relies on it in the
  // callbacks that receive only the SSL pointer, such as NewSession.
  static int ExIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
  }
  static Impl* From(SSL* ssl) { return static_cast<Impl*>(SSL_get_ex_data(ssl, ExIndex())); }

  size_t RawAvailable() const { return raw_in.size() - raw_off; }

  // Lets reads and writes after the handshake skip the coroutine that would run it.
  bool HandshakeDone() const {
    std::lock_guard lock(mu);
    return handshake_done;
  }

  void AppendRaw(std::span<const uint8_t> data) {
    // Compacts only when at least half the buffer is consumed, so the bytes moved stay at or about
    // the number already used up. With 1000 bytes held and an offset of 600, the remaining 400
    // move to the front; with an offset of 300 nothing moves.
    if (raw_off > 0 && raw_off >= raw_in.size() / 2) {
      raw_in.erase(raw_in.begin(), raw_in.begin() + static_cast<ptrdiff_t>(raw_off));
      raw_off = 0;
    }
    raw_in.insert(raw_in.end(), data.begin(), data.end());
  }

  // Hands the next whole record to the TLS library; false when none is complete yet.
  bool FeedRecord() {
    if (RawAvailable() < kRecordHeaderLen) return false;
    const uint8_t* p = raw_in.data() + raw_off;
    // The length is big-endian in bytes 3 and 4 and excludes the header: bytes 1 and 0 give 256,
    // so the record takes 261 bytes. The largest possible total is 65540, which fits the int cast
    // below.
    size_t len = kRecordHeaderLen + ((size_t{p[3]} << 8) | p[4]);
    if (RawAvailable() < len) return false;
    // The memory buffer copies the bytes, so raw_in may change afterwards. Passing a single record
    // leaves the ones behind it untouched in raw_in, where TakeRawInput can still find them.
    BIO_write(rbio, p, static_cast<int>(len));
    raw_off += len;
    if (raw_off == raw_in.size()) {
      raw_in.clear();
      raw_off = 0;
    }
    return true;
  }

  // Moves the library's output into pending_out.
  void CollectOutput() {
    char* data = nullptr;
    // This yields a pointer into the buffer itself, so the bytes must be copied before the reset.
    // Appending keeps the ciphertext in the order the library produced it, which the record
    // sequence numbers depend on.
    long n = BIO_get_mem_data(wbio, &data);
    if (n > 0) {
      pending_out.insert(pending_out.end(), data, data + n);
      (void)BIO_reset(wbio);
    }
  }

  std::vector<uint8_t> TakeOutput() {
    // Also picks up ciphertext that an earlier DoRead collected but did not send. Callers hold mu
    // here and write the result to the inner connection after releasing it.
    CollectOutput();
    std::vector<uint8_t> out;
    out.swap(pending_out);
    return out;
  }

  // The error of a failed handshake or record operation, preferring what a callback reported.
  Error FailureText(std::string_view what) {
    // The library would only report that verification failed in general, so the callback's own
    // error is returned. The queue is cleared on this path because it belongs to the thread, and
    // other streams on the same thread would otherwise see these entries.
    if (callback_err) {
      Error e = *callback_err;
      ERR_clear_error();
      return e;
    }
    long vr = SSL_get_verify_result(ssl.get());
    if (vr != X509_V_OK) {
      ERR_clear_error();
      return common::Errorf("tls: failed to verify certificate: {}", X509_verify_cert_error_string(vr));
    }
    return ossl::Failure(what);
  }

  ConnectionState StateLocked() const {
    // The caller must hold mu, which is not recursive.
    ConnectionState st;
    st.handshake_complete = handshake_done;
    st.version = static_cast<uint16_t>(SSL_version(ssl.get()));
    st.did_resume = SSL_session_reused(ssl.get()) == 1;
    const unsigned char* alpn = nullptr;
    unsigned int alpn_len = 0;
    SSL_get0_alpn_selected(ssl.get(), &alpn, &alpn_len);
    if (alpn != nullptr) st.negotiated_protocol.assign(reinterpret_cast<const char*>(alpn), alpn_len);
    if (is_client) {
      // This is the configured name, even when it is an IP literal that Setup does not send to the
      // server.
      st.server_name = config.server_name;
    } else if (const char* sni = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name)) {
      st.server_name = sni;
    }
    // The library's chain includes the leaf on a client but not on a server. Adding the leaf first
    // and skipping its equal in the chain gives the same layout on both sides: a client that
    // received a leaf and one intermediate reports two entries, not three.
    X509* leaf = SSL_get0_peer_certificate(ssl.get());
    if (leaf != nullptr) st.peer_certificates.push_back(ossl::DerOf(leaf));
    if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl.get())) {
      for (int i = 0; i < sk_X509_num(chain); ++i) {
        X509* c = sk_X509_value(chain, i);
        if (leaf != nullptr && X509_cmp(c, leaf) == 0) continue;
        st.peer_certificates.push_back(ossl::DerOf(c));
      }
    }
    return st;
  }

  // ---- callbacks run by the library inside SSL_do_handshake, under `mu` ----

  static int VerifyCallback(X509_STORE_CTX* store_ctx, void* arg) {
    Impl* self = static_cast<Impl*>(arg);
    // This callback replaces the library's own chain check, so nothing is verified unless
    // X509_verify_cert is called here. A server using RequestClientCert or RequireAnyClientCert
    // therefore accepts a certificate without checking its chain.
    bool verify_chain = self->is_client
                            ? !self->config.insecure_skip_verify
                            : (self->config.client_auth == ClientAuthType::VerifyClientCertIfGiven ||
                               self->config.client_auth == ClientAuthType::RequireAndVerifyClientCert);
    if (verify_chain && X509_verify_cert(store_ctx) != 1) {
      int err = X509_STORE_CTX_get_error(store_ctx);
      self->callback_err =
          common::Errorf("tls: failed to verify certificate: {}", X509_verify_cert_error_string(err));
      return 0;
    }
    ERR_clear_error();
    if (self->config.verify_connection) {
      ConnectionState st;
      st.version = static_cast<uint16_t>(SSL_version(self->ssl.get()));
      st.server_name = self->is_client ? self->config.server_name : std::string{};
      // At this point the list holds what the peer sent, leaf included, so it needs no separate
      // leaf entry as StateLocked does.
      if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store_ctx)) {
        for (int i = 0; i < sk_X509_num(sent); ++i)
          st.peer_certificates.push_back(ossl::DerOf(sk_X509_value(sent, i)));
      } else if (X509* leaf = X509_STORE_CTX_get0_cert(store_ctx)) {
        st.peer_certificates.push_back(ossl::DerOf(leaf));
      }
      // The hook runs with mu held, so it must not call State or another locking method of the
      // same stream: that would lock the mutex twice. Its error is saved for FailureText, while
      // the library only learns that the application refused.
      if (auto r = self->config.verify_connection(st); !r) {
        self->callback_err = r.error();
        X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
      }
    }
    // The library keeps this value as the session's verify result. FailureText reads it, so an
    // error left here would make a later read or write failure look like a certificate failure.
    X509_STORE_CTX_set_error(store_ctx, X509_V_OK);
    return 1;
  }

  static int CertCallback(SSL* ssl, void* arg) {
    Impl* self = static_cast<Impl*>(arg);
    std::optional<Certificate> cert;
    // Returning 1 lets the handshake continue and 0 aborts it. A client without a certificate
    // source continues and presents none. On a server get_certificate takes precedence over the
    // fixed list, of which only the first entry is used.
    if (self->is_client) {
      if (!self->config.get_client_certificate) return 1;
      auto r = self->config.get_client_certificate();
      if (!r) {
        self->callback_err = r.error();
        return 0;
      }
      cert = *r;
    } else if (self->config.get_certificate) {
      ClientHelloInfo hello;
      if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) hello.server_name = sni;
      auto r = self->config.get_certificate(hello);
      if (!r) {
        self->callback_err = r.error();
        return 0;
      }
      cert = *r;
    } else if (!self->config.certificates.empty()) {
      cert = self->config.certificates.front();
    } else {
      self->callback_err = Error("tls: no certificates configured");
      return 0;
    }
    // The final 1 replaces a certificate already set on this stream. The call also rejects a key
    // that does not match the leaf. The library takes its own references, so the local certificate
    // may go out of scope.
    if (SSL_use_cert_and_key(ssl, cert->Leaf(), cert->PrivateKey(), cert->Intermediates(), 1) != 1) {
      self->callback_err = ossl::Failure("tls: cannot use certificate");
      return 0;
    }
    return 1;
  }

  static int AlpnSelect(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                        unsigned int inlen, void*) {
    Impl* self = From(ssl);
    // Server preference order.
    for (const auto& proto : self->config.next_protos) {
      // Walks the client's length-prefixed names. If the server lists h2 then http/1.1 and the
      // client offers http/1.1 then h2, the outer loop tries h2 first and picks it.
      for (unsigned int i = 0; i < inlen;) {
        unsigned int len = in[i];
        // A length byte that runs past the end of the list stops the walk before anything beyond
        // it is compared.
        if (i + 1 + len > inlen) break;
        if (len == proto.size() && std::equal(proto.begin(), proto.end(), in + i + 1)) {
          *out = in + i + 1;
          *outlen = static_cast<unsigned char>(len);
          return SSL_TLSEXT_ERR_OK;
        }
        i += 1 + len;
      }
    }
    // With no name in common the handshake goes on without ALPN, and negotiated_protocol stays
    // empty.
    return SSL_TLSEXT_ERR_NOACK;
  }

  static int NewSession(SSL* ssl, SSL_SESSION* session) {
    Impl* self = From(ssl);
    // Returning 0 tells the library that no reference to its session was kept, which holds on each
    // path here because only the duplicate is stored. In TLS 1.3 tickets arrive after the
    // handshake, so this can also run inside a DoRead, under mu.
    if (self == nullptr || !self->config.client_session_cache || !SSL_SESSION_is_resumable(session)) return 0;
    // A copy: the library marks the stream's own session unresumable when the stream ends without
    // close_notify, which is how most streams end.
    ossl::SessionPtr copy(SSL_SESSION_dup(session));
    if (copy) {
      // The shared pointer takes over the duplicate and frees it when the cache and its last user
      // have let go.
      self->config.client_session_cache->Put(self->session_key,
                                             ClientSessionCache::Session(copy.release(), SSL_SESSION_free));
    }
    return 0;
  }

  // Runs once from New, before another task can reach this object, so it takes no lock. On failure
  // the half-built state is simply dropped with the Impl.
  Result<void> Setup() {
    ctx.reset(SSL_CTX_new(TLS_method()));
    if (!ctx) return Fail(ossl::Failure("tls: cannot create context"));
    // A version of 0 means unset: with both fields at 0 the range is TLS 1.2 to TLS 1.3.
    uint16_t min_v = config.min_version != 0 ? config.min_version : VersionTLS12;
    uint16_t max_v = config.max_version != 0 ? config.max_version : VersionTLS13;
    if (min_v < VersionTLS12 || max_v < VersionTLS12) {
      // Older versions need the lower security level of the library.
      SSL_CTX_set_security_level(ctx.get(), 0);
    }
    if (SSL_CTX_set_min_proto_version(ctx.get(), min_v) != 1 ||
        SSL_CTX_set_max_proto_version(ctx.get(), max_v) != 1) {
      return Fail(ossl::Failure("tls: unsupported version range"));
    }
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    // The callbacks receive a raw pointer to this object, so it must keep its address while ctx
    // and ssl exist. It owns both and lives behind a shared pointer.
    SSL_CTX_set_cert_verify_callback(ctx.get(), VerifyCallback, this);
    SSL_CTX_set_cert_cb(ctx.get(), CertCallback, this);

    if (is_client) {
      if (!config.encrypted_client_hello_config_list.empty()) return Fail(ErrECHUnsupported);
      if (config.server_name.empty() && !config.insecure_skip_verify) {
        return Fail("tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
      }
      // Peer mode is set even with insecure_skip_verify, so that a refusal by the
      // verify_connection hook still ends the handshake; VerifyCallback skips the chain check by
      // itself.
      SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
      if (config.root_cas) {
        // The set1 form adds a reference, so freeing this context leaves the shared root store
        // alive.
        SSL_CTX_set1_cert_store(ctx.get(), config.root_cas->Store());
      } else if (X509_STORE* roots = DefaultVerifyStore()) {
        SSL_CTX_set1_cert_store(ctx.get(), roots);
      }
      if (config.client_session_cache) {
        // The client flag is what makes the library call NewSession. The other flag keeps sessions
        // out of the context's internal store, which would vanish with this stream.
        SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(ctx.get(), NewSession);
      } else {
        SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
        SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
      }
    } else {
      if (config.get_encrypted_client_hello_keys) return Fail(ErrECHServerUnsupported);
      if (!config.get_certificate && config.certificates.empty())
        return Fail("tls: no certificates configured");
      int mode = SSL_VERIFY_NONE;
      // The mode decides only whether a certificate is requested and whether its absence is fatal.
      // Whether its chain is checked is decided in VerifyCallback, which is why RequestClientCert
      // and VerifyClientCertIfGiven share a mode.
      switch (config.client_auth) {
        case ClientAuthType::NoClientCert:
          break;
        case ClientAuthType::RequestClientCert:
        case ClientAuthType::VerifyClientCertIfGiven:
          mode = SSL_VERIFY_PEER;
          break;
        case ClientAuthType::RequireAnyClientCert:
        case ClientAuthType::RequireAndVerifyClientCert:
          mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
          break;
      }
      SSL_CTX_set_verify(ctx.get(), mode, nullptr);
      if (config.client_cas) {
        SSL_CTX_set1_verify_cert_store(ctx.get(), config.client_cas->Store());
        // The CA names sent in the CertificateRequest, so clients can pick a matching certificate.
        STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
        for (const auto& der : config.client_cas->Certificates()) {
          if (auto x = ossl::ParseDerCertificate(der)) {
            sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(x.get())));
          }
        }
        // The context takes ownership of the list and its names, so they must not be freed here.
        SSL_CTX_set_client_CA_list(ctx.get(), names);
      } else if (X509_STORE* roots = DefaultVerifyStore()) {
        SSL_CTX_set1_verify_cert_store(ctx.get(), roots);
      }
      if (!config.next_protos.empty()) SSL_CTX_set_alpn_select_cb(ctx.get(), AlpnSelect, nullptr);
      // Each stream has a context of its own, so nothing could resume: offer no sessions.
      SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
      SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
      SSL_CTX_set_num_tickets(ctx.get(), 0);
    }

    ssl.reset(SSL_new(ctx.get()));
    if (!ssl) return Fail(ossl::Failure("tls: cannot create stream"));
    SSL_set_ex_data(ssl.get(), ExIndex(), this);
    rbio = BIO_new(BIO_s_mem());
    wbio = BIO_new(BIO_s_mem());
    if (rbio == nullptr || wbio == nullptr) {
      // Until SSL_set_bio runs, the two buffers belong to this function. Freeing a null one does
      // nothing, so either allocation may be the one that failed.
      BIO_free(rbio);
      BIO_free(wbio);
      return Fail(ossl::Failure("tls: cannot create buffers"));
    }
    // An empty buffer must mean that more may come, not end of stream. The library then reports
    // SSL_ERROR_WANT_READ, the signal on which RunHandshake and DoRead feed another record.
    BIO_set_mem_eof_return(rbio, -1);
    SSL_set_bio(ssl.get(), rbio, wbio);

    if (is_client) {
      SSL_set_connect_state(ssl.get());
      const std::string& name = config.server_name;
      // The server name extension carries host names only, so an IP literal is not sent. It is
      // still given to SetExpectedName below, so the certificate is checked against it.
      if (!name.empty() && !ossl::IsIPLiteral(name)) SSL_set_tlsext_host_name(ssl.get(), name.c_str());
      if (!config.insecure_skip_verify && !name.empty())
        ossl::SetExpectedName(SSL_get0_param(ssl.get()), name);
      if (auto alpn = AlpnWire(config.next_protos); !alpn.empty()) {
        SSL_set_alpn_protos(ssl.get(), alpn.data(), static_cast<unsigned>(alpn.size()));
      }
      if (config.client_session_cache) {
        // NewSession stores under this same key and a failed handshake removes it, so it is fixed
        // here once. It stays empty on a server or without a cache.
        session_key = !name.empty() ? name : inner->RemoteAddr().String();
        if (auto s = config.client_session_cache->Get(session_key)) {
          SSL_set_session(ssl.get(), s.get());
        }
      }
    } else {
      SSL_set_accept_state(ssl.get());
    }
    return {};
  }

  // Makes certificate validity dates be judged by the configured clock instead of the system's.
  // DoHandshake calls this under mu before the first handshake step.
  void SetVerifyTime() {
    if (!config.time) return;
    auto t = std::chrono::system_clock::to_time_t(config.time());
    X509_VERIFY_PARAM_set_time(SSL_get0_param(ssl.get()), t);
  }

  Task<Result<void>> RunHandshake() {
    for (;;) {
      std::vector<uint8_t> out;
      int rc = 0;
      int err = 0;
      {
        std::lock_guard lock(mu);
        // SSL_get_error also looks at the thread's error queue, so the queue must be empty before
        // the call, and the result must be read before a co_await can move the coroutine to
        // another thread.
        ERR_clear_error();
        rc = SSL_do_handshake(ssl.get());
        err = SSL_get_error(ssl.get(), rc);
        out = TakeOutput();
      }
      // Whatever the outcome, the peer gets what the library wrote (an alert on failure).
      if (!out.empty()) {
        if (auto w = co_await inner->Write(out); !w) co_return Fail(w.error());
      }
      if (rc == 1) break;
      // With memory buffers, needing more input is the one outcome that can be continued; the
      // other results end the handshake.
      if (err != SSL_ERROR_WANT_READ) {
        std::lock_guard lock(mu);
        co_return Fail(FailureText("tls: handshake failed"));
      }
      {
        std::lock_guard lock(mu);
        // Buffered records are used up before reading again. If one read brought three records,
        // three passes consume them; going straight to the network could wait for a peer that is
        // itself waiting for our answer.
        if (FeedRecord()) continue;
      }
      if (auto r = co_await ReadInner(); !r) co_return Fail(r.error());
    }
    std::lock_guard lock(mu);
    // A resumed session skips the certificate callback; the connection check still applies.
    if (config.verify_connection && SSL_session_reused(ssl.get()) == 1) {
      ConnectionState st = StateLocked();
      if (auto r = config.verify_connection(st); !r) co_return Fail(r.error());
    }
    // Set only after the check above has passed, so reads and writes do not start on a refused
    // session. Records that arrived early stay in raw_in for DoRead.
    handshake_done = true;
    co_return Result<void>{};
  }

  // Reads once from the inner connection into raw_in.
  Task<Result<void>> ReadInner() {
    if (read_buf.empty()) read_buf.resize(kInnerReadSize);
    {
      std::lock_guard lock(mu);
      // Counted before the wait begins, so TakeReadAhead can tell that bytes may still land in
      // read_buf. The lock is not held across the read, which lets a writer proceed meanwhile.
      ++inner_reads;
    }
    auto r = co_await inner->Read(read_buf);
    {
      std::lock_guard lock(mu);
      --inner_reads;
    }
    if (!r) {
      std::lock_guard lock(mu);
      // An end of stream with bytes left over means the peer stopped inside a record, for example
      // after 3 of the 5 header bytes. That becomes ErrUnexpectedEOF, while an end on a record
      // boundary stays ErrEOF.
      if (r.error().Is(common::errors::ErrEOF) && (RawAvailable() > 0 || BIO_ctrl_pending(rbio) > 0)) {
        co_return Fail(common::errors::ErrUnexpectedEOF);
      }
      co_return Fail(r.error());
    }
    std::lock_guard lock(mu);
    AppendRaw(std::span<const uint8_t>(read_buf.data(), *r));
    co_return Result<void>{};
  }
};

TlsConn::TlsConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsConn::~TlsConn() = default;

Result<std::shared_ptr<TlsConn>> TlsConn::New(common::net::ConnPtr inner, const Config& config,
                                              bool is_client) {
  auto impl = std::make_shared<Impl>();
  impl->inner = std::move(inner);
  impl->config = config;
  impl->is_client = is_client;
  if (auto r = impl->Setup(); !r) return Fail(r.error());
  // The constructor is private, so std::make_shared cannot call it and the object is created with
  // new.
  return std::shared_ptr<TlsConn>(new TlsConn(std::move(impl)));
}

Result<std::shared_ptr<TlsConn>> TlsConn::Client(common::net::ConnPtr inner, const Config& config) {
  return New(std::move(inner), config, true);
}

Result<std::shared_ptr<TlsConn>> TlsConn::Server(common::net::ConnPtr inner, const Config& config) {
  return New(std::move(inner), config, false);
}

namespace {

using ImplPtr = std::shared_ptr<TlsConn::Impl>;

// Every pending operation holds the state it touches through its own frame, so the stream object may
// go away while one is pending.
Task<Result<void>> DoHandshake(ImplPtr self, common::Context ctx) {
  using namespace asio::experimental::awaitable_operators;
  TlsConn::Impl& s = *self;
  bool running = false;
  {
    std::lock_guard lock(s.mu);
    if (s.handshake_done) co_return Result<void>{};
    if (s.handshake_err) co_return Fail(*s.handshake_err);
    running = s.handshake_started;
    if (!running) {
      // Claimed under the same lock as the checks above, so exactly one caller runs the handshake
      // and the others take the waiting branch.
      s.handshake_started = true;
      s.SetVerifyTime();
    }
  }
  if (running) {
    // A reader and a writer may both start on a fresh stream: the later one takes the outcome of
    // the handshake already under way.
    if (auto w = co_await s.handshake_finished.Wait(ctx); !w) co_return Fail(w.error());
    std::lock_guard lock(s.mu);
    // The event says only that the handshake ended. The stored error tells which way, and its
    // absence means success.
    if (s.handshake_err) co_return Fail(*s.handshake_err);
    co_return Result<void>{};
  }
  Result<void> result;
  // A context that has already ended skips the network entirely, but still goes through the code
  // below, so the failure is recorded and waiters are woken.
  if (auto e = ctx.Err()) {
    result = Fail(*e);
  } else {
    // The context ending closes the inner connection, which wakes a pending read or write.
    auto watch = [](common::Context c, common::net::ConnPtr inner) -> Task<Error> {
      // The context and connection are parameters, not captures, because a coroutine's frame
      // copies its parameters while captures would live in the lambda object.
      Error e = co_await common::Wait(c);
      // Wait also ends when the handshake finished first and cancelled it.
      if (c.Err()) (void)inner->Close();
      co_return e;
    };
    auto handshake = s.RunHandshake();
    auto watching = watch(ctx, s.inner);
    // The first to finish wins and the other is cancelled: index 0 is the handshake, index 1 the
    // watcher.
    auto r = co_await (std::move(handshake) || std::move(watching));
    if (r.index() == 0) {
      result = std::get<0>(std::move(r));
      if (!result) {
        // When the context ended too, the handshake error is probably just the closed connection,
        // so the context's error is returned as the cause.
        if (auto e = ctx.Err()) result = Fail(*e);
      }
    } else {
      result = Fail(std::get<1>(r));
    }
  }
  {
    std::lock_guard lock(s.mu);
    if (!result) {
      s.handshake_err = result.error();
      // The failed attempt may have offered the cached session. Dropping it makes the next
      // connection under this key start with a full handshake.
      if (s.config.client_session_cache && !s.session_key.empty()) {
        s.config.client_session_cache->Remove(s.session_key);
      }
    }
  }
  // Must follow the store of handshake_err: a waiter woken earlier would find no error and report
  // success.
  s.handshake_finished.Set();
  co_return result;
}

// The handshake a first read or write runs, bounded by the settings' limit.
Task<Result<void>> ImplicitHandshake(ImplPtr self) {
  const auto limit = self->config.handshake_timeout;
  // A limit of zero or less means no limit.
  if (limit.count() <= 0) {
    auto background = common::Context::Background();
    co_return co_await DoHandshake(self, std::move(background));
  }
  {
    std::lock_guard lock(self->mu);
    if (self->handshake_done) co_return Result<void>{};
  }
  auto [ctx, cancel] = common::Context::WithTimeout(common::Context::Background(), limit);
  auto r = co_await DoHandshake(self, ctx);
  cancel();
  co_return r;
}

}  // namespace

Task<Result<void>> TlsConn::Handshake(common::Context ctx) { return DoHandshake(impl_, std::move(ctx)); }

ConnectionState TlsConn::State() const {
  std::lock_guard lock(impl_->mu);
  return impl_->StateLocked();
}

std::string TlsConn::NegotiatedProtocol() const { return State().negotiated_protocol; }

uint16_t TlsConn::Version() const {
  std::lock_guard lock(impl_->mu);
  // Reports 0 until the handshake is done, whereas State passes on whatever version the library
  // holds at that moment.
  return impl_->handshake_done ? static_cast<uint16_t>(SSL_version(impl_->ssl.get())) : 0;
}

Result<std::vector<uint8_t>> TlsConn::ExportKeyingMaterial(std::string_view label,
                                                           std::optional<std::span<const uint8_t>> context,
                                                           size_t length) const {
  std::lock_guard lock(impl_->mu);
  if (!impl_->handshake_done) return Fail("tls: ExportKeyingMaterial before handshake");
  // Without the extended master secret a TLS 1.2 exporter is not bound to this connection (RFC 7627).
  if (SSL_version(impl_->ssl.get()) < VersionTLS13 && SSL_get_extms_support(impl_->ssl.get()) != 1) {
    return Fail(
        "tls: ExportKeyingMaterial is unavailable when neither TLS 1.3 nor Extended Master Secret are "
        "negotiated");
  }
  std::vector<uint8_t> out(length);
  // The last argument separates an absent context from an empty one, as both are passed with size
  // 0.
  int ok = SSL_export_keying_material(impl_->ssl.get(), out.data(), out.size(), label.data(), label.size(),
                                      context ? context->data() : nullptr, context ? context->size() : 0,
                                      context ? 1 : 0);
  if (ok != 1) return Fail(ossl::Failure("tls: keying material export failed"));
  return out;
}

std::vector<uint8_t> TlsConn::TakeBufferedPlaintext() {
  std::lock_guard lock(impl_->mu);
  std::vector<uint8_t> out;
  int pending = SSL_pending(impl_->ssl.get());
  if (pending <= 0) return out;
  // Asks for exactly what is already decrypted. If a record held 500 bytes and the reader took
  // 100, this returns the other 400 without needing another record.
  out.resize(static_cast<size_t>(pending));
  size_t n = 0;
  if (SSL_read_ex(impl_->ssl.get(), out.data(), out.size(), &n) != 1) {
    ERR_clear_error();
    n = 0;
  }
  out.resize(n);
  return out;
}

std::vector<uint8_t> TlsConn::TakeRawInput() {
  std::lock_guard lock(impl_->mu);
  Impl& s = *impl_;
  // Bytes in rbio came before those in raw_in, so they must be taken first to keep the stream in
  // order.
  std::vector<uint8_t> out(BIO_ctrl_pending(s.rbio));
  if (!out.empty()) {
    int n = BIO_read(s.rbio, out.data(), static_cast<int>(out.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  out.insert(out.end(), s.raw_in.begin() + static_cast<ptrdiff_t>(s.raw_off), s.raw_in.end());
  s.raw_in.clear();
  s.raw_off = 0;
  return out;
}

size_t TlsConn::BufferedPlaintextSize() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<size_t>(std::max(SSL_pending(impl_->ssl.get()), 0));
}

size_t TlsConn::RawInputSize() const {
  std::lock_guard lock(impl_->mu);
  return BIO_ctrl_pending(impl_->rbio) + impl_->RawAvailable();
}

Result<lib::tls::ReadAhead> TlsConn::TakeReadAhead() {
  lib::tls::ReadAhead out;
  {
    std::lock_guard lock(impl_->mu);
    // A pending read could still deliver bytes after the buffers were emptied, and the new owner
    // of the connection would miss them.
    if (impl_->inner_reads > 0) return Fail(lib::tls::ErrTakeoverDuringRead);
    // An earlier error is kept. Setting this before the buffers are taken stops a reader that
    // comes in between. The lock is released first because both Take calls lock mu themselves.
    if (!impl_->read_err) impl_->read_err = lib::tls::ErrReadTakenOver;
  }
  // Reads fail from here on, so nothing moves the stores between these calls.
  out.plaintext = TakeBufferedPlaintext();
  out.raw = TakeRawInput();
  return out;
}

const common::net::ConnPtr& TlsConn::NetConn() const { return impl_->inner; }

namespace {

Task<Result<size_t>> DoRead(ImplPtr self, std::span<uint8_t> buf) {
  // An empty buffer returns at once and does not start a handshake.
  if (buf.empty()) co_return size_t{0};
  TlsConn::Impl& s = *self;
  if (!s.HandshakeDone()) {
    if (auto h = co_await ImplicitHandshake(self); !h) co_return Fail(h.error());
  }
  size_t done = 0;
  for (;;) {
    {
      std::lock_guard lock(s.mu);
      if (s.read_err) co_return Fail(*s.read_err);
      // Clearing the whole queue costs more than a record's bookkeeping: once per pass, then only when
      // a call left something behind.
      ERR_clear_error();
      for (;;) {
        size_t n = 0;
        const std::span<uint8_t> room = buf.subspan(done);
        int rc = SSL_read_ex(s.ssl.get(), room.data(), std::min<size_t>(room.size(), INT_MAX), &n);
        int err = SSL_get_error(s.ssl.get(), rc);
        // A post-handshake reply (a key update) goes out before the next record we write.
        s.CollectOutput();
        if (rc == 1) {
          if (ERR_peek_error() != 0) ERR_clear_error();
          done += n;
          // With room for 10000 bytes and records of 4000 and 3000 held, the loop goes round again
          // and returns 7000. In one-record mode it returns the first 4000 and leaves the second
          // record undecrypted.
          if (done == buf.size() || s.one_record_per_read) co_return done;
          continue;
        }
        // What was read goes first; a failure after it is the next read's.
        if (err == SSL_ERROR_ZERO_RETURN) {
          // The peer's close_notify is the regular end of the stream.
          s.read_err = common::errors::ErrEOF;
        } else if (err != SSL_ERROR_WANT_READ) {
          s.read_err = s.FailureText("tls: read failed");
        }
        if (s.read_err) {
          if (done > 0) co_return done;
          co_return Fail(*s.read_err);
        }
        // The library wants more but no whole record is held. Plaintext already copied is returned
        // instead of waiting; otherwise the break leaves the locked scope before the inner read.
        if (!s.FeedRecord()) {
          if (done > 0) co_return done;
          break;
        }
      }
    }
    if (auto r = co_await s.ReadInner(); !r) {
      std::lock_guard lock(s.mu);
      // A timeout is returned but not stored, so the caller can set a new deadline and read again.
      // Bytes of a partial record remain in raw_in.
      if (!r.error().Timeout()) s.read_err = r.error();
      co_return Fail(r.error());
    }
  }
}

Task<Result<size_t>> DoWrite(ImplPtr self, std::span<const uint8_t> buf) {
  TlsConn::Impl& s = *self;
  if (!s.HandshakeDone()) {
    if (auto h = co_await ImplicitHandshake(self); !h) co_return Fail(h.error());
  }
  size_t done = 0;
  // The body runs at least once, so an empty write still checks for shutdown and sends pending
  // output. A 150 KiB buffer goes out in chunks of 64, 64 and 22 KiB.
  do {
    std::vector<uint8_t> out;
    size_t chunk = std::min(buf.size() - done, kWriteChunk);
    {
      std::lock_guard lock(s.mu);
      if (s.write_shut) co_return Fail(ErrShutdown);
      if (chunk > 0) {
        ERR_clear_error();
        size_t n = 0;
        // The memory buffer takes whatever it is given, so anything short of the full chunk is
        // treated as a failure.
        if (SSL_write_ex(s.ssl.get(), buf.data() + done, chunk, &n) != 1 || n != chunk) {
          co_return Fail(s.FailureText("tls: write failed"));
        }
      }
      out = s.TakeOutput();
    }
    if (!out.empty()) {
      // The lock is free during this wait, so a reader can go on decrypting. If the write fails,
      // the error is returned without the count of bytes sent before.
      if (auto w = co_await s.inner->Write(out); !w) co_return Fail(w.error());
    }
    done += chunk;
  } while (done < buf.size());
  co_return done;
}

Task<Result<void>> DoCloseWrite(ImplPtr self) {
  TlsConn::Impl& s = *self;
  std::vector<uint8_t> out;
  {
    std::lock_guard lock(s.mu);
    if (!s.handshake_done) co_return Fail("tls: CloseWrite before handshake");
    if (s.write_shut) co_return Result<void>{};
    // Set before the wait below, so a later write fails with ErrShutdown even while close_notify
    // is still on its way, and a second call returns without sending another.
    s.write_shut = true;
    ERR_clear_error();
    // This only puts close_notify into wbio. The result is ignored because it tells whether the
    // peer has closed too, and reading may continue until it does.
    SSL_shutdown(s.ssl.get());
    ERR_clear_error();
    out = s.TakeOutput();
  }
  if (!out.empty()) {
    if (auto w = co_await s.inner->Write(out); !w) co_return Fail(w.error());
  }
  co_return Result<void>{};
}

}  // namespace

// The buffer is not copied and must stay valid until the task ends; the same holds for Write.
Task<Result<size_t>> TlsConn::Read(std::span<uint8_t> buf) { return DoRead(impl_, buf); }

void TlsConn::SetOneRecordPerRead(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->one_record_per_read = on;
}
Task<Result<size_t>> TlsConn::Write(std::span<const uint8_t> buf) { return DoWrite(impl_, buf); }
Task<Result<void>> TlsConn::CloseWrite() { return DoCloseWrite(impl_); }

// Closes the inner connection without sending close_notify, so a caller that wants an orderly end
// awaits CloseWrite first.
Result<void> TlsConn::Close() { return impl_->inner->Close(); }
common::net::Addr TlsConn::LocalAddr() const { return impl_->inner->LocalAddr(); }
common::net::Addr TlsConn::RemoteAddr() const { return impl_->inner->RemoteAddr(); }
// Deadlines act on the inner connection, so they also bound the reads and writes of a handshake in
// progress.
Result<void> TlsConn::SetDeadline(common::net::Deadline t) { return impl_->inner->SetDeadline(t); }
Result<void> TlsConn::SetReadDeadline(common::net::Deadline t) { return impl_->inner->SetReadDeadline(t); }
Result<void> TlsConn::SetWriteDeadline(common::net::Deadline t) { return impl_->inner->SetWriteDeadline(t); }
// The pointer is borrowed: the connection stays owned by the shared state.
common::net::Conn* TlsConn::Upstream() { return impl_->inner.get(); }

}  // namespace component::tls
