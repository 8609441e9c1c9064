/*
 * Checks two callback wrappers around an outbound stream: one reports the result of the first
 * write, the other runs a function ahead of the first close. A fake stream stands in for the
 * network, so a test can choose whether writes fail and can count the closes that reach it. Writes
 * are awaited on a local io_context, while closes are plain synchronous calls.
 */
#include "common/net/callback.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace common::net {
namespace {

namespace asio = boost::asio;

// An outbound stream whose writes fail while `fail_writes` is set; counts closes.
class FakeOutbound final : public constant::Conn {
 public:
  Task<Result<size_t>> Read(std::span<uint8_t>) override { co_return Fail(errors::ErrEOF); }
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (fail_writes) co_return Fail(Error("write broke"));
    co_return b.size();
  }
  Result<void> Close() override {
    closes++;
    // The count goes up before the check, so the first close succeeds and later ones fail. That
    // lets a test tell whether a repeated close was passed through.
    if (closes > 1) return Fail(errors::ErrClosed);
    return {};
  }
  Addr LocalAddr() const override { return {}; }
  Addr RemoteAddr() const override { return {}; }
  Result<void> SetDeadline(Deadline) override { return {}; }
  Result<void> SetReadDeadline(Deadline) override { return {}; }
  Result<void> SetWriteDeadline(Deadline) override { return {}; }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {"proxy"}; }
  constant::Chain ProviderChains() const override { return {""}; }
  std::string RemoteDestination() const override { return "example.com"; }
  bool fail_writes = false;
  int closes = 0;
};

// Runs one task to its end and returns its value; an exception thrown in the task comes out of
// get().
template <typename T>
T Await(asio::io_context& io, Task<T> t) {
  auto f = asio::co_spawn(io, std::move(t), asio::use_future);
  // A finished run leaves the io_context stopped, and without the restart a second call would
  // return from run() at once and then block in get().
  io.restart();
  io.run();
  return f.get();
}

TEST(FirstWriteCallBackConn, ReportsOnlyTheFirstWrite) {
  asio::io_context io;
  for (bool first_fails : {true, false}) {
    auto inner = std::make_shared<FakeOutbound>();
    inner->fail_writes = first_fails;
    std::vector<std::string> seen;
    auto c = NewFirstWriteCallBackConn(inner, [&](const Error* e) { seen.push_back(e ? e->Text() : "ok"); });
    // Writes may not bypass the wrapper until the first one has been seen, or the callback would
    // miss it. Reads are of no interest to it and may bypass it from the start.
    EXPECT_FALSE(c->WriterReplaceable());
    EXPECT_TRUE(c->ReaderReplaceable());
    EXPECT_EQ(c->Chains(), constant::Chain{"proxy"});
    EXPECT_EQ(c->RemoteDestination(), "example.com");
    auto r = Await(io, c->Write({}));  // an empty write counts
    EXPECT_EQ(r.has_value(), !first_fails);
    // The second write gets the opposite outcome, so a wrongly repeated report would show up as an
    // extra, different entry in `seen`.
    inner->fail_writes = !first_fails;
    const uint8_t b[1] = {1};
    (void)Await(io, c->Write(b));
    EXPECT_EQ(seen, (std::vector<std::string>{first_fails ? "write broke" : "ok"}));
    EXPECT_TRUE(c->WriterReplaceable());
  }
}

TEST(CloseCallbackConn, RunsCloseFuncOnceBeforeEveryClose) {
  auto inner = std::make_shared<FakeOutbound>();
  int runs = 0;
  // Starts at -1, a value the close count cannot have, so 0 proves that the function ran and that
  // it ran before the inner close.
  int closes_seen_by_func = -1;
  auto c = NewCloseCallbackConn(inner, [&] {
    runs++;
    closes_seen_by_func = inner->closes;
  });
  EXPECT_TRUE(c->Close());
  auto second = c->Close();
  EXPECT_TRUE(IsError(second, errors::ErrClosed));  // the wrapped result, each time
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(closes_seen_by_func, 0);
  EXPECT_EQ(inner->closes, 2);

  int direct_runs = 0;
  auto inner2 = std::make_shared<FakeOutbound>();
  // The function belongs to the wrapper: closing the inner stream directly goes past it and must
  // not run it.
  auto c2 = NewCloseCallbackConn(inner2, [&] { direct_runs++; });
  (void)inner2->Close();
  EXPECT_EQ(direct_runs, 0);
}

}  // namespace
}  // namespace common::net
