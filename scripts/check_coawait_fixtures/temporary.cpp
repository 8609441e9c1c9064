// A call returning a class that needs a destructor, anywhere in the awaited expression.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <memory>
#include <string>

using boost::asio::awaitable;
using namespace boost::asio::experimental::awaitable_operators;

std::string Name() { return "a name long enough to live on the heap, surely"; }
std::shared_ptr<int> Make() { return std::make_shared<int>(1); }
awaitable<void> Use(std::string s) { co_return; }
awaitable<void> Hold(std::shared_ptr<int> p) { co_return; }
awaitable<void> Wait(awaitable<void> op) { co_await std::move(op); }
awaitable<void> A() { co_return; }
awaitable<void> B() { co_return; }

awaitable<void> Run() {
  co_await Use(Name());  // refused: temporary
  co_await Use(std::to_string(42));  // refused: temporary
  co_await Hold(Make());  // refused: temporary
  co_await Wait(A());  // refused: temporary
  co_await (A() || B());  // refused: temporary
  co_await Use(Name() + "!");  // refused: temporary
}
