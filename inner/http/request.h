// The engine's own HTTP downloads (rule sets, subscriptions, geo databases, updates). Every connection
// is handed to the dispatcher as an internal connection, so the download obeys the rules or a named
// outbound; only when the dispatcher is not installed yet, or refuses the address, is the target
// dialled directly. Each request has a transport of its own: two requests share no connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/net/conn.h"
#include "component/ca/config.h"
#include "component/http/message.h"

namespace inner::http {

// Header name -> its values, added in order under the canonical form of the name.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

// A body above this fails the request ("http: response body too large") unless an option says
// otherwise: the most a request holds, so that hostile servers cannot exhaust memory. A download
// that needs more streams its body (WithBodySink) or sets its own limit.
inline constexpr size_t kDefaultMaxBodyBytes = size_t{16} << 20;

// Limit of each TLS handshake of a request.
inline constexpr std::chrono::seconds kTLSHandshakeTimeout{10};

struct RequestOption {
  std::string specialProxy;  // outbound the connections must use; empty lets the rules decide
  component::ca::Option caOption;
  size_t maxBodyBytes = kDefaultMaxBodyBytes;
  bool truncateBody = false;
  component::http::BodySink body_sink;
};
using Option = std::function<void(RequestOption&)>;

Option WithSpecialProxy(std::string name);
Option WithCAOption(component::ca::Option option);
// Keeps at most `n` bytes of the body (n > 0); the rest is dropped without an error.
Option WithBodyCut(size_t n);
// Fails the request when the body holds more than `n` bytes (n > 0).
Option WithMaxBody(size_t n);
// Hands a 2xx body to `sink` piece by piece instead of holding it; not combined with WithBodyCut.
Option WithBodySink(component::http::BodySink sink);

// The process-wide User-Agent, sent when the caller's header has none; empty (no header) until set.
void SetUA(std::string ua);
std::string UA();

// "Basic-Key" form: the first letter and each letter after '-' upper case, the rest lower case. Names
// that are not HTTP tokens are returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Sends `method` `url`; follows up to 10 redirects ("stopped after 10 redirects"). A non-2xx status
// is not an error here. The context bounds the whole request.
common::net::Task<common::Result<component::http::Response>> HttpRequest(common::Context ctx, std::string url,
                                                                         std::string method, HeaderMap header,
                                                                         std::string body,
                                                                         std::vector<Option> options = {});

}  // namespace inner::http
