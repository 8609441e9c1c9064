/*
 * Posts the function to the current loop instead of calling it inside the caller.
 */
#include "common/utils/callback.h"

#include <boost/asio/post.hpp>

#include "common/runtime.h"

namespace common::utils::detail {

void Go(std::function<void()> fn) { boost::asio::post(common::CurrentLoop().get_executor(), std::move(fn)); }

}  // namespace common::utils::detail
