/*
 * Turns raw peer bytes into plaintext and queued output for one TLS endpoint, doing no I/O itself.
 * Advance repeatedly asks OpenRecord for one record, which is decrypted once a read key is
 * installed and then routed by type to the handshake core, the plaintext buffer or the close flag.
 * Drain runs after calls that can make the core produce something and works through its queue in
 * order, sealing messages and swapping keys. The first failure that passes through Failed is kept
 * in error_ and answers later calls to Start, Advance, Write and KeyUpdate.
 */
#include "lib/tls/session.h"

#include <cstring>

namespace lib::tls {

const common::Error ErrShutdown = common::Error::Sentinel("tls: protocol is shutdown");

namespace {

// A null result means the code has no text here, and RemoteAlert then prints the number instead.
// kCloseNotify has no text either, but OpenRecord handles that code before it asks.
const char* AlertText(uint8_t d) {
  switch (static_cast<Alert>(d)) {
    case Alert::kUnexpectedMessage:
      return "unexpected message";
    case Alert::kBadRecordMac:
      return "bad record MAC";
    case Alert::kRecordOverflow:
      return "record overflow";
    case Alert::kHandshakeFailure:
      return "handshake failure";
    case Alert::kBadCertificate:
      return "bad certificate";
    case Alert::kUnsupportedCertificate:
      return "unsupported certificate";
    case Alert::kCertificateExpired:
      return "expired certificate";
    case Alert::kCertificateUnknown:
      return "unknown certificate";
    case Alert::kIllegalParameter:
      return "illegal parameter";
    case Alert::kUnknownCa:
      return "unknown certificate authority";
    case Alert::kDecodeError:
      return "error decoding message";
    case Alert::kDecryptError:
      return "error decrypting message";
    case Alert::kProtocolVersion:
      return "protocol version not supported";
    case Alert::kInsufficientSecurity:
      return "insufficient security level";
    case Alert::kInternalError:
      return "internal error";
    case Alert::kInappropriateFallback:
      return "inappropriate fallback";
    case Alert::kUserCanceled:
      return "user canceled";
    case Alert::kNoRenegotiation:
      return "no renegotiation";
    case Alert::kMissingExtension:
      return "missing extension";
    case Alert::kUnsupportedExtension:
      return "unsupported extension";
    case Alert::kUnrecognizedName:
      return "unrecognized name";
    case Alert::kCertificateRequired:
      return "certificate required";
    case Alert::kNoApplicationProtocol:
      return "no application protocol";
    default:
      return nullptr;
  }
}

common::Error RemoteAlert(uint8_t d) {
  const char* t = AlertText(d);
  return t ? common::Errorf("remote error: tls: {}", t) : common::Errorf("remote error: tls: alert({})", d);
}

}  // namespace

common::Result<std::unique_ptr<Session>> Session::NewClient(ClientConfig config) {
  auto core = Handshake::NewClient(std::move(config));
  if (!core) return common::Fail(core.error());
  // The constructor is private, so make_unique cannot be used here.
  return std::unique_ptr<Session>(new Session(std::move(*core)));
}

common::Result<std::unique_ptr<Session>> Session::NewServer(ServerConfig config) {
  auto core = Handshake::NewServer(std::move(config));
  if (!core) return common::Fail(core.error());
  return std::unique_ptr<Session>(new Session(std::move(*core)));
}

common::Result<void> Session::Start() {
  if (error_) return common::Fail(*error_);
  if (auto r = core_->Start(); !r) return Failed(r.error());
  return Drain();
}

void Session::Feed(std::span<const uint8_t> raw) {
  // Dropping opened bytes moves the rest of the buffer, so it waits until everything was consumed
  // or more than 64 KiB lies before raw_pos_.
  if (raw_pos_ > 0 && (raw_pos_ == raw_.size() || raw_pos_ > 64 * 1024)) {
    raw_.erase(raw_.begin(), raw_.begin() + static_cast<ptrdiff_t>(raw_pos_));
    raw_pos_ = 0;
  }
  raw_.insert(raw_.end(), raw.begin(), raw.end());
}

bool Session::NeedsInput() const {
  const size_t have = raw_.size() - raw_pos_;
  if (have < kRecordHeaderSize) return true;
  const uint8_t* h = raw_.data() + raw_pos_;
  // The length is big-endian in header bytes 3 and 4. A header ending in 00 04 needs 5 + 4 = 9
  // bytes, so with 8 buffered this is still true.
  return have < kRecordHeaderSize + (size_t{h[3]} << 8 | h[4]);
}

// The first error wins: it is stored, its alert is queued once, and later calls return it whatever
// they pass in. Drain can therefore call Failed and Advance call it again on the way out without a
// second alert.
common::Result<void> Session::Failed(const common::Error& e) {
  if (!error_) {
    error_ = e;
    SendAlert(AlertOf(e));
  }
  return common::Fail(*error_);
}

void Session::SendAlert(Alert a) {
  // Level 2 marks the alert as fatal. The result of Seal is dropped because error_ already holds
  // the reason to report.
  const uint8_t body[2] = {2, static_cast<uint8_t>(a)};
  if (write_) {
    (void)write_->Seal(ContentType::kAlert, body, 0, output_);
  } else {
    AppendPlainRecord(output_, ContentType::kAlert, body);
  }
}

common::Result<void> Session::Advance() {
  if (error_) return common::Fail(*error_);
  for (;;) {
    // After the handshake the loop stops as soon as plaintext is waiting, so data ahead of a bad
    // record can be read before that record is reported.
    if (handshake_done_ && (plain_pos_ < plain_.size() || peer_closed_)) return {};
    if (peer_closed_) return {};
    bool progressed = false;
    if (auto r = OpenRecord(progressed); !r) return Failed(r.error());
    // No progress means the next record is incomplete, which is no error: the caller feeds more
    // bytes and calls again.
    if (!progressed) return {};
  }
}

common::Result<void> Session::OpenRecord(bool& progressed) {
  if (NeedsInput()) {
    // A header alone is enough to refuse an oversized or unknown record early.
    if (raw_.size() - raw_pos_ >= kRecordHeaderSize) {
      // tls13_ starts as true, so the TLS 1.3 limit applies until the first secret arrives. A
      // header announcing 0xffff bytes fails here without waiting for its body.
      auto h = ParseRecordHeader({raw_.data() + raw_pos_, kRecordHeaderSize},
                                 tls13_ ? kMaxCiphertext13 : kMaxCiphertext12);
      if (!h) return common::Unexpected(AlertError(Alert::kRecordOverflow, h.error().Text()));
    }
    return {};
  }
  uint8_t* rec = raw_.data() + raw_pos_;
  auto h = ParseRecordHeader({rec, kRecordHeaderSize}, tls13_ ? kMaxCiphertext13 : kMaxCiphertext12);
  if (!h) return common::Unexpected(AlertError(Alert::kRecordOverflow, h.error().Text()));
  const std::span<const uint8_t> header(rec, kRecordHeaderSize);
  std::span<uint8_t> body(rec + kRecordHeaderSize, h->length);
  // The record counts as consumed before it is opened. The spans still point into raw_, which only
  // Feed and TakeUnreadRaw change, so they stay valid for the rest of this method.
  raw_pos_ += kRecordHeaderSize + h->length;
  progressed = true;
  ContentType type = h->type;
  std::span<uint8_t> data = body;
  // During a TLS 1.3 handshake a ChangeCipherSpec arrives unencrypted even after a read key
  // exists, so it skips decryption. Once the handshake is done such a record goes through Open
  // like the others.
  if (read_ && !(tls13_ && type == ContentType::kChangeCipherSpec && !handshake_done_)) {
    auto opened = read_->Open(header, body);
    if (!opened) return common::Unexpected(common::Error::AddDetail(opened.error(), Alert::kBadRecordMac));
    type = opened->first;
    data = opened->second;
  } else if (data.size() > kMaxPlaintext) {
    return common::Unexpected(AlertError(Alert::kRecordOverflow, "tls: oversized record received"));
  }
  switch (type) {
    case ContentType::kHandshake:
      if (data.empty())
        return common::Unexpected(AlertError(Alert::kUnexpectedMessage, "tls: empty handshake record"));
      // read_level_ tells the core under which key the bytes came. Drain has to run before the
      // next record is opened, since the core may have queued the read key which that record
      // needs.
      if (auto r = core_->Receive(read_level_, data); !r) return common::Fail(r.error());
      return Drain();
    case ContentType::kApplicationData:
      if (!handshake_done_ || (tls13_ && read_level_ != Level::kApplication)) {
        return common::Unexpected(
            AlertError(Alert::kUnexpectedMessage, "tls: application data before the handshake ended"));
      }
      if (plain_pos_ == plain_.size()) {
        plain_.clear();
        plain_pos_ = 0;
      }
      plain_.insert(plain_.end(), data.begin(), data.end());
      return {};
    case ContentType::kAlert:
      if (data.size() != 2)
        return common::Unexpected(AlertError(Alert::kDecodeError, "tls: malformed alert"));
      if (data[1] == static_cast<uint8_t>(Alert::kCloseNotify)) {
        peer_closed_ = true;
        return {};
      }
      // Only a warning-level no_renegotiation outside TLS 1.3 is ignored. Other alerts that get
      // here end the session, even at warning level.
      if (data[0] == 1 && !tls13_ && data[1] == static_cast<uint8_t>(Alert::kNoRenegotiation)) return {};
      return common::Fail(RemoteAlert(data[1]));
    case ContentType::kChangeCipherSpec:
      if (data.size() != 1 || data[0] != 1) {
        return common::Unexpected(AlertError(Alert::kUnexpectedMessage, "tls: malformed ChangeCipherSpec"));
      }
      if (auto r = core_->ReceiveChangeCipherSpec(); !r) return common::Fail(r.error());
      return Drain();
  }
  return common::Unexpected(AlertError(Alert::kUnexpectedMessage, "tls: unknown record type"));
}

// With a limit of 16384, 40000 bytes become records of 16384, 16384 and 7232. The body runs before
// the test, so empty data still gives one record, and SetMaxFragment never stores 0, so each round
// advances.
common::Result<void> Session::SealRecords(ContentType type, std::span<const uint8_t> data) {
  do {
    const size_t n = std::min(data.size(), max_fragment_);
    if (write_) {
      if (auto r = write_->Seal(type, data.first(n), 0, output_); !r) return r;
    } else {
      AppendPlainRecord(output_, type, data.first(n), kVersionTls12);
    }
    data = data.subspan(n);
  } while (!data.empty());
  return {};
}

// Queue order matters because a secret changes the key for what follows: data queued before a
// write secret is sealed with the old key, data after it with the new one.
common::Result<void> Session::Drain() {
  while (auto o = core_->Poll()) {
    switch (o->kind) {
      case Output::Kind::kData:
        if (auto r = SealRecords(ContentType::kHandshake, o->data); !r) return Failed(r.error());
        break;
      case Output::Kind::kChangeCipherSpec: {
        const uint8_t one = 1;
        AppendPlainRecord(output_, ContentType::kChangeCipherSpec, {&one, 1});
        sent_ccs_ = true;
        break;
      }
      case Output::Kind::kReadSecret:
      case Output::Kind::kWriteSecret: {
        const Suite* suite = FindSuite(o->secret.suite);
        if (!suite) return Failed(common::Error("tls: unknown suite"));
        tls13_ = o->secret.version == kVersionTls13;
        const bool write = o->kind == Output::Kind::kWriteSecret;
        if (write && tls13_ && !sent_ccs_) {
          // Middlebox compatibility: a ChangeCipherSpec before the first encrypted record (the
          // client's second flight, the server's EncryptedExtensions).
          const uint8_t one = 1;
          AppendPlainRecord(output_, ContentType::kChangeCipherSpec, {&one, 1});
          sent_ccs_ = true;
        }
        // TLS 1.3 derives its key and IV from the traffic secret, while TLS 1.2 gets both ready
        // made from the core.
        auto p = tls13_ ? RecordProtection::New13(*suite, o->secret.secret, write)
                        : RecordProtection::New12(*suite, o->secret.key, o->secret.iv, write);
        if (!p) return Failed(p.error());
        if (write) {
          write_ = std::move(*p);
        } else {
          read_ = std::move(*p);
          // Moves together with read_, so that OpenRecord reports the level of the key it used.
          read_level_ = o->level;
        }
        break;
      }
      case Output::Kind::kDone:
        handshake_done_ = true;
        break;
    }
  }
  return {};
}

common::Result<void> Session::Write(std::span<const uint8_t> data) {
  if (error_) return common::Fail(*error_);
  if (sent_close_) return common::Fail(ErrShutdown);
  if (!handshake_done_) return common::Fail("tls: write before the handshake ended");
  // The peer asked for a KeyUpdate, so the answer goes out first. It passes false to avoid asking
  // for one in return, and Drain installs the new write key before the data below is sealed. An
  // empty write still sends this answer.
  if (core_->KeyUpdatePending()) {
    if (auto r = core_->SendKeyUpdate(false); !r) return Failed(r.error());
    if (auto r = Drain(); !r) return r;
  }
  if (data.empty()) return {};
  if (auto r = SealRecords(ContentType::kApplicationData, data); !r) return Failed(r.error());
  return {};
}

size_t Session::Read(std::span<uint8_t> out) {
  const size_t n = std::min(out.size(), plain_.size() - plain_pos_);
  if (n == 0) return 0;  // nothing buffered: the buffer may have no storage at all
  std::memcpy(out.data(), plain_.data() + plain_pos_, n);
  plain_pos_ += n;
  return n;
}

common::Result<void> Session::KeyUpdate(bool request_peer) {
  if (error_) return common::Fail(*error_);
  // A refusal by the core is returned without being stored, so no alert is queued and later calls
  // are still served.
  if (auto r = core_->SendKeyUpdate(request_peer); !r) return r;
  return Drain();
}

void Session::CloseNotify() {
  // A second call does nothing, and after a failure the fatal alert has already been queued in
  // place of close_notify.
  if (sent_close_ || error_) return;
  sent_close_ = true;
  const uint8_t body[2] = {1, 0};
  if (write_) {
    (void)write_->Seal(ContentType::kAlert, body, 0, output_);
  } else {
    AppendPlainRecord(output_, ContentType::kAlert, body);
  }
}

std::vector<uint8_t> Session::TakePendingPlaintext() {
  std::vector<uint8_t> out(plain_.begin() + static_cast<ptrdiff_t>(plain_pos_), plain_.end());
  plain_.clear();
  plain_pos_ = 0;
  return out;
}

// The result starts at a record boundary and may end in the middle of a record. Plaintext of
// records already opened is not in it; TakePendingPlaintext returns that.
std::vector<uint8_t> Session::TakeUnreadRaw() {
  std::vector<uint8_t> out(raw_.begin() + static_cast<ptrdiff_t>(raw_pos_), raw_.end());
  raw_.clear();
  raw_pos_ = 0;
  return out;
}

}  // namespace lib::tls
