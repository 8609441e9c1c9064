#include "common/net/deadline/deadline.h"

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cstring>
#include <variant>

#include "common/buf/buffer.h"
#include "common/net/deadline/signal.h"
#include "common/net/packet.h"
#include "common/runtime.h"

namespace common::net::deadline {

namespace asio = boost::asio;

PipeDeadline::PipeDeadline() : cancel_(std::make_shared<DeadlineSignal>()) {}

void PipeDeadline::Set(Deadline t) {
  std::lock_guard l(mu_);
  // A passed armed time counts as fired: such a signal is replaced, never re-armed.
  bool set = cancel_->Check();
  if (t == Deadline{} || t > std::chrono::steady_clock::now()) {
    if (set) {
      cancel_ = std::make_shared<DeadlineSignal>();
    }
    cancel_->Arm(t);
    return;
  }
  if (!set) cancel_->Fire();
}

std::shared_ptr<DeadlineSignal> PipeDeadline::Wait() const {
  std::lock_guard l(mu_);
  return cancel_;
}

bool PipeDeadline::Passed() const { return Wait()->Check(); }

namespace {

struct Idle {};

int64_t Ticks(Deadline t) { return t.time_since_epoch().count(); }

// The state a wrapper shares with its pending-read task: the result queue with its idle marker, the
// read deadline and the mode flags.
template <typename Item>
struct Core : std::enable_shared_from_this<Core<Item>> {
  Slot<Item> results;
  PipeDeadline pipe_deadline;
  std::atomic<int64_t> deadline{0};  // steady-clock ticks; 0 means none
  std::atomic<bool> disable_pipe{false};
  std::atomic<bool> in_read{false};

  Core() { results.Put(Item(Idle{})); }

  // The first of: an item in the queue (returned), the deadline (nullopt).
  Task<Result<std::optional<Item>>> Next() {
    if (auto item = results.TryTake()) co_return item;
    auto sig = pipe_deadline.Wait();
    auto ex = co_await asio::this_coro::executor;
    auto parker = std::make_shared<sync::Parker>(ex);
    results.Add(parker);
    sig->Add(parker);
    Result<std::optional<Item>> out = std::optional<Item>{};
    for (;;) {
      if (auto item = results.TryTake()) {
        out = std::move(item);
        break;
      }
      Deadline at;
      if (sig->Check(&at)) break;
      if (!co_await parker->Wait(at)) {
        out = Fail(errors::ErrCanceled);
        break;
      }
    }
    results.Remove(parker);
    sig->Remove(parker);
    co_return out;
  }

  // One deadline-aware read. `direct` reads the wrapped connection in place; `pending` does the read
  // of the pending-read task into memory of its own and yields a `Stored`; `deliver` turns a stored
  // result into this read's result and puts the idle marker (or the rest) back. `enforce`: the
  // wrapped connection drops read deadlines, so no read goes to it directly, where a deadline set
  // later could not reach it.
  template <typename Out, typename Stored, typename Direct, typename Pending, typename Deliver>
  Task<Result<Out>> Read(Direct direct, Pending pending, Deliver deliver, bool enforce = false) {
    // The frame holds the core, so a read may outlive its wrapper.
    auto self = this->shared_from_this();
    for (;;) {
      auto next = co_await Next();
      if (!next) co_return Fail(next.error());
      if (!*next) co_return Fail(errors::ErrTimeout);
      Item item = std::move(**next);
      if (std::holds_alternative<Idle>(item)) {
        results.Put(std::move(item));
        if (disable_pipe && !enforce) co_return co_await direct();
        if (deadline == 0 && !enforce) {
          in_read = true;
          struct Clear {
            std::atomic<bool>& flag;
            ~Clear() { flag = false; }
          } clear{in_read};
          co_return co_await direct();
        }
        auto again = results.TryTake();
        if (!again) continue;
        if (!std::holds_alternative<Idle>(*again)) {
          results.Put(std::move(*again));
          continue;
        }
        // Never cancelled: it ends when the wrapped read returns, which closing the wrapper causes.
        auto ex = co_await asio::this_coro::executor;
        auto task = [](std::shared_ptr<Core> self, Pending op) -> Task<void> {
          Stored s = co_await op();
          self->results.Put(Item(std::move(s)));
        };
        SpawnOn(ex, task(this->shared_from_this(), pending));
        continue;
      }
      if (auto* s = std::get_if<Stored>(&item)) co_return deliver(std::move(*s));
      // A result of another read form waits for a read of its own form or the deadline.
      results.Put(std::move(item));
      auto ex = co_await asio::this_coro::executor;
      co_await asio::post(ex, asio::use_awaitable);
    }
  }

