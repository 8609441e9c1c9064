/*
 * Feeds scripted client bytes to the server handshake and compares the replies, the unread rest
 * and the reported request. Most tests go through ServerHandshake on a loopback connection by way
 * of Exchange, which sends the script and half-closes before the handshake starts. One test drives
 * ServerHandshaker directly, to give it an empty bound address, and the last checks the
 * authenticators by themselves. The scripts are raw bytes, so a change in how the handshaker
 * splits its input shows up in the unread part.
 */
#include "transport/socks5/server.h"

#include <gtest/gtest.h>

#include "transport/socks5/exchange_testutil.h"

namespace transport::socks5 {
namespace {

using testutil::Exchange;
using testutil::S;

const std::string kConnectV4 = S({5, 1, 0, 1, 10, 1, 2, 3, 0, 80});
const std::string kLogin = S({1, 5}) + "alice" + S({6}) + "secret";

// A row expects a reply code if reply_code is set, else the sentinel in err, else success. The
// fields target, command and user are compared in failing rows too, since a failed handshake still
// reports what it had read by then.
struct Case {
  std::string name;
  bool table_auth;                    // else none
  std::string script;                 // what the client sends
  std::string written;                // what the server must write, before the bound address of a reply
  bool bound_reply;                   // the server's last write is 05 00 00 + its local address
  std::optional<uint8_t> reply_code;  // the error is this SOCKS reply code
  const common::Error* err;           // or this sentinel
  std::string target;
  uint8_t command;
  std::string user;
};

TEST(Socks5Server, Negotiations) {
  auto table = NewAuthenticator({{"alice", "secret"}});
  // Ports are big-endian: 0x14, 0xe9 is 20 * 256 + 233 = 5353. A domain length of 20 makes the
  // server wait for 22 bytes, so the 5 of "short" end in ErrUnexpectedEOF, while a stream that
  // stops right after the greeting gives ErrEOF. In the same way "ali" falls short of the 5
  // announced bytes, so no user name is reported, whereas a refused login does report one.
  const std::vector<Case> cases = {
      {"no auth connect",
       false,
       S({5, 1, 0}) + kConnectV4,
       S({5, 0}),
       true,
       {},
       nullptr,
       "10.1.2.3:80",
       1,
       ""},
      {"no auth ignores offered methods",
       false,
       S({5, 2, 0x80, 0xFE}) + kConnectV4,
       S({5, 0}),
       true,
       {},
       nullptr,
       "10.1.2.3:80",
       1,
       ""},
      {"table asks for login whatever is offered",
       true,
       S({5, 1, 0}) + kLogin + kConnectV4,
       S({5, 2, 1, 0}),
       true,
       {},
       nullptr,
       "10.1.2.3:80",
       1,
       "alice"},
      {"only user/pass offered without table: any login",
       false,
       S({5, 1, 2, 1, 3}) + "bob" + S({2}) + "pw" + S({5, 3, 0, 3, 9}) + "host.test" + S({0x14, 0xe9}),
       S({5, 2, 1, 0}),
       true,
       {},
       nullptr,
       "host.test:5353",
       3,
       "bob"},
      {"wrong password",
       true,
       S({5, 1, 2, 1, 5}) + "alice" + S({5}) + "wrong",
       S({5, 2, 1, 1}),
       false,
       {},
       &ErrAuthFailed,
       "",
       0,
       "alice"},
      {"unknown user",
       true,
       S({5, 1, 2, 1, 3}) + "eve" + S({6}) + "secret",
       S({5, 2, 1, 1}),
       false,
       {},
       &ErrAuthFailed,
       "",
       0,
       "eve"},
      {"empty user name", false, S({5, 1, 2, 1, 0}), S({5, 2, 1, 1}), false, {}, &ErrAuthFailed, "", 0, ""},
      {"empty password",
       false,
       S({5, 1, 2, 1, 3, 'b', 'o', 'b', 0}),
       S({5, 2, 1, 1}),
       false,
       {},
       &ErrAuthFailed,
       "",
       0,
       "bob"},
      {"bind gets no reply", false, S({5, 1, 0, 5, 2, 0, 1, 10, 1, 2, 3, 0, 80}), S({5, 0}), false,
       ErrCommandNotSupported, nullptr, "10.1.2.3:80", 2, ""},
      {"unknown address type", false, S({5, 1, 0, 5, 1, 0, 9}), S({5, 0}), false, ErrAddressNotSupported,
       nullptr, "", 1, ""},
      {"ends in the address",
       false,
       S({5, 1, 0, 5, 1, 0, 3, 20}) + "short",
       S({5, 0}),
       false,
       {},
       &common::errors::ErrUnexpectedEOF,
       "",
       1,
       ""},
      {"ends in the login",
       true,
       S({5, 1, 2, 1, 5}) + "ali",
       S({5, 2}),
       false,
       {},
       &common::errors::ErrUnexpectedEOF,
       "",
       0,
       ""},
      {"ends after the greeting",
       false,
       S({5, 1, 0}),
       S({5, 0}),
       false,
       {},
       &common::errors::ErrEOF,
       "",
       0,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Authenticator* auth = c.table_auth ? table.get() : nullptr;
    common::net::Addr local;
    auto x = Exchange(c.script, [&](common::net::ConnPtr conn) {
      // The local port is not known before the connection exists, so the address is taken here and
      // used below to build the reply the server should have sent.
      local = conn->LocalAddr();
      return ServerHandshake(conn, auth);
    });
    std::string want = c.written;
    if (c.bound_reply) {
      auto bound = ParseAddrToSocksAddr(local);
      want += S({5, 0, 0}) + std::string(bound->Bytes().begin(), bound->Bytes().end());
    }
    EXPECT_EQ(x.written, want);
    EXPECT_EQ(x.unread, "");
    const ServerResult& r = x.result;
    if (c.reply_code) {
      ASSERT_TRUE(r.err);
      EXPECT_EQ(ReplyCodeOf(*r.err), c.reply_code) << r.err->Text();
    } else if (c.err) {
      ASSERT_TRUE(r.err);
      EXPECT_TRUE(r.err->Is(*c.err)) << r.err->Text();
    } else {
      // The message dereferences r.err, which works because gtest evaluates it only when the check
      // fails, that is, when an error is present.
      EXPECT_FALSE(r.err) << r.err->Text();
    }
    EXPECT_EQ(r.target.empty() ? "" : r.target.String(), c.target);
    EXPECT_EQ(r.command, c.command);
    EXPECT_EQ(r.user, c.user);
  }
}

// Anything but version 5, in the greeting or in the request, ends the negotiation at once.
TEST(Socks5Server, RefusesOtherVersions) {
  auto table = NewAuthenticator({{"alice", "secret"}});
  // The unread column shows where reading stops. A greeting is read two bytes at a time, so {4, 1,
  // 0} leaves its last 0 behind; a request is judged after three bytes, so everything from the
  // address type on remains and the target stays empty.
  struct VersionCase {
    std::string name;
    bool table_auth;
    std::string script, written, unread;
  } cases[] = {
      {"greeting of SOCKS4", false, S({4, 1, 0}) + kConnectV4, "", S({0}) + kConnectV4},
      {"greeting of version 0", true, S({0, 1, 2}) + kLogin, "", S({2}) + kLogin},
      {"greeting of version 6", false, S({6, 0}) + kConnectV4, "", kConnectV4},
      {"request of SOCKS4", false, S({5, 1, 0, 4, 1, 0, 1, 10, 1, 2, 3, 0, 80}), S({5, 0}),
       S({1, 10, 1, 2, 3, 0, 80})},
      {"request of version 1 after a login", true,
       S({5, 1, 2}) + kLogin + S({1, 1, 0, 1, 10, 1, 2, 3, 0, 80}), S({5, 2, 1, 0}),
       S({1, 10, 1, 2, 3, 0, 80})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Authenticator* auth = c.table_auth ? table.get() : nullptr;
    auto x = Exchange(c.script, [&](common::net::ConnPtr conn) { return ServerHandshake(conn, auth); });
    EXPECT_EQ(x.written, c.written);
    EXPECT_EQ(x.unread, c.unread);
    ASSERT_TRUE(x.result.err);
    EXPECT_TRUE(x.result.err->Is(ErrVersion)) << x.result.err->Text();
    EXPECT_TRUE(x.result.target.empty());
  }
}

// Data sent right behind the request belongs to whatever runs after the handshake. Reading more
// than the handshaker wants would swallow the start of it.
TEST(Socks5Server, LeavesTheStreamAfterTheRequest) {
  auto x = Exchange(S({5, 1, 0}) + kConnectV4 + "GET /",
                    [](common::net::ConnPtr c) { return ServerHandshake(c, nullptr); });
  EXPECT_FALSE(x.result.err);
  EXPECT_EQ(x.unread, "GET /");
}

// The parts have the sizes Want() asks for in turn: 2, 1, 3, 1 and 6. Only the method list {0} is
// answered, with two bytes; the completed request fails without a reply because there is no
// address to name, yet its target can still be read.
TEST(Socks5Server, NoBoundAddressNoReply) {
  ServerHandshaker h(nullptr, Addr());
  for (std::string part : {S({5, 1}), S({0}), S({5, 1, 0}), S({1}), S({127, 0, 0, 1, 0, 80})}) {
    ASSERT_EQ(h.Want(), part.size());
    auto reply = h.Feed({reinterpret_cast<const uint8_t*>(part.data()), part.size()});
    if (part == S({0}))
      EXPECT_EQ(reply.size(), 2u);
    else
      EXPECT_TRUE(reply.empty());
  }
  ASSERT_TRUE(h.Finished());
  ASSERT_TRUE(h.Err());
  EXPECT_EQ(ReplyCodeOf(*h.Err()), ErrAddressNotSupported);
  EXPECT_EQ(h.Request().target.String(), "127.0.0.1:80");
}

// The refused pairs are near misses: another letter case, an extra character, an empty password, a
// shortened name, a password where none is set, and an unknown empty name. An empty password is
// valid in the table itself, although the handshaker refuses a zero password length before it
// calls Verify.
TEST(Socks5Authenticator, Table) {
  auto a = NewAuthenticator({{"alice", "secret"}, {"bob", ""}});
  EXPECT_TRUE(a->Verify("alice", "secret"));
  EXPECT_TRUE(a->Verify("bob", ""));
  for (auto [u, p] : std::vector<std::pair<std::string, std::string>>{{"alice", "secreT"},
                                                                      {"alice", "secret2"},
                                                                      {"alice", ""},
                                                                      {"alic", "secret"},
                                                                      {"bob", "x"},
                                                                      {"", ""}}) {
    EXPECT_FALSE(a->Verify(u, p)) << u << "/" << p;
  }
  // Compared as a vector, so the order of the names counts as well.
  EXPECT_EQ(a->Users(), (std::vector<std::string>{"alice", "bob"}));
  EXPECT_TRUE(AlwaysValid().Verify("any", "thing"));
  EXPECT_TRUE(AlwaysValid().Users().empty());
}

}  // namespace
}  // namespace transport::socks5
