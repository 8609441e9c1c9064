#include "lib/dns/svcb_text.h"

#include <gtest/gtest.h>

namespace lib::dns {
namespace {

TEST(SvcbText, EveryKeyInPresentationForm) {
  struct Case {
    SvcParam param;
    std::string text;
  } cases[] = {
      {SvcParamMandatory({SvcAlpn, SvcPort, 65000}), "mandatory=alpn,port,key65000"},
      {SvcParamAlpn({"h2", "h3"}), R"(alpn="h2,h3")"},
      // A comma inside an id is escaped in the list, the backslash again in the quoted string.
      {SvcParamAlpn({"a,b", "c\\d", "q\"x"}), R"(alpn="a\\,b,c\\\\d,q\"x")"},
      {SvcParamAlpn({std::string("\x01z", 2)}), R"(alpn="\001z")"},
      {SvcParamNoDefaultAlpn(), "no-default-alpn"},
      {SvcParamPort(8443), "port=8443"},
      {SvcParamIPv4Hint({{192, 0, 2, 1}, {198, 51, 100, 7}}), "ipv4hint=192.0.2.1,198.51.100.7"},
      {SvcParamECH({0xfe, 0x0d, 0x00}), "ech=/g0A"},
      {SvcParamIPv6Hint({{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
                         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}}),
       "ipv6hint=2001:db8::1,::ffff:192.0.2.1"},
      {SvcParam{65001, {'h', 'i', ' ', '"'}}, R"(key65001="hi \"")"},
      {SvcParam{7, {}}, "key7"},
      // Known keys whose values do not parse fall back to the generic form.
      {SvcParam{SvcPort, {1}}, R"(key3="\001")"},
      {SvcParam{SvcNoDefaultAlpn, {'x'}}, R"(key2="x")"},
      {SvcParam{SvcIPv4Hint, {1, 2, 3}}, R"(key4="\001\002\003")"},
  };
  for (const auto& c : cases) EXPECT_EQ(SvcParamString(c.param), c.text) << c.text;
}

TEST(SvcbText, RecordData) {
  EXPECT_EQ(SVCBString(SVCB{0, "svc.example.", {}}), "0 svc.example.");
  SVCB full{1, ".", {SvcParamAlpn({"h2"}), SvcParamPort(443), SvcParamIPv4Hint({{10, 0, 0, 1}})}};
  EXPECT_EQ(SVCBString(full), R"(1 . alpn="h2" port=443 ipv4hint=10.0.0.1)");
  // A record read from the wire keeps its parameters in the text.
  auto wire = Msg().SetQuestion("a.test.", TypeHTTPS);
  wire.answer.push_back(NewHTTPS("a.test.", 60, full));
  auto packed = wire.Pack();
  ASSERT_TRUE(packed);
  auto back = Msg::Unpack(*packed);
  ASSERT_TRUE(back);
  EXPECT_EQ(SVCBString(std::get<SVCB>(back->answer.at(0).data)), SVCBString(full));
}

}  // namespace
}  // namespace lib::dns