  template <typename SetInner>
  Result<void> SetReadDeadline(Deadline t, SetInner set_inner, bool enforce = false) {
    if (!enforce && (disable_pipe || in_read)) {
      disable_pipe = true;
      return set_inner(t);
    }
    deadline = Ticks(t);
    pipe_deadline.Set(t);
    return {};
  }

  bool ReaderReplaceable(bool enforce = false) {
    if (enforce) return false;
    auto item = results.TryTake();
    if (!item) return false;
    bool idle = std::holds_alternative<Idle>(*item);
    results.Put(std::move(*item));
    return idle && (disable_pipe || deadline == 0);
  }
};

// ---- stream wrapper

struct StreamResult {
  std::vector<uint8_t> data;
  size_t off = 0;
  std::optional<Error> err;
};
using StreamItem = std::variant<Idle, StreamResult>;
using StreamCore = Core<StreamItem>;

class DeadlineConn final : public Conn {
 public:
  explicit DeadlineConn(ConnPtr conn) : conn_(std::move(conn)), core_(std::make_shared<StreamCore>()) {}
  ~DeadlineConn() override = default;

  Task<Result<size_t>> Read(std::span<uint8_t> p) override { return ReadInto(p, nullptr); }

  Task<Result<void>> ReadBuffer(buf::Buffer& buffer) override {
    auto n = co_await ReadInto(buffer.FreeBytes(), &buffer);
    if (!n) co_return Fail(n.error());
    co_return Result<void>{};
  }

  Task<Result<size_t>> Write(std::span<const uint8_t> p) override { return conn_->Write(p); }
  Task<Result<void>> WriteBuffer(buf::Buffer& buffer) override { return conn_->WriteBuffer(buffer); }
  Task<Result<void>> CloseWrite() override { return conn_->CloseWrite(); }
  Result<void> Close() override { return conn_->Close(); }
  Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<void> SetDeadline(Deadline t) override { return conn_->SetDeadline(t); }
  Result<void> SetWriteDeadline(Deadline t) override { return conn_->SetWriteDeadline(t); }
  Result<void> SetReadDeadline(Deadline t) override {
    return core_->SetReadDeadline(
        t, [this](Deadline d) { return conn_->SetReadDeadline(d); }, MustEnforce());
  }

  Conn* Upstream() override { return conn_.get(); }
  bool ReaderReplaceable() const override { return core_->ReaderReplaceable(MustEnforce()); }
  bool WriterReplaceable() const override { return true; }

 private:
  // Whether a layer under this one drops read deadlines (a fast-open connection before its connect);
  // the walk ends at a deadline wrapper, which enforces them for everything under it. A layer whose
  // reads may be bypassed serves no read itself: its read deadlines go on with the reads to the
  // layers below, which answer for themselves.
  bool MustEnforce() const {
    for (Conn* c = conn_.get(); c; c = c->Upstream()) {
      if (dynamic_cast<DeadlineConn*>(c)) return false;
      if (c->NeedAdditionalReadDeadline() && !c->ReaderReplaceable()) return true;
    }
    return false;
  }

  // Reads into `p`, or, when `b` is given, into `b`'s free space (p) advancing its write cursor.
  Task<Result<size_t>> ReadInto(std::span<uint8_t> p, buf::Buffer* b) {
    auto direct = [conn = conn_, p, b]() -> Task<Result<size_t>> {
      if (!b) co_return co_await conn->Read(p);
      size_t before = b->End();
      auto r = co_await conn->ReadBuffer(*b);
      if (!r) co_return Fail(r.error());
      co_return b->End() - before;
    };
    auto pending = [conn = conn_, n = p.size()]() -> Task<StreamResult> {
      StreamResult s;
      s.data.resize(n);
      auto r = co_await conn->Read(s.data);
      if (!r) {
        s.data.clear();
        s.err = r.error();
      } else {
        s.data.resize(*r);
      }
      co_return s;
    };
    auto deliver = [core = core_.get(), p, b](StreamResult s) -> Result<size_t> {
      if (s.err) {
        core->results.Put(StreamItem(Idle{}));
        return Fail(*s.err);
      }
      size_t n = std::min(p.size(), s.data.size() - s.off);
      if (n) std::memcpy(p.data(), s.data.data() + s.off, n);
      if (b) b->Extend(n);
      s.off += n;
      if (s.off >= s.data.size()) {
        core->results.Put(StreamItem(Idle{}));
      } else {
        core->results.Put(StreamItem(std::move(s)));
      }
      return n;
    };
    return core_->Read<size_t, StreamResult>(std::move(direct), std::move(pending), std::move(deliver),
                                             MustEnforce());
  }

