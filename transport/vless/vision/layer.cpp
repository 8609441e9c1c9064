#include "transport/vless/vision/layer.h"

#include "component/tls/tls_conn.h"
#include "lib/tls/stream.h"
#include "transport/vless/encryption/common_conn.h"

namespace transport::vless::vision {

namespace {

using common::Result;

ReadAhead From(lib::tls::ReadAhead&& r) { return ReadAhead{std::move(r.plaintext), std::move(r.raw)}; }

// The TLS streams write every record to their inner connection before a write returns, so there is
// nothing left to flush once the writer's own writes have completed.
class OpenSslLayer final : public OuterLayer {
 public:
  // Past the switch to direct copy the records are not this session's: none may be decrypted early.
  explicit OpenSslLayer(component::tls::TlsConn* conn) : conn_(conn) { conn_->SetOneRecordPerRead(); }
  common::net::ConnPtr NetConn() const override { return conn_->NetConn(); }
  std::optional<TlsState> Tls() const override {
    return TlsState{.handshake_complete = conn_->State().handshake_complete, .version = conn_->Version()};
  }
  Result<ReadAhead> TakeReadAhead() override {
    auto r = conn_->TakeReadAhead();
    if (!r) return common::Fail(r.error());
    return From(std::move(*r));
  }
  common::net::Task<Result<void>> Flush() override { co_return Result<void>{}; }

 private:
  component::tls::TlsConn* conn_;
};

class EngineLayer final : public OuterLayer {
 public:
  explicit EngineLayer(lib::tls::Stream* stream) : stream_(stream) {}
  common::net::ConnPtr NetConn() const override { return stream_->NetConn(); }
  std::optional<TlsState> Tls() const override {
    const uint16_t version = stream_->Info().version;
    return TlsState{.handshake_complete = version != 0, .version = version};
  }
  Result<ReadAhead> TakeReadAhead() override {
    auto r = stream_->TakeReadAhead();
    if (!r) return common::Fail(r.error());
    return From(std::move(*r));
  }
  common::net::Task<Result<void>> Flush() override { co_return Result<void>{}; }

 private:
  lib::tls::Stream* stream_;
};

// The encryption stream needs no TLS check. Its writes, too, are on the stream below once they return.
// It does not track reads in flight: the Vision reader, its only reader, takes the stores between
// its own reads.
class EncryptionLayer final : public OuterLayer {
 public:
  explicit EncryptionLayer(encryption::CommonConn* conn) : conn_(conn) {}
  common::net::ConnPtr NetConn() const override { return conn_->NetConn(); }
  std::optional<TlsState> Tls() const override { return std::nullopt; }
  Result<ReadAhead> TakeReadAhead() override {
    ReadAhead r;
    r.plaintext = conn_->TakeBufferedPlaintext();
    r.raw = conn_->TakeRawInput();
    return r;
  }
  common::net::Task<Result<void>> Flush() override { co_return Result<void>{}; }

 private:
  encryption::CommonConn* conn_;
};

}  // namespace

std::shared_ptr<OuterLayer> AsOuterLayer(common::net::Conn* conn) {
  if (conn == nullptr) return nullptr;
  if (auto* own = dynamic_cast<OuterLayer*>(conn))
    return std::shared_ptr<OuterLayer>(std::shared_ptr<void>(), own);
  if (auto* t = dynamic_cast<component::tls::TlsConn*>(conn)) return std::make_shared<OpenSslLayer>(t);
  if (auto* s = dynamic_cast<lib::tls::Stream*>(conn)) return std::make_shared<EngineLayer>(s);
  if (auto* e = dynamic_cast<encryption::CommonConn*>(conn)) return std::make_shared<EncryptionLayer>(e);
  return nullptr;
}

}  // namespace transport::vless::vision
