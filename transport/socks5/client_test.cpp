/*
 * Plays scripted server answers to ClientHandshake over a loopback connection and checks what it
 * wrote, what it left unread and how it ended. Exchange sends the whole script first and
 * half-closes, so a script that stops early shows up as an end-of-stream error and not as a hang.
 * A second test covers arguments that must be refused before a single byte goes out.
 */
#include "transport/socks5/client.h"

#include <gtest/gtest.h>

#include "transport/socks5/exchange_testutil.h"
#include "transport/socks5/server_handshaker.h"

namespace transport::socks5 {
namespace {

using testutil::Exchange;
using testutil::S;

const std::string kBound = S({1, 127, 0, 0, 1, 0x04, 0x38});

struct Case {
  std::string name;
  bool with_user;
  std::string server;   // what the server sends
  std::string written;  // what the client must write, after the greeting
  std::optional<uint8_t> reply_code;
  const common::Error* err;
  std::string unread;  // server bytes the client must leave
};

TEST(Socks5Client, Negotiations) {
  auto target = *ParseAddr("host.test:80");
  const std::string request = S({5, 1, 0, 3, 9}) + "host.test" + S({0, 80});
  const std::string login = S({1, 5}) + "alice" + S({6}) + "secret";
  // End of stream has two forms. Address type 4 needs 16 + 2 more bytes and gets 3, hence
  // ErrUnexpectedEOF; a script that stops between two messages gives ErrEOF. With address type 7
  // no length can be derived, so 1, 2, 3 stay unread.
  const std::vector<Case> cases = {
      {"no auth", false, S({5, 0, 5, 0, 0}) + kBound + "data", request, {}, nullptr, "data"},
      {"login", true, S({5, 2, 1, 0, 5, 0, 0}) + kBound, login + request, {}, nullptr, ""},
      {"login refused", true, S({5, 2, 1, 1}), login, {}, &ErrRejectedUserPass, ""},
      {"login asked without user", false, S({5, 2}), "", {}, &ErrAuthFailed, ""},
      {"no acceptable method", false, S({5, 0xFF}), "", {}, &ErrNeedAuth, ""},
      {"not SOCKS5", false, S({4, 0}), "", {}, &ErrVersion, ""},
      // The refusal is reported once the whole reply is read, so what follows stays in step.
      {"refused", false, S({5, 0, 5, 5, 0}) + kBound + "next", request, 5, nullptr, "next"},
      {"refused, domain bound", false, S({5, 0, 5, 4, 0, 3, 1, 'h', 0, 1}), request, 4, nullptr, ""},
      {"truncated bound address",
       false,
       S({5, 0, 5, 0, 0, 4, 1, 2, 3}),
       request,
       {},
       &common::errors::ErrUnexpectedEOF,
       ""},
      {"bad bound address type", false, S({5, 0, 5, 0, 0, 7, 1, 2, 3}), request, ErrAddressNotSupported,
       nullptr, S({1, 2, 3})},
      {"ends before the reply", false, S({5, 0}), request, {}, &common::errors::ErrEOF, ""},
  };
  SocksUser user{"alice", "secret"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto x = Exchange(c.server, [&](common::net::ConnPtr conn) {
      return ClientHandshake(*conn, target, CmdConnect, c.with_user ? &user : nullptr);
    });
    // The greeting offers exactly one method: 2 (login) with a user, 0 without.
    EXPECT_EQ(x.written, S({5, 1, c.with_user ? 2 : 0}) + c.written);
    EXPECT_EQ(x.unread, c.unread);
    if (c.reply_code) {
      ASSERT_FALSE(x.result);
      EXPECT_EQ(ReplyCodeOf(x.result.error()), c.reply_code) << x.result.error().Text();
    } else if (c.err) {
      ASSERT_FALSE(x.result);
      EXPECT_TRUE(x.result.error().Is(*c.err)) << x.result.error().Text();
    } else {
      ASSERT_TRUE(x.result) << x.result.error().Text();
      EXPECT_EQ(x.result->String(), "127.0.0.1:1080");
    }
  }
}

// A length byte holds at most 255, so a name of 256 cannot be sent. The second target has 4 of the
// 7 bytes an IPv4 address takes: type, four address bytes and port.
TEST(Socks5Client, RefusesWhatItCannotSend) {
  SocksUser long_name{std::string(256, 'u'), "p"};
  auto target = *ParseAddr("1.2.3.4:80");
  auto x = Exchange(
      "", [&](common::net::ConnPtr conn) { return ClientHandshake(*conn, target, CmdConnect, &long_name); });
  EXPECT_FALSE(x.result);
  EXPECT_EQ(x.written, "");
  const std::string truncated = S({1, 1, 2, 3});
  auto y = Exchange("", [&](common::net::ConnPtr conn) {
    return ClientHandshake(*conn, {reinterpret_cast<const uint8_t*>(truncated.data()), truncated.size()},
                           CmdConnect, nullptr);
  });
  ASSERT_FALSE(y.result);
  EXPECT_TRUE(y.result.error().Is(ErrAddressInvalid));
  EXPECT_EQ(y.written, "");
}

}  // namespace
}  // namespace transport::socks5
