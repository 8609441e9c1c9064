#include "transport/shadowtls/conn.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "common/buf/buffer.h"

namespace transport::shadowtls {

const common::Error ErrBadRecordMac("shadow-tls: bad record mac");

namespace {
const common::Error ErrUnexpectedRecord("shadow-tls: unexpected TLS record");
const common::Error ErrPeerAlert("shadow-tls: peer sent a TLS alert");
}  // namespace

common::net::Task<common::Result<std::vector<uint8_t>>> RecordReader::Next() {
  for (;;) {
    auto rec = NextRecord(buf_);
    if (!rec) co_return common::Fail(rec.error());
    if (*rec) {
      const size_t n = (*rec)->size;
      std::vector<uint8_t> out(buf_.begin(), buf_.begin() + n);
      buf_.erase(buf_.begin(), buf_.begin() + n);
      co_return out;
    }
    const size_t have = buf_.size();
    buf_.resize(std::max<size_t>(have + 4096, kHeaderSize + kMaxRecordPayload));
    auto r = co_await conn_->Read(std::span(buf_).subspan(have));
    buf_.resize(have + (r ? *r : 0));
    if (!r) co_return common::Fail(r.error());
  }
}

std::vector<uint8_t> RecordReader::TakeBuffered() { return std::exchange(buf_, {}); }

common::net::Task<common::Result<size_t>> RecordConn::Read(std::span<uint8_t> buf) {
  if (buf.empty()) co_return size_t{0};
  while (pos_ == pending_.size()) {
    auto rec = co_await reader_.Next();
    if (!rec) co_return common::Fail(rec.error());
    auto parsed = NextRecord(*rec);
    if (!parsed || !*parsed)
      co_return common::Fail(parsed ? common::Error(ErrUnexpectedRecord) : parsed.error());
    auto data = Open(**parsed);
    if (!data) {
      if (data.error().Is(ErrBadRecordMac)) co_await SendAlert();
      co_return common::Fail(data.error());
    }
    pending_ = std::move(*data);
    pos_ = 0;
  }
  const size_t n = std::min(buf.size(), pending_.size() - pos_);
  std::copy_n(pending_.begin() + pos_, n, buf.begin());
  pos_ += n;
  if (pos_ == pending_.size()) {
    pending_.clear();
    pos_ = 0;
  }
  co_return n;
}

common::net::Task<common::Result<size_t>> RecordConn::Write(std::span<const uint8_t> buf) {
  std::vector<uint8_t> out;
  for (size_t at = 0; at < buf.size(); at += kMaxFrameData) {
    Seal(buf.subspan(at, std::min(kMaxFrameData, buf.size() - at)), out);
  }
  if (out.empty()) co_return size_t{0};
  writing_ = true;
  auto r = co_await conn_->Write(out);
  writing_ = false;
  if (!r) co_return common::Fail(r.error());
  co_return buf.size();
}

common::net::Task<common::Result<void>> RecordConn::ReadBuffer(common::buf::Buffer& buffer) {
  return Conn::ReadBuffer(buffer);
}

common::net::Task<common::Result<void>> RecordConn::WriteBuffer(common::buf::Buffer& buffer) {
  return Conn::WriteBuffer(buffer);
}

common::net::Task<void> RecordConn::SendAlert() {
  // A write in flight would interleave with the alert; then the connection is only closed.
  if (!writing_) {
    static const uint8_t kBadRecordMac[] = {kAlert, 0x03, 0x03, 0x00, 0x02, 0x02, 0x14};
    std::span<const uint8_t> alert(kBadRecordMac);
    (void)co_await conn_->Write(alert);
  }
  (void)conn_->Close();
}

common::Result<std::vector<uint8_t>> V2Conn::Open(const Record& record) {
  if (record.type == kAlert) return common::Fail(ErrPeerAlert);
  if (waiting_) {
    // The cover server's records that were on their way when the server switched.
    if (record.type != kApplicationData || record.payload.size() < kChallengeSize ||
        CRYPTO_memcmp(record.payload.data(), challenge_.data(), kChallengeSize) != 0) {
      return std::vector<uint8_t>();
    }
    waiting_ = false;
    return std::vector<uint8_t>(record.payload.begin() + kChallengeSize, record.payload.end());
  }
  if (record.type != kApplicationData) return common::Fail(ErrUnexpectedRecord);
  return std::vector<uint8_t>(record.payload.begin(), record.payload.end());
}

void V2Conn::Seal(std::span<const uint8_t> data, std::vector<uint8_t>& out) {
  if (!sent_) {
    sent_ = true;
    AppendHeader(out, kApplicationData, kChallengeSize + data.size());
    out.insert(out.end(), challenge_.begin(), challenge_.end());
  } else {
    AppendHeader(out, kApplicationData, data.size());
  }
  out.insert(out.end(), data.begin(), data.end());
}

common::Result<std::vector<uint8_t>> V3Conn::Open(const Record& record) {
  if (record.type == kAlert) return common::Fail(ErrPeerAlert);
  if (record.type != kApplicationData) {
    if (client_ && leftovers_ && record.type == kHandshake) return std::vector<uint8_t>();
    return common::Fail(ErrUnexpectedRecord);
  }
  RunningHmac& mac = client_ ? keys_.server : keys_.client;
  if (VerifyFrame(mac, record.payload)) {
    leftovers_ = false;
    return std::vector<uint8_t>(record.payload.begin() + kHmacSize, record.payload.end());
  }
  if (client_ && leftovers_ && DecodeRewritten(keys_, record.payload)) return std::vector<uint8_t>();
  return common::Fail(ErrBadRecordMac);
}

void V3Conn::Seal(std::span<const uint8_t> data, std::vector<uint8_t>& out) {
  EncodeFrame(client_ ? keys_.client : keys_.server, data, out);
}

}  // namespace transport::shadowtls
