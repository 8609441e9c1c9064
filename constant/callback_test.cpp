/*
 * Drives both wrappers over a fake outbound connection that keeps its own close count and a
 * settable write error. The write test records what the callback receives, and the close test
 * compares the function's run count with the fake's close count. Tasks are run to their result on
 * a local io_context.
 */
#include "constant/callback.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "test/kit/fake_conn.h"
#include "test/kit/run.h"

namespace constant {
namespace {

namespace asio = boost::asio;
namespace errors = common::errors;
using common::Error;
using common::IsError;

std::shared_ptr<testkit::FakeOutboundConn> NewFakeOutbound() {
  auto c = std::make_shared<testkit::FakeOutboundConn>();
  c->chains = {"proxy"};
  c->provider_chains = {""};
  c->remote_destination = "example.com";
  return c;
}

TEST(FirstWriteCallBackConn, ReportsOnlyTheFirstWrite) {
  asio::io_context io;
  for (bool first_fails : {true, false}) {
    auto inner = NewFakeOutbound();
    if (first_fails) inner->write_error = common::Error("write broke");
    std::vector<std::string> seen;
    // A null error stands for success, recorded here as "ok".
    auto c = NewFirstWriteCallBackConn(inner, [&](const Error* e) { seen.push_back(e ? e->Text() : "ok"); });
    EXPECT_FALSE(c->WriterReplaceable());
    EXPECT_TRUE(c->ReaderReplaceable());
    EXPECT_EQ(c->Chains(), constant::Chain{"proxy"});
    EXPECT_EQ(c->RemoteDestination(), "example.com");
    auto r = testkit::RunTask(io, c->Write({}));  // an empty write counts
    EXPECT_EQ(r.has_value(), !first_fails);
    // The second write gets the opposite outcome of the first, so a repeated or late report would
    // change the recorded list.
    inner->write_error.reset();
    if (!first_fails) inner->write_error = common::Error("write broke");
    const uint8_t b[1] = {1};
    (void)testkit::RunTask(io, c->Write(b));
    EXPECT_EQ(seen, (std::vector<std::string>{first_fails ? "write broke" : "ok"}));
    EXPECT_TRUE(c->WriterReplaceable());
  }
}

TEST(CloseCallbackConn, RunsCloseFuncOnceBeforeEveryClose) {
  auto inner = NewFakeOutbound();
  int runs = 0;
  // Stays -1 if the function never runs; 0 means it ran before the wrapped connection was closed.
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
  auto inner2 = NewFakeOutbound();
  auto c2 = NewCloseCallbackConn(inner2, [&] { direct_runs++; });
  (void)inner2->Close();
  // Closing the inner connection directly bypasses the wrapper, so the function does not run.
  EXPECT_EQ(direct_runs, 0);
}

}  // namespace
}  // namespace constant
