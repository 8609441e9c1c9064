// The debug pages: a memory release, and in place of a run-time profiler an index of what this
// process can report about itself. A kind that cannot be produced here answers 501 and says so.
#include <malloc.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <nlohmann/json.hpp>

#include "common/context_asio.h"
#include "hub/route/handlers.h"
#include "hub/route/process_info.h"
#include "hub/route/reply.h"
#include "tunnel/statistic/manager.h"

namespace hub::route {

namespace {

// The trailing slash belongs to the prefix: DebugPage takes what follows it as the page name, so
// "/debug/profiles/cpu" yields "cpu", and the relative links of Index resolve under it.
constexpr std::string_view kIndexPath = "/debug/profiles/";
constexpr int kDefaultSeconds = 30;
// Also bounds how long one CPU request can stay waiting. kErrSeconds repeats the number, so the
// two change together.
constexpr int kMaxSeconds = 300;
constexpr size_t kMaxSymbols = 1024;
constexpr std::string_view kErrSeconds = "seconds must be a whole number from 1 to 300";
constexpr std::string_view kErrTooManyAddresses = "at most 1024 addresses per lookup";

using PageHandler = Task<Response> (*)(Call&);

// A row has either a handler or a text in unavailable, which DebugPage sends with status 501. The
// views do not own their text; the rows in Pages point at string literals, which live as long as
// the process.
struct Page {
  std::string_view name;
  std::string_view about;
  PageHandler handler;  // null: not available on this platform
  std::string_view unavailable;
};

// The replies of these pages are never cached.
Response Text(int status, std::string text) {
  auto r = PlainReply(status, std::move(text));
  r.header.Set("Cache-Control", "no-store");
  // SymbolPage echoes query text, so a browser has to keep to the declared type instead of
  // guessing HTML from the content.
  r.header.Set("X-Content-Type-Options", "nosniff");
  return r;
}

std::string Seconds(double s) { return fmt::format("{:.2f}", s); }

// A NUL follows the last argument too: the arguments a and b give four bytes, a NUL b NUL. An
// empty argument therefore still shows as a NUL of its own.
Task<Response> CmdlinePage(Call&) {
  std::string out;
  for (const auto& a : CommandLine()) {
    out += a;
    out.push_back('\0');
  }
  co_return Text(200, std::move(out));
}

// The arguments follow the placeholders, not the order of the fields in HeapFigures. They share
// one integer type, so a swapped pair would compile and print wrong figures.
std::string HeapText(const HeapFigures& h) {
  return fmt::format(
      "in use: {} bytes\nfree in the allocator: {} bytes in {} chunks ({} releasable at once)\n"
      "heap: {} bytes\nmapped: {} bytes in {} regions\nresident: {} bytes\nvirtual: {} bytes\n",
      h.in_use, h.free, h.free_chunks, h.releasable, h.arena, h.mapped, h.mappings, h.resident,
      h.virtual_size);
}

Task<Response> HeapPage(Call&) {
  std::string out = "# heap figures of the C allocator; allocation sites are not sampled here\n";
  out += HeapText(ReadHeap());
  out += "\n# allocator report\n" + AllocatorReport();
  co_return Text(200, std::move(out));
}

// Rows keep the caller's order: by thread id from ThreadsPage, by CPU time from CpuPage. The times
// arrive as finished text, so the widths here just pad them; header and rows must use the same
// widths.
std::string ThreadTable(const std::vector<ThreadInfo>& threads) {
  std::string out = fmt::format("threads: {}\n\n{:>8}  {:<16} {:>5} {:>10} {:>10}\n", threads.size(), "tid",
                                "name", "state", "user s", "system s");
  for (const auto& t : threads) {
    out += fmt::format("{:>8}  {:<16} {:>5} {:>10} {:>10}\n", t.tid, t.name, t.state, Seconds(t.user_seconds),
                       Seconds(t.system_seconds));
  }
  return out;
}

Task<Response> ThreadsPage(Call&) {
  co_return Text(200, "# the threads of this process; where each was created is not recorded\n" +
                          ThreadTable(Threads()));
}

// CPU time spent by each thread over the requested period.
Task<Response> CpuPage(Call& c) {
  int seconds = kDefaultSeconds;
  // A missing or empty value keeps the default. Otherwise the whole text must be digits in range:
  // "30s" stops before the end, "+5" is refused by from_chars and "301" exceeds the limit, so all
  // three get 400.
  if (auto text = c.Query("seconds"); !text.empty()) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (ec != std::errc() || end != text.data() + text.size() || seconds < 1 || seconds > kMaxSeconds) {
      co_return Text(400, std::string(kErrSeconds));
    }
  }
  // The system's CPU times count from the start of a thread, so one reading says nothing about the
  // period; a second one after the wait is subtracted from this.
  auto before = Threads();
  auto [ctx, cancel] = common::Context::WithTimeout(c.req.context, std::chrono::seconds(seconds));
  // Running into the timeout is the normal outcome here and means the full period has passed.
  // Another error means the request's own context ended first.
  auto err = co_await common::Wait(ctx);
  cancel();
  // A client that went away reads nothing.
  if (!err.Timeout()) co_return Text(503, err.Text());
  std::map<int, ThreadInfo> start;
  for (auto& t : before) start[t.tid] = t;
  std::vector<ThreadInfo> spent;
  double user = 0, system = 0;
  for (auto t : Threads()) {
    // A thread at 12.50 s before and 14.00 s after is listed with 1.50 s. One that began during
    // the period has no first reading and keeps its full time; one that ended in it is missing
    // from the second reading and so from the totals.
    if (auto it = start.find(t.tid); it != start.end()) {
      t.user_seconds -= it->second.user_seconds;
      t.system_seconds -= it->second.system_seconds;
    }
    user += t.user_seconds;
    system += t.system_seconds;
    spent.push_back(std::move(t));
  }
  // Busiest first, by user and system time together.
  std::sort(spent.begin(), spent.end(), [](const ThreadInfo& a, const ThreadInfo& b) {
    return a.user_seconds + a.system_seconds > b.user_seconds + b.system_seconds;
  });
  // The share is measured against one processor, so several busy threads can pass 100: 45 s user
  // and 15 s system over 30 s give 200.0%. The divisor is the requested period, not a measured
  // one.
  std::string out = fmt::format(
      "# CPU time per thread over {} s; call stacks are not sampled here\n"
      "total: user {} s, system {} s ({:.1f}% of one processor)\n",
      seconds, Seconds(user), Seconds(system), 100.0 * (user + system) / seconds);
  out += ThreadTable(spent);
  co_return Text(200, std::move(out));
}

// Addresses in the query ("addr=0x4a1f+0x4b00"), one line each.
Task<Response> SymbolPage(Call& c) {
  auto list = c.Query("addr");
  std::string out;
  size_t count = 0;
  std::string_view rest = list;
  while (!rest.empty()) {
    auto sep = rest.find_first_of("+ ,");
    auto item = rest.substr(0, sep);
    // Without the npos case, sep + 1 would wrap to 0 and the last item would be taken again
    // without end.
    rest = sep == std::string_view::npos ? std::string_view{} : rest.substr(sep + 1);
    // Doubled separators, as in "0x10,,0x20", leave empty items that neither count nor print.
    if (item.empty()) continue;
    // The 1025th address turns the whole reply into a 400; the lines gathered so far are dropped.
    if (++count > kMaxSymbols) co_return Text(400, std::string(kErrTooManyAddresses));
    std::string_view digits = item;
    // from_chars takes no "0x" prefix in base 16, so it is cut off first; "0x4a1f" and "4a1f" name
    // the same address.
    if (digits.starts_with("0x") || digits.starts_with("0X")) digits.remove_prefix(2);
    uintptr_t addr = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), addr, 16);
    std::string name;
    // An item that is not entirely hexadecimal, or does not fit an address, leaves the name empty.
    // It still gets its line, with "?", so the reply lines match the items asked for.
    if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty()) name = Symbolize(addr);
    out += fmt::format("{} {}\n", item, name.empty() ? "?" : name);
  }
  if (count == 0) {
    out = "# symbol lookup: GET with ?addr=0x...+0x...; only dynamic symbols are known\n";
  }
  co_return Text(200, std::move(out));
}

