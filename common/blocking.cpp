#include "common/blocking.h"

namespace common {

namespace {
constexpr int kBlockingThreads = 4;
}

boost::asio::thread_pool& BlockingPool() {
  // Never destroyed: a thread still blocked at exit must not be joined by a static destructor.
  static auto* pool = new boost::asio::thread_pool(kBlockingThreads);
  return *pool;
}

}  // namespace common
