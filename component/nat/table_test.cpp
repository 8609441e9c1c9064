/*
 * Races eight threads on one key of the NAT table to check that a single sender is made and
 * shared, then deletes the key to check that the next request makes a new one.
 */
#include "component/nat/table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace component::nat {
namespace {

// Does nothing; the test needs just its pointer identity, to tell whether callers share one
// object.
class NullSender final : public constant::PacketSender {
 public:
  void AddMapping(const constant::Metadata&, const constant::Metadata&) override {}
  void Close() override {}
  common::net::Task<common::Result<void>> DoSniff(constant::MetadataPtr) override {
    co_return common::Result<void>{};
  }
  common::net::Task<void> Process(constant::PacketConnPtr,
                                  std::shared_ptr<constant::WriteBackProxy>) override {
    co_return;
  }
  common::IP RestoreReadFrom(const common::IP& ip) const override { return ip; }
  void Send(constant::PacketAdapterPtr) override {}
};

// Racing creators: the maker runs once per absent key, and every caller gets the same sender.
TEST(NatTable, GetOrCreateOncePerKey) {
  Table t;
  std::atomic<int> made{0};
  std::vector<constant::PacketSenderPtr> got(8);
  std::atomic<int> created{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto [s, loaded] = t.GetOrCreate("k", [&] {
        made.fetch_add(1);
        return std::make_shared<NullSender>();
      });
      // Each thread writes its own slot, so the vector needs no lock; it is read after the joins.
      got[i] = s;
      if (!loaded) created.fetch_add(1);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(created.load(), 1);
  for (auto& s : got) EXPECT_EQ(s, got[0]);
  t.Delete("k");
  EXPECT_EQ(t.Get("k"), nullptr);
  // `second` is false for a sender just made, so this shows that Delete emptied the key.
  EXPECT_FALSE(t.GetOrCreate("k", [] { return std::make_shared<NullSender>(); }).second);
}

}  // namespace
}  // namespace component::nat
