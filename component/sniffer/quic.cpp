/*
 * Wraps a flow's packet sender so that the server name can be read from passing datagrams while
 * they are forwarded. Send feeds datagrams to the Initial parser until sniffing closes; CRYPTO
 * bytes gather in stream_, and a whole ClientHello puts its name in result_. DoSniff waits for
 * that close or the timeout, applies a name if there is one, then hands over to the wrapped
 * sender. Both paths share their state under lock_, and closing is final.
 */
#include "component/sniffer/quic.h"

#include <mutex>
#include <optional>
#include <shared_mutex>

#include "common/sync/event.h"
#include "component/sniffer/quic_initial.h"
#include "component/sniffer/tls.h"

namespace component::sniffer {

namespace {

using common::Result;

class quicPacketSender final : public constant::PacketSender {
 public:
  quicPacketSender(constant::PacketSenderPtr sender, ReplaceDomain replace_domain,
                   std::chrono::steady_clock::duration wait)
      : replaceDomain_(std::move(replace_domain)), sender_(std::move(sender)), wait_(wait) {}

  void AddMapping(const constant::Metadata& requested, const constant::Metadata& rewritten) override {
    sender_->AddMapping(requested, rewritten);
  }
  void Close() override {
    sender_->Close();
    close();
  }
  constant::Task<Result<void>> DoSniff(constant::MetadataPtr metadata) override;
  constant::Task<void> Process(constant::PacketConnPtr conn,
                               std::shared_ptr<constant::WriteBackProxy> proxy) override {
    return sender_->Process(std::move(conn), std::move(proxy));
  }
  common::IP RestoreReadFrom(const common::IP& from) const override { return sender_->RestoreReadFrom(from); }
  void Send(constant::PacketAdapterPtr packet) override {
    bool closed;
    {
      std::shared_lock lock(lock_);
      closed = closed_;
    }
    // A parse failure only ends the sniffing; the packet is still forwarded. Its data has to be
    // read before the packet is moved away.
    if (!closed && !readQuicData(packet->Data())) close();
    sender_->Send(std::move(packet));
  }

 private:
  Result<void> readQuicData(std::span<const uint8_t> datagram);
  Result<void> tryAssemble();
  void close() {
    std::unique_lock lock(lock_);
    closeLocked();
  }
  // Needs lock_ held exclusively. The early return makes a repeated close a no-op, so the buffer
  // is released and the event set once.
  void closeLocked() {
    if (closed_) return;
    closed_ = true;
    chClose_.Set();
    stream_.Release();
  }

  mutable std::shared_mutex lock_;
  CryptoStream stream_;  // ranges and buffer
  std::optional<std::string> result_;
  ReplaceDomain replaceDomain_;
  constant::PacketSenderPtr sender_;
  common::sync::Event chClose_;
  bool closed_ = false;
  std::chrono::steady_clock::duration wait_;
};

Result<void> quicPacketSender::readQuicData(std::span<const uint8_t> datagram) {
  auto sink = [this](uint64_t offset, std::span<const uint8_t> data) -> Result<bool> {
    // Taken per CRYPTO frame, so decryption runs without the lock. closed_ is checked again
    // because a timeout may have released stream_ since Send looked.
    std::unique_lock lock(lock_);
    if (closed_) return false;
    stream_.Add(offset, data);
    return true;
  };
  auto packet = ReadQuicInitial(datagram, sink);
  if (!packet) return common::Fail(packet.error());
  // A packet of another type or a stopped walk is no failure, so sniffing is not closed on its
  // account.
  if (*packet != QuicPacket::kDone) return {};
  return tryAssemble();
}

Result<void> quicPacketSender::tryAssemble() {
  Result<std::string> name;
  {
    std::shared_lock lock(lock_);
    if (closed_ || !stream_.Complete()) return {};
    name = ReadClientHello(stream_.Data());
  }
  if (!name) return common::Fail(name.error());
  std::unique_lock lock(lock_);
  // Stored before the close, since the event set there lets DoSniff go on to read result_.
  result_ = std::move(*name);
  closeLocked();
  return {};
}

constant::Task<Result<void>> quicPacketSender::DoSniff(constant::MetadataPtr metadata) {
  auto timed = common::Context::WithTimeout(common::Context::Background(), wait_);
  auto fired = co_await chClose_.Wait(timed.first);
  timed.second();
  // The event also fires when parsing failed or the sender was closed; result is then empty and
  // the metadata is not rewritten.
  if (fired) {
    std::optional<std::string> result;
    {
      std::shared_lock lock(lock_);
      result = result_;
    }
    if (result) replaceDomain_(*metadata, *result);
  } else {
    // On timeout, closing returns the buffer and makes later calls to Send skip the parser.
    close();
  }
  co_return co_await sender_->DoSniff(std::move(metadata));
}

}  // namespace

constant::PacketSenderPtr NewQuicPacketSender(constant::PacketSenderPtr sender, ReplaceDomain replace_domain,
                                              std::chrono::steady_clock::duration wait) {
  return std::make_shared<quicPacketSender>(std::move(sender), std::move(replace_domain), wait);
}

constant::PacketSenderPtr QuicSniffer::WrapperSender(constant::PacketSenderPtr sender,
                                                     ReplaceDomain replace_domain) const {
  return NewQuicPacketSender(std::move(sender), std::move(replace_domain));
}

}  // namespace component::sniffer