Task<Response> VarsPage(Call&) {
  auto heap = ReadHeap();
  auto threads = Threads();
  auto& m = tunnel::statistic::DefaultManager();
  auto [up, down] = m.Total();
  nlohmann::ordered_json doc{
      {"cmdline", CommandLine()},
      {"memory",
       {{"inuse", heap.in_use},
        {"free", heap.free},
        {"heap", heap.arena},
        {"mapped", heap.mapped},
        {"resident", heap.resident},
        {"virtual", heap.virtual_size}}},
      {"threads", threads.size()},
      {"descriptors", OpenDescriptors()},
      {"traffic", {{"upTotal", up}, {"downTotal", down}}},
  };
  auto r = JSONReply(200, doc);
  // This reply does not pass through Text, so it needs its own no-store header.
  r.header.Set("Cache-Control", "no-store");
  co_return r;
}

// Built once, on first use. The row order is the order of the index, and DebugPage looks names up
// here too, so a new page needs just a row.
const std::vector<Page>& Pages() {
  static const std::vector<Page> pages = {
      {"cmdline", "the command line, arguments separated by NUL bytes", CmdlinePage, {}},
      {"cpu", "CPU time per thread over ?seconds=N (default 30)", CpuPage, {}},
      {"symbol", "names of code addresses given as ?addr=0x...+0x...", SymbolPage, {}},
      {"trace", "an execution trace", nullptr, "execution traces are not available on this platform"},
      {"vars", "the process's figures as JSON", VarsPage, {}},
      {"heap", "the allocator's figures", HeapPage, {}},
      {"allocs", "sampled allocation sites", nullptr,
       "allocation sampling is not available on this platform"},
      {"block", "where tasks block", nullptr, "blocking profiles are not available on this platform"},
      {"mutex", "lock contention", nullptr, "lock-contention profiles are not available on this platform"},
      {"threads", "the process's threads with their CPU times", ThreadsPage, {}},
      {"tasks", "the running tasks", nullptr, "the engine's tasks cannot be listed on this platform"},
  };
  return pages;
}

