/*
 * Gives library-shaped connections their zero-copy wait-read and builds two kinds of wrapper: one
 * keeps an owner alive, the other serialises writes. A wait-read takes a packet from the cached
 * read-waiter, or from ReadPacket into a fresh buffer, and passes it on as a span, a release
 * function and the source in the engine's form. The wrappers forward to one inner connection, and
 * their replaceable answers tell callers whether they may go round them.
 */
#include "common/net/packet.h"

#include "common/sync/mutex.h"

namespace common::net {

namespace {

constexpr size_t kLibraryPacketSize = 16384;

// Hands over a packet buffer's content; the release function returns the buffer.
PacketConn::WaitReadResult FromBuffer(buf::Buffer buffer, Socksaddr from) {
  // An empty packet is still a successful read: it gives the source with no data and no release
  // function, so a caller must test the function before calling it.
  if (buffer.IsEmpty()) return {{}, {}, std::move(from)};
  // The span points into the buffer, so the buffer moves to shared storage first and the release
  // function holds it there; the data must not be used once that function has run.
  auto holder = std::make_shared<buf::Buffer>(std::move(buffer));
  std::span<uint8_t> data = holder->Bytes();
  return {data, [holder] { holder->Release(); }, std::move(from)};
}

// A failed library read's error, its source (when it has one) given as the engine reports sources.
Error LibraryReadError(const Error& err) {
  const Socksaddr* from = PacketSource(err);
  if (!from) return err;
  return WithPacketSource(err, LibrarySource(*from));
}

// The operations every wrapper of this file forwards to `pc_` unchanged.
template <typename Base>
class Forwarder : public Base, public PacketUnwrap {
 public:
  explicit Forwarder(PacketConnPtr pc) : pc_(std::move(pc)) {}

  Addr LocalAddr() const override { return pc_->LocalAddr(); }
  Result<void> SetDeadline(Deadline t) override { return pc_->SetDeadline(t); }
  Result<void> SetReadDeadline(Deadline t) override { return pc_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(Deadline t) override { return pc_->SetWriteDeadline(t); }
  PacketConn* Upstream() override { return pc_.get(); }
  // Reads pass through unaltered, so a caller may read from Upstream() directly. The answer for
  // writes is left to the derived classes, because SerialWriter has to refuse.
  bool ReaderReplaceable() const override { return true; }

 protected:
  PacketConnPtr pc_;
};

// Forwards every PacketConn operation to `pc_` and keeps `ref_` alive for the duration of each call.
template <typename Base>
class RefForwarder : public Forwarder<Base> {
 public:
  RefForwarder(PacketConnPtr pc, std::shared_ptr<void> ref)
      : Forwarder<Base>(std::move(pc)), ref_(std::move(ref)) {}

  Task<Result<PacketConn::ReadResult>> ReadFrom(std::span<uint8_t> buf) override {
    // The copy lives in the coroutine frame, so the owner outlasts a suspended read even if the
    // wrapper and its ref_ are destroyed meanwhile.
    auto keep = ref_;
    co_return co_await pc_->ReadFrom(buf);
  }
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> buf, const Socksaddr& to) override {
    auto keep = ref_;
    co_return co_await pc_->WriteTo(buf, to);
  }
  Task<Result<PacketConn::WaitReadResult>> WaitReadFrom() override {
    auto keep = ref_;
    co_return co_await pc_->WaitReadFrom();
  }
  Result<void> Close() override {
    auto keep = ref_;
    return pc_->Close();
  }
  // A caller that writes straight to Upstream() gets no per-call copy of ref_, so it has to hold
  // this wrapper for as long as it does so.
  bool WriterReplaceable() const override { return true; }

 protected:
  using Forwarder<Base>::pc_;
  std::shared_ptr<void> ref_;
};

class RefPacketConn final : public RefForwarder<PacketConn> {
  using RefForwarder::RefForwarder;
};

class RefLibraryPacketConn final : public RefForwarder<LibraryPacketConn> {
 public:
  // The base is initialised first and copies pc, then library_ takes it. Both pointers name the
  // same connection; library_ saves a cast on each packet call.
  RefLibraryPacketConn(std::shared_ptr<LibraryPacketConn> pc, std::shared_ptr<void> ref)
      : RefForwarder(pc, std::move(ref)), library_(std::move(pc)) {}

  Task<Result<Socksaddr>> ReadPacket(buf::Buffer& buffer) override {
    auto keep = ref_;
    co_return co_await library_->ReadPacket(buffer);
  }
  Task<Result<void>> WritePacket(buf::Buffer& buffer, const Socksaddr& destination) override {
    auto keep = ref_;
    co_return co_await library_->WritePacket(buffer, destination);
  }
  std::shared_ptr<PacketReadWaiter> CreatePacketReadWaiter() override {
    return library_->CreatePacketReadWaiter();
  }

