// A lambda with captures written inside the co_await.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>

boost::asio::awaitable<int> Call(std::function<int()> f) { co_return f(); }
template <typename F>
boost::asio::awaitable<int> CallAny(F f) {
  co_return f();
}

struct Owner {
  int v = 1;
  boost::asio::awaitable<int> Run(std::shared_ptr<int> p) {
    int a = co_await CallAny([p] { return *p; });  // refused: lambda temporary
    int b = co_await CallAny([&] { return v; });  // refused: lambda
    int c = co_await CallAny([this] { return v; });  // refused: lambda
    int d = co_await Call([x = *p] { return x; });  // refused: lambda
    co_return a + b + c + d;
  }
};
