#include "transport/shadowsocks/shadowstream/stream.h"

#include <algorithm>
#include <cstring>

#include "lib/crypto/digest.h"
#include "transport/socks5/stream.h"

namespace transport::shadowsocks::shadowstream {

using common::Result;
using common::net::Task;
namespace errors = common::errors;

Conn::Conn(common::net::ConnPtr inner, CipherPtr cipher)
    : common::net::ForwardingConn(std::move(inner)), cipher_(std::move(cipher)) {}

Conn::~Conn() = default;

Result<std::vector<uint8_t>> Conn::ObtainWriteIV() {
  if (write_iv_.size() == cipher_->IVSize()) return write_iv_;
  std::vector<uint8_t> iv(cipher_->IVSize());
  if (auto ok = lib::crypto::RandomBytes(iv); !ok) return common::Fail(ok.error());
  write_iv_ = std::move(iv);
  return write_iv_;
}

Task<Result<std::vector<uint8_t>>> Conn::ObtainReadIV() {
  if (read_iv_.size() == cipher_->IVSize()) co_return read_iv_;
  std::vector<uint8_t> iv(cipher_->IVSize());
  auto got = co_await socks5::ReadFull(*conn_, iv);
  if (!got) co_return common::Fail(got.error());
  read_iv_ = std::move(iv);
  co_return read_iv_;
}

Task<Result<void>> Conn::initWriter() {
  auto iv = ObtainWriteIV();
  if (!iv) co_return common::Fail(iv.error());
  auto wrote = co_await conn_->Write(*iv);
  if (!wrote) co_return common::Fail(wrote.error());
  auto stream = cipher_->Encrypter(*iv);
  if (!stream) co_return common::Fail(stream.error());
  w_ = std::make_unique<Direction>();
  w_->stream = std::move(*stream);
  co_return Result<void>{};
}

Task<Result<void>> Conn::initReader() {
  auto iv = co_await ObtainReadIV();
  if (!iv) co_return common::Fail(iv.error());
  auto stream = cipher_->Decrypter(*iv);
  if (!stream) co_return common::Fail(stream.error());
  r_ = std::make_unique<Direction>();
  r_->stream = std::move(*stream);
  co_return Result<void>{};
}

Task<Result<void>> Conn::writeWork(size_t n) {
  auto work = std::span(w_->buf).first(n);
  if (auto ok = w_->stream->Xor(work, work); !ok) co_return common::Fail(ok.error());
  auto wrote = co_await conn_->Write(work);
  if (!wrote) co_return common::Fail(wrote.error());
  co_return Result<void>{};
}

Task<Result<size_t>> Conn::Write(std::span<const uint8_t> data) {
  if (!w_) {
    auto ok = co_await initWriter();
    if (!ok) co_return common::Fail(ok.error());
  }
  for (size_t off = 0; off < data.size();) {
    const size_t n = std::min(data.size() - off, kWorkBufSize);
    std::memcpy(w_->buf.data(), data.data() + off, n);
    auto ok = co_await writeWork(n);
    if (!ok) co_return common::Fail(ok.error());
    off += n;
  }
  co_return data.size();
}

Task<Result<size_t>> Conn::Read(std::span<uint8_t> buf) {
  if (buf.empty()) co_return size_t{0};
  if (!r_) {
    auto ok = co_await initReader();
    if (!ok) co_return common::Fail(ok.error());
  }
  auto n = co_await conn_->Read(buf);
  if (!n) co_return common::Fail(n.error());
  auto got = buf.first(*n);
  if (auto ok = r_->stream->Xor(got, got); !ok) co_return common::Fail(ok.error());
  co_return *n;
}

Task<Result<void>> Conn::ReadBuffer(common::buf::Buffer& buffer) {
  return common::net::Conn::ReadBuffer(buffer);
}

Task<Result<void>> Conn::WriteBuffer(common::buf::Buffer& buffer) {
  return common::net::Conn::WriteBuffer(buffer);
}

Task<Result<void>> Conn::CloseWrite() { return conn_->CloseWrite(); }

Task<Result<size_t>> Conn::ReadFrom(common::net::Conn& src) {
  if (!w_) {
    auto ok = co_await initWriter();
    if (!ok) co_return common::Fail(ok.error());
  }
  size_t total = 0;
  for (;;) {
    auto got = co_await src.Read(w_->buf);
    if (!got) {
      if (got.error().Is(errors::ErrEOF)) co_return total;
      co_return common::Fail(got.error());
    }
    auto ok = co_await writeWork(*got);
    if (!ok) co_return common::Fail(ok.error());
    total += *got;
  }
}

Task<Result<size_t>> Conn::WriteTo(common::net::Conn& dst) {
  if (!r_) {
    auto ok = co_await initReader();
    if (!ok) {
      if (ok.error().Is(errors::ErrEOF)) co_return size_t{0};
      co_return common::Fail(ok.error());
    }
  }
  size_t total = 0;
  for (;;) {
    auto n = co_await conn_->Read(r_->buf);
    if (!n) {
      if (n.error().Is(errors::ErrEOF)) co_return total;
      co_return common::Fail(n.error());
    }
    auto got = std::span(r_->buf).first(*n);
    if (auto ok = r_->stream->Xor(got, got); !ok) co_return common::Fail(ok.error());
    auto wrote = co_await dst.Write(got);
    if (!wrote) co_return common::Fail(wrote.error());
    total += *n;
  }
}

}  // namespace transport::shadowsocks::shadowstream
