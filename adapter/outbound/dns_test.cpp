/*
 * Drives the DNS outbound through its dial and listen calls while FixedService stands in for the
 * process-wide resolver service. The fixture swaps that service in before each test and puts the
 * old one back after stopping the runtime. The datagram tests cover dropped queries, closing, a
 * full backlog and truncation, and the stream test sends two framed queries over one connection.
 * Await finishes one task at a time, so operations that must overlap are started with co_spawn and
 * collected through a future.
 */
#include "adapter/outbound/dns.h"

#include <gtest/gtest.h>

#include "adapter/outbound/outbound_testutil.h"
#include "common/runtime.h"
#include "component/resolver/resolver.h"
#include "lib/dns/msg.h"
#include "test/kit/run.h"

namespace adapter::outbound {
namespace {

using adapter::testutil::Await;
namespace dns = lib::dns;
namespace net = common::net;

// Answers every A question with `count` addresses.
class FixedService final : public component::resolver::Service {
 public:
  explicit FixedService(int count) : count_(count) {}
  Task<Result<dns::Msg>> ServeMsg(Context, dns::Msg m) override {
    dns::Msg r;
    r.SetReply(m);
    for (int i = 0; i < count_; ++i) {
      // The index is spread over the last two address bytes to keep the records distinct: 299
      // gives 10.0.1.43.
      r.answer.push_back(dns::NewRR(m.question.at(0).name, 60,
                                    dns::A{{10, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}}));
    }
    co_return r;
  }

 private:
  int count_;
};

class DnsOutboundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = component::resolver::DefaultService.exchange(std::make_shared<FixedService>(1));
  }
  // The relays the outbound started end on the engine's threads after the test has closed its ends;
  // stopping the threads leaves them queued instead of racing the process's exit.
  void TearDown() override {
    common::Shutdown();
    component::resolver::DefaultService.store(old_);
  }

  static std::vector<uint8_t> Query(uint16_t id, std::string name) {
    dns::Msg q;
    q.SetQuestion(std::move(name), dns::TypeA);
    // Set after SetQuestion, so the id the test chose is the one that gets packed.
    q.id = id;
    return *q.Pack();
  }

  // The empty braces initialize the BasicOption base, and the string is the Name.
  std::shared_ptr<Dns> out_ = NewDnsWithOption(DnsOption{{}, "dns-out"});
  component::resolver::ServicePtr old_;
};

TEST_F(DnsOutboundTest, DatagramsAreAnsweredByTheEngine) {
  auto m = std::make_shared<Metadata>();
  m->NetWork = constant::NetWork::UDP;
  auto pc = Await(out_->ListenPacketContext(Context::Background(), m));
  ASSERT_TRUE(pc);
  // The metadata had no address, so listening filled in the placeholder.
  EXPECT_EQ(m->DstIP, common::IP::V4(127, 0, 0, 2));
  const auto to = net::Socksaddr::From(common::AddrPort(common::IP::V4(203, 0, 113, 9), 5353));

  // Oversized: reported written, never answered.
  std::vector<uint8_t> big(kDnsPacketSize + 1, 0);
  EXPECT_EQ(*Await((*pc)->WriteTo(big, to)), big.size());
  auto q = Query(77, "example.com.");
  EXPECT_EQ(*Await((*pc)->WriteTo(q, to)), q.size());
  auto got = Await((*pc)->WaitReadFrom());
  ASSERT_TRUE(got) << got.error().Text();
  // The answer appears to come from the address the query was written to, not from the placeholder
  // address.
  EXPECT_EQ(got->from, to);
  // Unpacked before release, because the data is a view of the pooled block.
  auto answer = dns::Msg::Unpack(got->data);
  got->release();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->id, 77);
  ASSERT_EQ(answer->answer.size(), 1u);

  // Close wakes a pending read, and later operations fail.
  auto pending = boost::asio::co_spawn(common::CurrentLoop().get_executor(), (*pc)->WaitReadFrom(),
                                       boost::asio::use_future);
  // The short wait shows that the read is really pending; without it, the wake-up check after
  // Close would prove little.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  (void)(*pc)->Close();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(pending.get());
  EXPECT_TRUE(Await((*pc)->WriteTo(q, to)).error().Is(common::errors::ErrClosed));
}

