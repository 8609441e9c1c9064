// The stream contract for the stack's TCP streams: two stacks on strands of the contract's pool,
// wired back to back, on the real clock.
#include "test/kit/conn_contract.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "lib/netstack/stack.h"

namespace lib::netstack {
namespace {

namespace asio = boost::asio;

// Both stacks; each stream's holder keeps them, so they close once both ends are gone.
struct Link {
  std::shared_ptr<Stack> a, b;
  ~Link() {
    a->Close();
    b->Close();
  }
};

struct Held {
  std::shared_ptr<Link> link;
  common::net::ConnPtr conn;
};

common::net::ConnPtr Hold(std::shared_ptr<Link> link, common::net::ConnPtr conn) {
  auto h = std::make_shared<Held>(Held{std::move(link), std::move(conn)});
  common::net::Conn* raw = h->conn.get();
  return common::net::ConnPtr(h, raw);
}

struct StackFactory : testkit::SocketTraits {
  static testkit::StreamPair Make(const asio::any_io_executor& ex) {
    auto link = std::make_shared<Link>();
    auto ea = asio::make_strand(ex), eb = asio::make_strand(ex);
    using Target = std::shared_ptr<std::weak_ptr<Stack>>;
    auto to = [](asio::any_io_executor e, Target target) {
      return [e, target](std::span<const uint8_t> p) {
        asio::post(e, [w = *target, pkt = std::vector<uint8_t>(p.begin(), p.end())] {
          if (auto s = w.lock()) s->Input(pkt);
        });
      };
    };
    auto wb = std::make_shared<std::weak_ptr<Stack>>(), wa = std::make_shared<std::weak_ptr<Stack>>();
    Options oa, ob;
    oa.local_prefixes = {*common::Prefix::Parse("10.0.0.1/32")};
    ob.accept_tcp = true;
    link->a = std::make_shared<Stack>(ea, PacketSource{{}, to(eb, wb)}, oa);
    link->b = std::make_shared<Stack>(eb, PacketSource{{}, to(ea, wa)}, ob);
    *wa = link->a;
    *wb = link->b;
    link->a->Start();
    link->b->Start();
    auto dial =
        asio::co_spawn(ex, link->a->DialTCP(*common::AddrPort::Parse("192.0.2.1:80")), asio::use_future)
            .get();
    auto acc = asio::co_spawn(ex, link->b->AcceptTCP(), asio::use_future).get();
    if (!dial || !acc) throw std::runtime_error("stack pair did not connect");
    return {Hold(link, *dial), Hold(link, acc->conn)};
  }
};

}  // namespace
}  // namespace lib::netstack

namespace testkit {
using StackTypes = ::testing::Types<lib::netstack::StackFactory>;
INSTANTIATE_TYPED_TEST_SUITE_P(NetstackTcp, ConnContract, StackTypes);
}  // namespace testkit
