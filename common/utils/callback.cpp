#include "common/utils/callback.h"

#include <boost/asio/post.hpp>

#include "common/runtime.h"

namespace common::utils::detail {

void Go(std::function<void()> fn) { boost::asio::post(common::NewStrand(), std::move(fn)); }

}  // namespace common::utils::detail