  ConnPtr conn_;
  std::shared_ptr<StreamCore> core_;
};

// ---- packet wrappers

struct FromStored {
  Result<std::pair<std::vector<uint8_t>, Socksaddr>> r;
};

// A zero-copy read's result; releases its buffer unless handed over.
struct WaitStored {
  Result<PacketConn::WaitReadResult> r;
  explicit WaitStored(Result<PacketConn::WaitReadResult> v) : r(std::move(v)) {}
  WaitStored(WaitStored&& o) noexcept : r(std::move(o.r)) {
    if (o.r) o.r->release = nullptr;
  }
  WaitStored& operator=(WaitStored&& o) noexcept {
    if (this != &o) {
      if (r && r->release) r->release();
      r = std::move(o.r);
      if (o.r) o.r->release = nullptr;
    }
    return *this;
  }
  ~WaitStored() {
    if (r && r->release) r->release();
  }
  Result<PacketConn::WaitReadResult> Take() {
    Result<PacketConn::WaitReadResult> out = std::move(r);
    if (r) r->release = nullptr;
    return out;
  }
};

struct LibStored {
  buf::Buffer buffer;
  Result<Socksaddr> r;
};

struct WaiterStored {
  Result<PacketReadWaiter::Packet> r;
};

using PacketItem = std::variant<Idle, FromStored, WaitStored, LibStored, WaiterStored>;
using PacketCore = Core<PacketItem>;

void PutIdle(PacketCore* core) { core->results.Put(PacketItem(Idle{})); }

template <typename Base>
class PacketWrapper : public Base, public PacketUnwrap {
 public:
  explicit PacketWrapper(PacketConnPtr pc) : pc_(std::move(pc)), core_(std::make_shared<PacketCore>()) {}

  Task<Result<PacketConn::ReadResult>> ReadFrom(std::span<uint8_t> p) override {
    auto direct = [pc = pc_, p]() { return pc->ReadFrom(p); };
    auto pending = [pc = pc_, n = p.size()]() -> Task<FromStored> {
      std::vector<uint8_t> data(n);
      auto r = co_await pc->ReadFrom(data);
      if (!r) co_return FromStored{Fail(r.error())};
      data.resize(r->n);
      co_return FromStored{std::pair{std::move(data), std::move(r->from)}};
    };
    auto deliver = [core = core_.get(), p](FromStored s) -> Result<PacketConn::ReadResult> {
      PutIdle(core);
      if (!s.r) return Fail(s.r.error());
      // A datagram longer than `p` loses its tail, as a socket read would.
      size_t n = std::min(p.size(), s.r->first.size());
      if (n) std::memcpy(p.data(), s.r->first.data(), n);
      return PacketConn::ReadResult{n, std::move(s.r->second)};
    };
    return core_->template Read<PacketConn::ReadResult, FromStored>(direct, pending, deliver);
  }

  Task<Result<PacketConn::WaitReadResult>> WaitReadFrom() override {
    auto direct = [pc = pc_]() { return pc->WaitReadFrom(); };
    // The co_await result is named first: g++ 12 mis-destroys it inside an initializer.
    auto pending = [pc = pc_]() -> Task<WaitStored> {
      auto r = co_await pc->WaitReadFrom();
      co_return WaitStored(std::move(r));
    };
    auto deliver = [core = core_.get()](WaitStored s) -> Result<PacketConn::WaitReadResult> {
      PutIdle(core);
      return s.Take();
    };
    return core_->template Read<PacketConn::WaitReadResult, WaitStored>(direct, pending, deliver);
  }

