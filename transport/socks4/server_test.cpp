/*
 * Runs ServerHandshake against scripted client streams and checks what it writes, what it returns
 * and what it leaves unread. Each case supplies the client's bytes and the expected outcome; one
 * loop plays them all through Exchange. The cases cover plain and 4a requests, user checks, both
 * length limits and streams that end early.
 */
#include "transport/socks4/server.h"

#include <gtest/gtest.h>

#include "transport/socks5/addr.h"
#include "transport/socks5/exchange_testutil.h"

namespace transport::socks4 {
namespace {

using testutil::Exchange;
using testutil::S;

// One scripted exchange. A null err means success, and `unread` is the part of `script` the
// handshake must leave alone, such as the "GET" sent right behind a 4a name.
struct Case {
  std::string name;
  bool table_auth;
  std::string script;
  std::string written;
  const common::Error* err;
  std::string address;
  uint8_t command;
  std::string user_id;
  std::string unread;
};

TEST(Socks4Server, Requests) {
  // The password is empty because the handshake verifies each user id with an empty one.
  auto table = socks5::NewAuthenticator({{"alice", ""}});
  const std::string v4 = S({4, 1, 0, 80, 127, 0, 0, 1});
  const std::string v4a = S({4, 1, 1, 0xBB, 0, 0, 0, 7});
  // Exactly at the limits. Two more bytes follow in the failing cases: the first is consumed and
  // refused, the second shows up in `unread`.
  const std::string long_id(MaxUserIDLen, 'u');
  const std::string long_name(MaxDomainLen, 'd');
  // A stream that stops three bytes into the header gives ErrUnexpectedEOF, since the eight-byte
  // read was partly filled. One that stops in the user id or domain gives ErrEOF, since those
  // reads take one byte each and the last got none.
  const std::vector<Case> cases = {
      {"connect", false, v4 + "alice" + S({0}), S({0, 0x5A, 0, 80, 127, 0, 0, 1}), nullptr, "127.0.0.1:80", 1,
       "alice", ""},
      {"4a", false, v4a + S({0}) + "example.test" + S({0}) + "GET", S({0, 0x5A, 1, 0xBB, 0, 0, 0, 7}),
       nullptr, "example.test:443", 1, "", "GET"},
      {"4a with empty name", false, v4a + S({0, 0}), S({0, 0x5A, 1, 0xBB, 0, 0, 0, 7}), nullptr,
       "0.0.0.7:443", 1, "", ""},
      {"0.0.0.0 is no 4a marker", false, S({4, 1, 0, 80, 0, 0, 0, 0, 0}) + "name" + S({0}),
       S({0, 0x5A, 0, 80, 0, 0, 0, 0}), nullptr, "0.0.0.0:80", 1, "", S({'n', 'a', 'm', 'e', 0})},
      {"4a with colon in name", false, v4a + S({0}) + "::1" + S({0}), S({0, 0x5A, 1, 0xBB, 0, 0, 0, 7}),
       nullptr, "[::1]:443", 1, "", ""},
      {"user accepted", true, v4 + "alice" + S({0}), S({0, 0x5A, 0, 80, 127, 0, 0, 1}), nullptr,
       "127.0.0.1:80", 1, "alice", ""},
      {"user rejected", true, v4 + "mallory" + S({0}), S({0, 0x5D, 0, 80, 127, 0, 0, 1}), &ErrRequestRejected,
       "127.0.0.1:80", 1, "mallory", ""},
      {"wrong version", false, S({5, 1, 0, 80, 127, 0, 0, 1, 0}), "", &ErrVersionMismatched, "", 0, "",
       S({0})},
      {"bind", false, S({4, 2, 0, 80, 127, 0, 0, 1, 0}), "", &ErrCommandNotSupported, "", 2, "", S({0})},
      {"longest user id", false, v4 + long_id + S({0}), S({0, 0x5A, 0, 80, 127, 0, 0, 1}), nullptr,
       "127.0.0.1:80", 1, long_id, ""},
      {"user id too long", false, v4 + long_id + "uu" + S({0}), "", &ErrUserIDTooLong, "", 1, long_id,
       S({'u', 0})},
      {"longest domain", false, v4a + S({0}) + long_name + S({0}), S({0, 0x5A, 1, 0xBB, 0, 0, 0, 7}), nullptr,
       long_name + ":443", 1, "", ""},
      {"4a with a bracket in the name", false, v4a + S({0}) + "a]b" + S({0}),
       S({0, 0x5A, 1, 0xBB, 0, 0, 0, 7}), nullptr, "a]b:443", 1, "", ""},
      {"domain too long", false, v4a + S({0}) + long_name + "dd", "", &ErrDomainTooLong, "", 1, "", "d"},
      {"ends in the header", false, S({4, 1, 0}), "", &common::errors::ErrUnexpectedEOF, "", 0, "", ""},
      {"ends in the user id", false, v4 + "ali", "", &common::errors::ErrEOF, "", 1, "ali", ""},
      {"ends in the domain", false, v4a + S({0}) + "exa", "", &common::errors::ErrEOF, "", 1, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const socks5::Authenticator* auth = c.table_auth ? table.get() : nullptr;
    auto x = Exchange(c.script, [&](common::net::ConnPtr conn) { return ServerHandshake(conn, auth); });
    EXPECT_EQ(x.written, c.written);
    EXPECT_EQ(x.unread, c.unread);
    const ServerResult& r = x.result;
    if (c.err) {
      ASSERT_TRUE(r.err);
      EXPECT_TRUE(r.err->Is(*c.err)) << r.err->Text();
    } else {
      // The streamed text is evaluated only when the expectation fails, which is when err holds a
      // value.
      EXPECT_FALSE(r.err) << r.err->Text();
    }
    // Checked for failures too: a rejected user still has an address, while a wrong version leaves
    // it empty.
    EXPECT_EQ(r.address, c.address);
    // The destination is the one the address text parses to (none for a name with a bracket).
    if (!c.err) EXPECT_EQ(r.target, socks5::ParseDestination(c.address));
    EXPECT_EQ(r.command, c.command);
    EXPECT_EQ(r.user_id, c.user_id);
  }
}

}  // namespace
}  // namespace transport::socks4
