/*
 * Matches a request's method and path against registered routes and decodes query values and path
 * parameters. Patterns and request paths go through the same splitter, so matching compares them
 * segment by segment. Captured parameters stay percent-encoded during matching and are decoded
 * only when read through Call.
 */
#include "hub/route/router.h"

namespace hub::route {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each query pair "k=v" with k decoded.
template <typename F>
void EachQuery(std::string_view query, F f) {
  // A callback returning true ends the scan. Empty pairs and pairs whose key fails to decode are
  // skipped; the value is passed on still encoded.
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = PercentDecode(pair.substr(0, eq), true);
    if (!key) continue;
    auto value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (f(*key, value)) return;
  }
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both hex digits must exist: "%4" fails here, while "%41" passes and yields 'A' (4 * 16 +
      // 1).
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string Call::Query(std::string_view name) const {
  std::string out;
  EachQuery(query, [&](const std::string& key, std::string_view value) {
    if (key != name) return false;
    // The first matching key wins. A malformed value becomes an empty string, the same result as a
    // missing key; HasQuery tells absence from emptiness.
    out = PercentDecode(value, true).value_or(std::string());
    return true;
  });
  return out;
}

bool Call::HasQuery(std::string_view name) const {
  bool found = false;
  EachQuery(query, [&](const std::string& key, std::string_view) { return found = key == name; });
  return found;
}

std::string Call::EscapeParam(const std::string& name) const {
  auto it = params.find(name);
  if (it == params.end()) return {};
  // '+' stays literal in a path, and a malformed escape returns the raw text.
  return PercentDecode(it->second, false).value_or(it->second);
}

// The views point into the caller's buffer, which must outlive them. "/" gives no segments, while
// "/a/" gives "a" and "", so a trailing slash matters in matching.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) return out;
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

void Router::Add(std::string method, std::string pattern, RouteHandler handler) {
  Route r{std::move(method), {}, std::move(handler)};
  for (auto s : SplitPath(pattern)) r.segments.emplace_back(s);
  routes_.push_back(std::move(r));
}

Router::Match Router::Find(std::string_view method, std::string_view path) const {
  auto segs = SplitPath(path);
  Match best;
  std::vector<int> best_score;
  bool path_known = false;
  for (const auto& r : routes_) {
    std::vector<int> score;
    std::map<std::string, std::string> params;
    bool ok = true;
    size_t i = 0;
    for (; i < r.segments.size(); ++i) {
      const auto& p = r.segments[i];
      if (p == "*" && i + 1 == r.segments.size()) {
        score.push_back(0);
        // Marks the rest of the path as consumed, even if nothing is left, so the length check
        // after the loop passes.
        i = segs.size();
        break;
      }
      if (i >= segs.size()) {
        ok = false;
        break;
      }
      if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
        if (segs[i].empty()) {
          ok = false;
          break;
        }
        params[p.substr(1, p.size() - 2)] = std::string(segs[i]);
        score.push_back(1);
      } else if (p == segs[i]) {
        score.push_back(2);
      } else {
        ok = false;
        break;
      }
    }
    if (!ok || i != segs.size()) continue;
    // Set before the method check, so a path that matches only under other methods yields 405.
    path_known = true;
    if (!r.method.empty() && r.method != method) continue;
    // Scores compare left to right: for /users/me, the literal pattern's {2,2} beats {2,1} from
    // /users/{id}. On a tie the earlier route stays.
    if (best.handler && score <= best_score) continue;
    best.status = 200;
    // Points into routes_, so a later Add may reallocate the vector and invalidate it.
    best.handler = &r.handler;
    best.params = std::move(params);
    best_score = std::move(score);
  }
  if (!best.handler && path_known) best.status = 405;
  return best;
}

}  // namespace hub::route
