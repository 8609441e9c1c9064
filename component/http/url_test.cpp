#include "component/http/url.h"

#include <gtest/gtest.h>

namespace component::http {
namespace {

TEST(Url, ParseAndRedact) {
  struct Case {
    const char* in;
    const char* host_port;
    const char* target;
    const char* redacted;  // nullptr: parse fails
  };
  const Case cases[] = {
      {"http://example.org", "example.org:80", "/", "http://example.org/"},
      {"HTTPS://User:p%40ss@Example.org:8443/a/b?q=1#frag", "example.org:8443", "/a/b?q=1",
       "https://User:***@example.org:8443/a/b?q=1"},
      {"http://u@[::1]:81?x", "[::1]:81", "/?x", "http://u@[::1]:81/?x"},
      {"https://h:443/", "h:443", "/", "https://h:443/"},
      {"ftp://h/", "", "", nullptr},
      {"http://h:99999/", "", "", nullptr},
      {"http://h:0/", "", "", nullptr},
      {"http:///x", "", "", nullptr},
      {"http://h/a b", "", "", nullptr},
      {"http://h/a\r\nX: y", "", "", nullptr},
      {"http://h/%zz@", "h:80", "/%zz@", "http://h/%zz@"},
      {"http://u:%zz@h/", "", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = Url::Parse(c.in);
    ASSERT_EQ(u.has_value(), c.redacted != nullptr);
    if (!u) continue;
    EXPECT_EQ(u->HostPort(), c.host_port);
    EXPECT_EQ(u->target, c.target);
    EXPECT_EQ(u->Redacted(), c.redacted);
  }
  auto u = Url::Parse("https://a:p%40ss@h/");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->user, "a");
  EXPECT_EQ(u->password, "p@ss");
}

TEST(Url, Resolve) {
  auto base = Url::Parse("https://u:pw@h:8443/a/b/c?q");
  ASSERT_TRUE(base);
  struct Case {
    const char* ref;
    const char* out;
  };
  const Case cases[] = {
      {"d", "https://h:8443/a/b/d"},         {"../d?x", "https://h:8443/a/d?x"},
      {"/x/./y/../z", "https://h:8443/x/z"}, {"?only", "https://h:8443/a/b/c?only"},
      {"//other/p", "https://other/p"},      {"http://v:pw2@other:81/p", "http://v:***@other:81/p"},
      {"/../../x", "https://h:8443/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    auto r = base->Resolve(c.ref);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Redacted(), c.out);
  }
  EXPECT_FALSE(base->Resolve("gopher://x/"));
  EXPECT_FALSE(base->Resolve("/a\nb"));
}

TEST(Url, RedactUrlTextOfUnparsable) {
  EXPECT_EQ(RedactUrlText("gopher://u:secret@h/p"), "gopher://u:***@h/p");
  EXPECT_EQ(RedactUrlText("http://h/p:x@y"), "http://h/p:x@y");
  EXPECT_EQ(RedactUrlText("no url"), "no url");
}

}  // namespace
}  // namespace component::http