 private:
  std::shared_ptr<LibraryPacketConn> library_;
};

// Forwards everything to `pc_`; writes take `access_` for exactly one forwarded write.
template <typename Base>
class SerialWriter : public Forwarder<Base> {
 public:
  explicit SerialWriter(PacketConnPtr pc) : Forwarder<Base>(std::move(pc)) {}

  Task<Result<PacketConn::ReadResult>> ReadFrom(std::span<uint8_t> buf) override {
    return pc_->ReadFrom(buf);
  }
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> buf, const Socksaddr& to) override {
    // The guard stays in the coroutine frame until the forwarded write has finished, suspensions
    // included. If the lock cannot be had, nothing is written and the lock's error is returned.
    auto guard = co_await access_.ScopedLock();
    if (!guard) co_return Fail(guard.error());
    co_return co_await pc_->WriteTo(buf, to);
  }
  Task<Result<PacketConn::WaitReadResult>> WaitReadFrom() override { return pc_->WaitReadFrom(); }
  Result<void> Close() override { return pc_->Close(); }
  // Going straight to Upstream() would skip access_ and let two writes overlap.
  bool WriterReplaceable() const override { return false; }

 protected:
  using Forwarder<Base>::pc_;
  sync::Mutex access_;
};

class ThreadSafePacketConn final : public SerialWriter<PacketConn> {
  using SerialWriter::SerialWriter;
};

class ThreadSafeLibraryPacketConn final : public SerialWriter<LibraryPacketConn> {
 public:
  explicit ThreadSafeLibraryPacketConn(std::shared_ptr<LibraryPacketConn> pc)
      : SerialWriter(pc), library_(std::move(pc)) {}

  Task<Result<Socksaddr>> ReadPacket(buf::Buffer& buffer) override { return library_->ReadPacket(buffer); }
  Task<Result<void>> WritePacket(buf::Buffer& buffer, const Socksaddr& destination) override {
    auto guard = co_await access_.ScopedLock();
    if (!guard) co_return Fail(guard.error());
    co_return co_await library_->WritePacket(buffer, destination);
  }
  std::shared_ptr<PacketReadWaiter> CreatePacketReadWaiter() override {
    return library_->CreatePacketReadWaiter();
  }

 private:
  std::shared_ptr<LibraryPacketConn> library_;
};

}  // namespace

Socksaddr LibrarySource(const Socksaddr& destination) {
  if (destination.IsFqdn()) return destination;
  return Socksaddr{destination.addr, {}, destination.port};
}

Task<Result<PacketConn::WaitReadResult>> LibraryPacketConn::WaitReadFrom() {
  // The flag is separate from the pointer because null is a valid answer: without it, a connection
  // with no read-waiter would be asked again on every wait-read.
  if (!waiter_fetched_) {
    read_waiter_ = CreatePacketReadWaiter();
    waiter_fetched_ = true;
  }
  if (read_waiter_) {
    read_waiter_->InitializeReadWaiter({});
    auto r = co_await read_waiter_->WaitReadPacket();
    if (!r) co_return Fail(LibraryReadError(r.error()));
    co_return FromBuffer(std::move(r->buffer), LibrarySource(r->destination));
  }
  buf::Buffer buffer = buf::Buffer::New(kLibraryPacketSize);
  auto r = co_await ReadPacket(buffer);
  if (!r) co_return Fail(LibraryReadError(r.error()));
  co_return FromBuffer(std::move(buffer), LibrarySource(*r));
}

bool PacketReaderReplaceable(const PacketConn& pc) {
  auto* u = dynamic_cast<const PacketUnwrap*>(&pc);
  return u && u->ReaderReplaceable();
}

bool PacketWriterReplaceable(const PacketConn& pc) {
  auto* u = dynamic_cast<const PacketUnwrap*>(&pc);
  return u && u->WriterReplaceable();
}

PacketConnPtr NewEnhancePacketConn(PacketConnPtr pc) { return pc; }

PacketConnPtr NewRefPacketConn(PacketConnPtr pc, std::shared_ptr<void> ref) {
  // Tested first because the plain wrapper is not a LibraryPacketConn, so callers would lose the
  // packet calls. A failed cast leaves pc unchanged, and it can still be moved below.
  if (auto lib = std::dynamic_pointer_cast<LibraryPacketConn>(pc)) {
    return std::make_shared<RefLibraryPacketConn>(std::move(lib), std::move(ref));
  }
  return std::make_shared<RefPacketConn>(NewEnhancePacketConn(std::move(pc)), std::move(ref));
}

PacketConnPtr NewThreadSafePacketConn(PacketConnPtr pc) {
  if (auto lib = std::dynamic_pointer_cast<LibraryPacketConn>(pc)) {
    return std::make_shared<ThreadSafeLibraryPacketConn>(std::move(lib));
  }
  return std::make_shared<ThreadSafePacketConn>(NewEnhancePacketConn(std::move(pc)));
}

}  // namespace common::net