Response Index() {
  std::string body =
      "<html><head><title>debug</title></head><body>\n<p>What this process reports about itself:</p>\n"
      "<table>\n";
  for (const auto& p : Pages()) {
    // Nothing is escaped here, so names and descriptions in Pages have to be free of HTML markup
    // characters.
    body += fmt::format("<tr><td><a href=\"{0}\">{0}</a></td><td>{1}{2}</td></tr>\n", p.name, p.about,
                        p.handler ? "" : " (not available)");
  }
  body += fmt::format("</table>\n<p>threads: {}</p>\n</body></html>\n", Threads().size());
  auto r = Text(200, std::move(body));
  // Text sets nosniff, so without this type a browser would show the markup instead of the page.
  r.header.Set("Content-Type", "text/html; charset=utf-8");
  return r;
}

Task<Response> DebugPage(Call& c) {
  std::string_view path = c.path;
  if (path == "/debug" || path == "/debug/") {
    auto r = Text(301, "");
    r.header.Set("Location", std::string(kIndexPath));
    co_return r;
  }
  if (!path.starts_with(kIndexPath)) co_return Text(404, "404 page not found\n");
  // The whole remainder is the name: "cpu/" or "cpu/x" matches no row and ends in the 404 below.
  auto name = path.substr(kIndexPath.size());
  if (name.empty()) co_return Index();
  for (const auto& p : Pages()) {
    if (p.name != name) continue;
    if (!p.handler) co_return Text(501, std::string(p.unavailable));
    co_return co_await p.handler(c);
  }
  co_return Text(404, "unknown profile\n");
}

}  // namespace

void AddDebugRoutes(Router& r) {
  // Asks the C allocator to give free memory back to the system, keeping no extra room at the
  // heap's top. Whether anything was released is not reported: the answer is an empty 200 either
  // way.
  r.Add("PUT", "/debug/gc", [](Call&) -> Task<Response> {
    ::malloc_trim(0);
    Response res;
    res.status = 200;
    co_return res;
  });
  r.Add("GET", "/debug/*", DebugPage);
}

}  // namespace hub::route
