#include "common/net/sharded_listener.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "common/runtime.h"
#include "common/sync/event.h"

namespace common::net {

namespace {

namespace asio = boost::asio;
using Queue = asio::experimental::concurrent_channel<void(boost::system::error_code, ConnPtr)>;

class ShardedListener final : public Listener, public std::enable_shared_from_this<ShardedListener> {
 public:
  explicit ShardedListener(std::vector<ListenerPtr> shards) : shards_(std::move(shards)) {}

  // The first Accept starts one pump per shard, each on its shard's loop; the connections they take
  // then cross to the consumer's loop.
  Task<Result<ConnPtr>> Accept() override {
    Queue* q = nullptr;
    {
      std::lock_guard l(mu_);
      if (closed_) co_return Fail(errors::ErrClosed);
      if (!queue_) {
        // On a loop of the process, not the consumer's context: the pumps may still close the queue
        // after a consumer's own context has gone.
        queue_ = std::make_unique<Queue>(Loop(0).get_executor(), 0);
        pumps_ = shards_.size();
        for (size_t k = 0; k < shards_.size(); ++k) SpawnOnLoop(k, Pump(shared_from_this(), shards_[k]));
      }
      q = queue_.get();
    }
    auto [ec, conn] = co_await q->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Fail(errors::ErrClosed);
    co_return conn;
  }

  Result<void> Close() override {
    {
      std::lock_guard l(mu_);
      if (closed_) return Fail(errors::ErrClosed);
      closed_ = true;
      // A pump holding a connection no Accept will take gets its send refused and closes it.
      if (queue_) queue_->close();
    }
    for (const auto& s : shards_) (void)s->Close();
    return {};
  }

  Addr ListenAddr() const override { return shards_.front()->ListenAddr(); }
  std::vector<ListenerPtr> Shards() const override { return shards_; }

 private:
  static Task<void> Pump(std::shared_ptr<ShardedListener> self, ListenerPtr shard) {
    for (;;) {
      auto c = co_await shard->Accept();
      if (!c) break;
      const boost::system::error_code no_error;
      auto [ec] = co_await self->queue_->async_send(no_error, *c, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        (void)(*c)->Close();
        break;
      }
    }
    // The last pump to end closes the queue, which fails a pending Accept.
    if (self->pumps_.fetch_sub(1) == 1) self->queue_->close();
  }

  const std::vector<ListenerPtr> shards_;
  std::mutex mu_;
  bool closed_ = false;           // guarded by mu_
  std::unique_ptr<Queue> queue_;  // made once, under mu_
  std::atomic<size_t> pumps_{0};
};

}  // namespace

ListenerPtr NewShardedListener(std::vector<ListenerPtr> shards) {
  if (shards.size() == 1) return shards.front();
  return std::make_shared<ShardedListener>(std::move(shards));
}

Task<void> AcceptOnEach(ListenerPtr ln, std::function<Task<void>(ListenerPtr)> accept_loop) {
  auto shards = ln->Shards();
  if (shards.empty()) {
    co_await accept_loop(std::move(ln));
    co_return;
  }
  struct Runs {
    std::atomic<size_t> left;
    sync::Event done;
  };
  auto runs = std::make_shared<Runs>();
  runs->left = shards.size();
  for (size_t k = 0; k < shards.size(); ++k) {
    auto run = [](std::shared_ptr<Runs> runs, Task<void> loop) -> Task<void> {
      co_await std::move(loop);
      if (runs->left.fetch_sub(1) == 1) runs->done.Set();
    };
    SpawnOnLoop(k, run(runs, accept_loop(shards[k])));
  }
  (void)co_await runs->done.Wait();
}

ListenerPtr WrapShards(const ListenerPtr& ln, const std::function<ListenerPtr(ListenerPtr)>& wrap) {
  auto shards = ln->Shards();
  if (shards.empty()) return wrap(ln);
  for (auto& s : shards) s = wrap(std::move(s));
  return NewShardedListener(std::move(shards));
}

}  // namespace common::net