  Task<Result<size_t>> WriteTo(std::span<const uint8_t> p, const Socksaddr& to) override {
    return pc_->WriteTo(p, to);
  }
  Result<void> Close() override { return pc_->Close(); }
  Addr LocalAddr() const override { return pc_->LocalAddr(); }
  Result<void> SetDeadline(Deadline t) override { return pc_->SetDeadline(t); }
  Result<void> SetWriteDeadline(Deadline t) override { return pc_->SetWriteDeadline(t); }
  Result<void> SetReadDeadline(Deadline t) override {
    return core_->SetReadDeadline(t, [this](Deadline d) { return pc_->SetReadDeadline(d); });
  }

  PacketConn* Upstream() override { return pc_.get(); }
  bool ReaderReplaceable() const override { return core_->ReaderReplaceable(); }
  bool WriterReplaceable() const override { return true; }

 protected:
  PacketConnPtr pc_;
  std::shared_ptr<PacketCore> core_;
};

class DeadlinePacketConn final : public PacketWrapper<PacketConn> {
  using PacketWrapper::PacketWrapper;
};

class DeadlineReadWaiter final : public PacketReadWaiter {
 public:
  DeadlineReadWaiter(std::shared_ptr<PacketCore> core, std::shared_ptr<PacketReadWaiter> inner)
      : core_(std::move(core)), inner_(std::move(inner)) {}

  bool InitializeReadWaiter(const ReadWaitOptions& options) override {
    return inner_->InitializeReadWaiter(options);
  }

  Task<Result<Packet>> WaitReadPacket() override {
    auto direct = [inner = inner_]() { return inner->WaitReadPacket(); };
    auto pending = [inner = inner_]() -> Task<WaiterStored> {
      auto r = co_await inner->WaitReadPacket();
      co_return WaiterStored{std::move(r)};
    };
    auto deliver = [core = core_.get()](WaiterStored s) -> Result<Packet> {
      PutIdle(core);
      return std::move(s.r);
    };
    return core_->Read<Packet, WaiterStored>(direct, pending, deliver);
  }

 private:
  std::shared_ptr<PacketCore> core_;
  std::shared_ptr<PacketReadWaiter> inner_;
};

class DeadlineLibraryPacketConn final : public PacketWrapper<LibraryPacketConn> {
 public:
  explicit DeadlineLibraryPacketConn(std::shared_ptr<LibraryPacketConn> pc)
      : PacketWrapper(pc), lib_(std::move(pc)) {}

  Task<Result<Socksaddr>> ReadPacket(buf::Buffer& buffer) override {
    auto direct = [lib = lib_, b = &buffer]() { return lib->ReadPacket(*b); };
    auto pending = [lib = lib_, n = buffer.FreeLen()]() -> Task<LibStored> {
      LibStored s{buf::Buffer::New(n), Fail(errors::ErrUnexpectedEOF)};
      s.r = co_await lib->ReadPacket(s.buffer);
      co_return s;
    };
    auto deliver = [core = core_.get(), b = &buffer](LibStored s) -> Result<Socksaddr> {
      PutIdle(core);
      if (!s.r) return Fail(s.r.error());
      b->Write(s.buffer.Bytes());  // the rest of the packet is dropped with `s`
      return std::move(*s.r);
    };
    return core_->Read<Socksaddr, LibStored>(direct, pending, deliver);
  }

  Task<Result<void>> WritePacket(buf::Buffer& buffer, const Socksaddr& destination) override {
    return lib_->WritePacket(buffer, destination);
  }

  std::shared_ptr<PacketReadWaiter> CreatePacketReadWaiter() override {
    auto inner = lib_->CreatePacketReadWaiter();
    if (!inner) return nullptr;
    return std::make_shared<DeadlineReadWaiter>(core_, std::move(inner));
  }

 private:
  std::shared_ptr<LibraryPacketConn> lib_;
};

}  // namespace

ConnPtr NewConn(ConnPtr conn) { return std::make_shared<DeadlineConn>(std::move(conn)); }

bool IsConn(Conn* conn) {
  for (Conn* c = conn; c;) {
    if (dynamic_cast<DeadlineConn*>(c)) return true;
    if (!c->ReaderReplaceable()) return false;
    c = c->Upstream();
  }
  return false;
}

PacketConnPtr NewNetPacketConn(PacketConnPtr pc) {
  if (auto lib = std::dynamic_pointer_cast<LibraryPacketConn>(pc)) {
    return std::make_shared<DeadlineLibraryPacketConn>(std::move(lib));
  }
  return std::make_shared<DeadlinePacketConn>(std::move(pc));
}

}  // namespace common::net::deadline
