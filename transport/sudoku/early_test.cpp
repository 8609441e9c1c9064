/*
 * Plays both ends of the early handshake in one process, handing the payload vectors straight from
 * one state to the other. The first test completes a handshake, sends data both ways over a
 * connected pair, and then submits the same request again to provoke each refusal. The second runs
 * the authorize body parser over a list of good and bad inputs.
 */
#include "transport/sudoku/early.h"

#include <gtest/gtest.h>

#include "test/kit/run.h"
#include "test/kit/tcp_pair.h"
#include "transport/sudoku/kip.h"
#include "transport/sudoku/seed.h"

namespace transport::sudoku {
namespace {

constexpr char kKey[] = "early handshake key";
// A fixed clock makes the skew cases below exact offsets from the hello's timestamp.
constexpr int64_t kNow = 1700000000;

// Both sides build their tables from the client's seed, unlike Codec, which picks the seed by
// side.
TablePtr Table(const char* pattern) {
  return *NewTableWithCustom(ClientAEADSeed(kKey), "prefer_entropy", pattern);
}

EarlyCodecConfig Codec(bool server) {
  EarlyCodecConfig c;
  c.PSK = server ? ServerAEADSeed(kKey) : ClientAEADSeed(kKey);
  c.AEAD = "aes-128-gcm";
  // Turning this off exercises the packed downlink: packed writes on the server and packed reads
  // on the client.
  c.EnablePureDownlink = false;
  c.PaddingMin = 5;
  c.PaddingMax = 20;
  return c;
}

ReplayAllowFunc FreshSet() {
  auto seen = std::make_shared<std::set<std::string>>();
  // The set is shared by pointer because the callback is passed by value: every copy must see the
  // nonces recorded through the others. Insertion reports false the second time a user and nonce
  // pair appears.
  return [seen](std::string_view user, std::span<const uint8_t, 16> nonce) {
    return seen->insert(std::string(user) + std::string(nonce.begin(), nonce.end())).second;
  };
}

TEST(SudokuEarlyHandshake, HellosTravelAsBytesAndKeysMatch) {
  boost::asio::io_context io;
  // The client uses the second entry of the server's list and sends a hint, so the server has to
  // settle on a table that is not its first.
  auto second = Table("xpxvvpvv");
  const std::vector<TablePtr> server_tables = {Table(""), second};
  auto client = testkit::RunTask(
      io, EarlyClientState::New(Codec(false), second, true, kipUserHashFromKey(kKey), kKIPFeatures, kNow));
  ASSERT_TRUE(client) << client.error().Text();
  auto allow = FreshSet();
  auto server = testkit::RunTask(io, ProcessEarlyClientPayload(Codec(true), allow, server_tables,
                                                               (*client)->RequestPayload(), kNow + 30));
  ASSERT_TRUE(server) << server.error().Text();
  EXPECT_EQ((*server)->UserHash(), UserHashText(kipUserHashFromKey(kKey)));
  EXPECT_FALSE((*client)->Ready());
  auto unready = (*client)->WrapConn(testkit::ConnPair(io).first);
  ASSERT_FALSE(unready);
  EXPECT_EQ(unready.error().Text(), "early handshake not completed");
  auto done = testkit::RunTask(io, (*client)->ProcessResponse((*server)->ResponsePayload()));
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_TRUE((*client)->Ready());

  // Data written through the client's wrap reads back through the server's, both ways, with no hello.
  auto [a, b] = testkit::ConnPair(io);
  auto cw = (*client)->WrapConn(a);
  auto sw = (*server)->WrapConn(b);
  ASSERT_TRUE(cw && sw);
  // A read may return only part of the message, so the loop collects until the full length has
  // arrived or a read fails.
  auto talk = [](common::net::ConnPtr from, common::net::ConnPtr to,
                 std::string msg) -> common::net::Task<std::string> {
    (void)co_await from->Write(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
    std::string got;
    std::vector<uint8_t> buf(64);
    while (got.size() < msg.size()) {
      auto n = co_await to->Read(buf);
      if (!n) break;
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    co_return got;
  };
  EXPECT_EQ(testkit::RunTask(io, talk(*cw, *sw, "uplink bytes")), "uplink bytes");
  EXPECT_EQ(testkit::RunTask(io, talk(*sw, *cw, "downlink bytes")), "downlink bytes");

  // The same request again is a replay; an old one is out of the clock window.
  auto again = testkit::RunTask(io, ProcessEarlyClientPayload(Codec(true), allow, server_tables,
                                                              (*client)->RequestPayload(), kNow + 30));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "replay detected");
  // A new set keeps the earlier nonce out of this case. At 61 seconds the hello must be refused,
  // where 30 seconds was accepted.
  auto late = testkit::RunTask(io, ProcessEarlyClientPayload(Codec(true), FreshSet(), server_tables,
                                                             (*client)->RequestPayload(), kNow + 61));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "time skew/replay");
  // The empty request is refused before a table or the replay callback is consulted.
  auto empty = testkit::RunTask(io, ProcessEarlyClientPayload(Codec(true), allow, server_tables, {}, kNow));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "empty early payload");
}

TEST(SudokuEarlyHandshake, AuthorizeResponse) {
  struct Case {
    std::string body;
    std::string token;
    const char* error;
    size_t early;
  };
  // A null error marks a body that must parse. In the second case "aGk" carries 18 bits, which
  // gives the 2 whole bytes expected, and the blanks after it must be trimmed before decoding.
  const Case cases[] = {
      {"token=abc-_9!rest", "abc-_9", nullptr, 0},
      {"  token=abc\ned=aGk  \n", "abc", nullptr, 2},
      {"token=abc\ned=", "abc", nullptr, 0},
      {"token=", "", "empty token", 0},
      {"nothing here", "", "missing token", 0},
      {"token=abc\ned=***", "", "decode early authorize payload failed: illegal base64 data", 0},
  };
  for (const Case& c : cases) {
    auto r = parseAuthorizeResponse(c.body);
    if (c.error) {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().Text(), c.error);
    } else {
      ASSERT_TRUE(r) << c.body << ": " << r.error().Text();
      EXPECT_EQ(r->token, c.token);
      EXPECT_EQ(r->early_payload.size(), c.early);
    }
  }
}

}  // namespace
}  // namespace transport::sudoku
