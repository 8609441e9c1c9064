#include "listener/vmess/server.h"

#include <gtest/gtest.h>

namespace listener::vmess {
namespace {

TEST(ParseVmessURLTest, HostAsWrittenAndUserInformation) {
  struct Case {
    const char* url;
    VmessURL want;
  } cases[] = {
      {"vmess://alice:secret@Example.COM:8443/path?x=1", {"Example.COM:8443", "alice", "secret"}},
      {"vmess://alice@[::1]:443", {"[::1]:443", "alice", ""}},
      {"vmess://127.0.0.1:443", {"127.0.0.1:443", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = ParseVmessURL(c.url);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->host, c.want.host);
    EXPECT_EQ(r->user, c.want.user);
    EXPECT_EQ(r->password, c.want.password);
  }
  EXPECT_FALSE(ParseVmessURL("vmess://a b:1"));
}

}  // namespace
}  // namespace listener::vmess