TEST_F(DnsOutboundTest, AStalledReaderBoundsTheWaitingAnswers) {
  auto pc = Await(out_->ListenPacketContext(Context::Background(), std::make_shared<Metadata>()));
  ASSERT_TRUE(pc);
  const auto to = net::Socksaddr::FromFqdn("dns.example", 53);
  auto q = Query(9, "flood.example.");
  // Nobody reads during these 1224 writes, so about 200 of them go over the limit and are dropped
  // without an error.
  for (size_t i = 0; i < kDnsMaxWaitingAnswers + 200; ++i) {
    ASSERT_EQ(*Await((*pc)->WriteTo(q, to)), q.size());  // every write is taken at once
  }
  size_t answers = 0;
  std::array<uint8_t, 512> buf;
  for (;;) {
    // The deadline is renewed for each read, so the loop ends after two seconds without an answer,
    // not two seconds in total.
    ASSERT_TRUE((*pc)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(2)));
    if (!Await((*pc)->ReadFrom(buf))) break;
    ++answers;
  }
  // The waiting tasks, plus the one answer that may have reached the queue meanwhile.
  EXPECT_GE(answers, kDnsMaxWaitingAnswers);
  EXPECT_LE(answers, kDnsMaxWaitingAnswers + 1);
  (void)(*pc)->Close();
}

TEST_F(DnsOutboundTest, LargeAnswersAreTruncated) {
  // An A record here takes at least 16 bytes even with a compressed name, so 300 of them need 4800
  // bytes and cannot fit into 2048.
  component::resolver::DefaultService.store(std::make_shared<FixedService>(300));
  auto pc = Await(out_->ListenPacketContext(Context::Background(), std::make_shared<Metadata>()));
  ASSERT_TRUE(pc);
  auto q = Query(5, "many.example.");
  ASSERT_TRUE(Await((*pc)->WriteTo(q, net::Socksaddr::FromFqdn("dns.example", 53))));
  // Larger than the packet limit, so the size check below measures the outbound's truncation and
  // not the reader's buffer.
  std::array<uint8_t, 4096> buf;
  auto got = Await((*pc)->ReadFrom(buf));
  ASSERT_TRUE(got);
  EXPECT_LE(got->n, kDnsPacketSize);
  auto answer = dns::Msg::Unpack(std::span(buf).first(got->n));
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->truncated);
  (void)(*pc)->Close();
}

TEST_F(DnsOutboundTest, StreamsCarryLengthPrefixedMessages) {
  auto c = Await(out_->DialContext(Context::Background(), std::make_shared<Metadata>()));
  ASSERT_TRUE(c);
  std::vector<uint8_t> framed;
  for (uint16_t id : {1, 2}) {
    auto q = Query(id, "two.example.");
    // Each message is preceded by its length in two bytes, high byte first.
    framed.push_back(static_cast<uint8_t>(q.size() >> 8));
    framed.push_back(static_cast<uint8_t>(q.size()));
    framed.insert(framed.end(), q.begin(), q.end());
  }
  // The queries go out while the answers are read (pipe writes wait for their reader).
  auto written = boost::asio::co_spawn(common::CurrentLoop().get_executor(), (*c)->Write(framed),
                                       boost::asio::use_future);
  // On a stream the answers are expected in the order of the queries.
  for (uint16_t id : {1, 2}) {
    auto len = Await(adapter::testutil::ReadN(*c, 2));
    ASSERT_TRUE(len);
    // Going through uint8_t keeps a length byte of 128 or more from turning negative where char is
    // signed.
    const size_t n = (static_cast<uint8_t>((*len)[0]) << 8) | static_cast<uint8_t>((*len)[1]);
    auto body = Await(adapter::testutil::ReadN(*c, n));
    ASSERT_TRUE(body);
    auto answer = dns::Msg::Unpack(adapter::testutil::Bytes(*body));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->id, id);
  }
  EXPECT_TRUE(written.get());
  (void)(*c)->Close();
}

}  // namespace
}  // namespace adapter::outbound
