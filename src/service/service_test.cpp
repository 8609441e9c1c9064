// End-to-end tests: the built helper is started on a free loopback port with its test switch, and
// driven over HTTP like its clients do.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

// Judges a helper that starts, stops and logs one child program purely from outside, by its HTTP
// replies, process state, exit codes and stderr. HelperProcess owns one spawned helper with its
// stderr pipe and notify socket; HelperTest adds the port, the child's digest and request
// shortcuts. Fixture tests call Launch first, which waits for the readiness datagram, then post to
// /start and /stop and poll /logs, since child output may arrive after the start reply. Child pids
// are read from the pid= lines in that log. Teardown posts /stop before killing the helper,
// because a child can outlive it.
extern char** environ;

namespace service {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Upper limit for the polling waits. They return as soon as their condition holds, so only a
// failing test spends the full time.
constexpr auto kPatience = 10s;

// The command goes through the shell, so callers must quote what needs quoting. Only standard
// output is captured and the exit status is dropped; a command that cannot be started gives an
// empty string.
std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// sha256sum prints 64 hex digits before the file name, and the cut keeps just those. For an
// unreadable file it prints nothing on standard output, so the result is empty rather than an
// error.
std::string Sha256Of(const std::string& path) { return RunCommand("sha256sum '" + path + "'").substr(0, 64); }

// Binding to port 0 lets the kernel pick. The acceptor closes on return so that the helper can
// bind the number; nothing reserves it in between, so call this right before spawning.
std::uint16_t FreePort() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

// Signal 0 delivers nothing and only checks that the pid can be signalled. A zombie still counts
// as alive here, so a child turns absent only once its parent has reaped it.
bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Scans /proc for processes whose parent is `parent`. For a stat line such as "1234 (a b) S 77
// ..." the text after the last parenthesis yields state S and parent 77. Zombies are left out,
// since a child that ended but is not yet reaped no longer runs.
int LiveChildren(pid_t parent) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // Entries that are not processes, and processes that end during the scan, give no line and are
    // passed over.
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...; comm may hold blanks, so read after the last ')'.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    char state = 0;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == parent && state != 'Z') ++count;
  }
  return count;
}

// A pid that has ended and was reaped may not stay absent for ever; right after the reap it is.
bool Gone(pid_t pid) {
  for (auto deadline = std::chrono::steady_clock::now() + kPatience;
       std::chrono::steady_clock::now() < deadline;) {
    // The first probe that finds the pid absent settles the answer, so a later reuse of the number
    // cannot change it.
    if (!Alive(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

struct Response {
  int status = 0;
  std::string content_type;
  bool has_content_type = false;
  std::string body;
};

// Opens a new connection for each call and closes it on return. Connection and read errors throw,
// which fails the calling test. The content type is sent for POST alone, and nullopt leaves the
// header out altogether.
Response Request(std::uint16_t port, http::verb method, const std::string& target,
                 const std::string& body = {}, std::optional<std::string> content_type = "application/json") {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  http::request<http::string_body> request{method, target, 11};
  request.set(http::field::host, "127.0.0.1");
  if (content_type && method == http::verb::post) request.set(http::field::content_type, *content_type);
  request.body() = body;
  // Derives Content-Length from the body, so it must follow the body assignment. An empty POST
  // gets a length of 0.
  request.prepare_payload();
  http::write(socket, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response);
  Response out;
  out.status = static_cast<int>(response.result_int());
  if (auto it = response.find(http::field::content_type); it != response.end()) {
    out.has_content_type = true;
    out.content_type = it->value();
  }
  out.body = response.body();
  return out;
}

// Sends `text` as it stands and returns everything the helper answers until it closes.
std::string RawExchange(std::uint16_t port, const std::string& text) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  asio::write(socket, asio::buffer(text));
  std::string out;
  boost::system::error_code ec;
  // The error code absorbs the end-of-file that finishes the read; the overload without it would
  // throw. The call blocks until the helper closes, so `text` must be something after which the
  // helper ends the connection.
  asio::read(socket, asio::dynamic_buffer(out), ec);
  return out;
}

// Yields a quoted and escaped JSON string, so quotes and backslashes in paths or arguments survive
// the trip.
std::string Json(const std::string& text) { return nlohmann::json(text).dump(); }

// An absent home_dir leaves the key out, while an empty one is sent as "". The helper treats the
// two differently, so they must stay distinct. StartBody("/a", "b") gives {"path":"/a","arg":"b"}.
std::string StartBody(const std::string& path, const std::string& arg,
                      std::optional<std::string> home_dir = std::nullopt) {
  std::string body = "{\"path\":" + Json(path) + ",\"arg\":" + Json(arg);
  if (home_dir) body += ",\"home_dir\":" + Json(*home_dir);
  return body + "}";
}

// One run of the built helper with its stderr captured and readiness taken from NOTIFY_SOCKET.
class HelperProcess {
 public:
  // The notify socket is bound before the spawn, so a datagram sent early waits in its queue until
  // WaitReady reads it. With `notify` false no socket exists and the variable is not added. Checks
  // use EXPECT because gtest's ASSERT macros cannot be used in a constructor.
  HelperProcess(std::vector<std::string> args, std::vector<std::string> env, bool notify = true) {
    if (notify) {
      // The test's pid and a counter keep names apart between parallel test processes and between
      // helpers in one process. A leftover file of that name is removed first, as bind fails on an
      // existing path.
      notify_path_ = "/tmp/helper_notify_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++);
      ::unlink(notify_path_.c_str());
      notify_fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, notify_path_.c_str(), sizeof address.sun_path - 1);
      EXPECT_EQ(::bind(notify_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      env.push_back("NOTIFY_SOCKET=" + notify_path_);
    }
    int err[2];
    // Close-on-exec keeps both pipe ends out of the helper except for the copy made on its stderr.
    // The parent closes its own write end after the spawn; otherwise ReadStderr would never see
    // end of file.
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    stderr_fd_ = err[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    args.insert(args.begin(), HELPER_BINARY);
    // These arrays point into the strings of `args` and `env`, so both vectors must be complete by
    // now: a later insertion could move the strings and leave dangling pointers.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, HELPER_BINARY, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(err[1]);
  }

  // SIGKILL gives the helper no chance to end its child, so a caller that started one must post
  // /stop beforehand. A helper already reaped by Wait has pid_ at -1 and is not signalled.
  ~HelperProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (notify_fd_ >= 0) ::close(notify_fd_);
    if (!notify_path_.empty()) ::unlink(notify_path_.c_str());
    ::close(stderr_fd_);
  }

  // The datagram the helper sent once it serves, or empty when none came.
  std::string WaitReady(std::chrono::milliseconds patience = kPatience) {
    pollfd fds[] = {{notify_fd_, POLLIN, 0}};
    // A timeout and a poll error both give an empty string. A patience of 0 ms only looks at what
    // is already queued.
    if (::poll(fds, 1, static_cast<int>(patience.count())) != 1) return {};
    char buffer[256];
    ssize_t n = ::recv(notify_fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }

  // The exit status, or -1 when the helper did not end in time (it is then killed).
  int Wait() {
    int status = 0;
    for (auto deadline = std::chrono::steady_clock::now() + kPatience;;) {
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        // Forgetting the reaped pid keeps the destructor from signalling a number the kernel may
        // have given to another process.
        pid_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
    // Death by signal is mapped as shells do, so SIGTERM gives 143 and SIGKILL 137, distinct from
    // an orderly exit with 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Reads until no write end of the pipe is open, so it blocks while the helper runs; call it
  // after Wait.
  std::string ReadStderr() {
    std::string out;
    char buffer[4096];
    while (ssize_t n = ::read(stderr_fd_, buffer, sizeof buffer)) {
      if (n < 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

  pid_t pid() const { return pid_; }

 private:
  static inline int counter_ = 0;
  // Positive only while there is a helper to signal or reap; -1 before the spawn and after Wait.
  pid_t pid_ = -1;
  int stderr_fd_ = -1;
  int notify_fd_ = -1;
  std::string notify_path_;
};

// Copies the test's own environment minus the variables the tests set themselves or need absent,
// so the surroundings of the test run cannot change a result. The last prefix has no equals sign,
// so it covers both the user and the group setting.
std::vector<std::string> BaseEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view text(*e);
    for (auto name : {"NOTIFY_SOCKET=", "INVOCATION_ID=", "SAFE_PATHS=", "HELPER_ALLOWED_"}) {
      // Leaves the inner loop and skips the append; a `continue` here would only move on to the
      // next prefix.
      if (text.starts_with(name)) goto skip;
    }
    env.emplace_back(text);
  skip:;
  }
  return env;
}

// gtest builds a new fixture for each test, so every test begins with no helper and no log from an
// earlier one.
class HelperTest : public ::testing::Test {
 protected:
  // Adds `extra_env` to the cleaned environment and tells the helper to accept only the test
  // child's digest. The ASSERT returns from this function alone, so the calling test goes on after
  // a failed launch.
  void Launch(std::vector<std::string> extra_env = {}) {
    auto env = BaseEnvironment();
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    port_ = FreePort();
    helper_ = std::make_unique<HelperProcess>(
        std::vector<std::string>{"--foreground", "--port=" + std::to_string(port_),
                                 "--expected-digest=" + digest_},
        env);
    ASSERT_EQ(helper_->WaitReady(), "READY=1");
  }

  void SetUp() override {
    child_ = HELPER_TEST_CHILD;
    digest_ = Sha256Of(child_);
    // Catches a missing child binary or sha256sum tool before any helper is started.
    ASSERT_EQ(digest_.size(), 64u);
  }

  void TearDown() override { Shutdown(); }

  // Stops the child, if any, then the helper.
  void Shutdown() {
    // A test may already have waited for the helper to exit; pid() is then -1 and a request would
    // throw for lack of a listener. The reset makes a second call harmless, as when TearDown
    // follows a test that shut down itself.
    if (helper_ && helper_->pid() > 0) Post("/stop", "");
    helper_.reset();
  }

  Response Post(const std::string& target, const std::string& body,
                std::optional<std::string> content_type = "application/json") {
    return Request(port_, http::verb::post, target, body, content_type);
  }
  Response Get(const std::string& target) { return Request(port_, http::verb::get, target); }

  // Returns the reply body, which is empty on success. Refusals and launch failures also answer
  // 200 with their text in the body, so callers must check the returned string.
  std::string Start(const std::string& arg, std::optional<std::string> home_dir = std::nullopt) {
    auto response = Post("/start", StartBody(child_, arg, home_dir));
    EXPECT_EQ(response.status, 200);
    return response.body;
  }

  // Polls the log until `done` holds for it.
  std::string LogsWhen(const std::function<bool(const std::string&)>& done,
                       std::chrono::milliseconds interval = 20ms,
                       std::chrono::milliseconds patience = kPatience) {
    // When patience runs out, the last log read is returned although `done` never held, so callers
    // still have to check the content.
    std::string logs;
    for (auto deadline = std::chrono::steady_clock::now() + patience;
         std::chrono::steady_clock::now() < deadline;) {
      logs = Get("/logs").body;
      if (done(logs)) break;
      std::this_thread::sleep_for(interval);
    }
    return logs;
  }
  std::string LogsContaining(const std::string& text) {
    return LogsWhen([&](const std::string& logs) { return logs.find(text) != std::string::npos; });
  }

  // Pids come in log order, oldest first. The log spans several starts, so the last element
  // belongs to the newest child that has reported.
  static std::vector<pid_t> Pids(const std::string& logs) {
    std::vector<pid_t> pids;
    std::regex pattern("pid=(\\d+)");
    for (std::sregex_iterator it(logs.begin(), logs.end(), pattern), end; it != end; ++it) {
      pids.push_back(std::stoi((*it)[1]));
    }
    return pids;
  }

  std::string child_;
  std::string digest_;
  std::uint16_t port_ = 0;
  std::unique_ptr<HelperProcess> helper_;
};

// Builds the exact refusal text. A file that cannot be read has an empty `digest`, which leaves
// nothing between "is: " and the full stop.
std::string Refusal(const std::string& digest, const std::string& expected) {
  return "The SHA256 hash of the program requesting execution is: " + digest +
         ". The helper program only allows execution of applications with the SHA256 hash: " + expected + ".";
}

TEST_F(HelperTest, PingAnswersTheExpectedDigest) {
  Launch();
  for (auto target : {"/ping", "/ping/extra"}) {
    auto response = Get(target);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, digest_);
    EXPECT_EQ(response.content_type, "text/plain; charset=utf-8");
  }
  // HEAD is refused, not answered as a GET without a body.
  auto refused = Request(port_, http::verb::head, "/ping");
  EXPECT_EQ(refused.status, 405);
  // Bound to 127.0.0.1 alone: other local addresses are not served.
  asio::io_context io;
  tcp::socket other(io);
  boost::system::error_code ec;
  other.connect(tcp::endpoint(asio::ip::make_address("127.0.0.2"), port_), ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
  // HTTP/2 with prior knowledge, through a real client.
  EXPECT_EQ(RunCommand("curl -s --http2-prior-knowledge http://127.0.0.1:" + std::to_string(port_) + "/ping"),
            digest_);
}

TEST_F(HelperTest, StartRunsTheChildWithItsArgumentAndSafePaths) {
  // Gives the helper a value of its own, so the case without home_dir can show that the child
  // inherits it.
  Launch({"SAFE_PATHS=inherited"});
  struct Case {
    std::string arg;
    std::optional<std::string> home_dir;
    std::string safe_paths;
  };
  // A given home_dir becomes the child's SAFE_PATHS, an empty one makes it empty, and an absent
  // one leaves the inherited value.
  const std::vector<Case> cases = {
      {"info with \"blanks\" and \\", "/home/user", "[/home/user]"},
      {"info", "", "[]"},
      {"info", std::nullopt, "[inherited]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    ASSERT_EQ(Start(c.arg, c.home_dir), "");
    // Only the standard descriptors reach the child, and no signal stays blocked.
    // argv[0] is the requested path, though the program runs from a copy.
    std::string expected = "argv0=" + child_ + "\n\nargc=1\n\narg=" + c.arg +
                           "\n\nSAFE_PATHS=" + c.safe_paths +
                           "\n\nfds=0,1,2\n\nblocked=0000000000000000\n\npid=";
    // Waits for the newline after the pid as well, so that the number is complete before it is
    // parsed. Log entries keep their own newline and are joined by another, hence the doubled
    // newlines in the expected text.
    auto logs = LogsWhen([&](const std::string& logs) {
      auto at = logs.find(expected);
      return at != std::string::npos && logs.find('\n', at + expected.size()) != std::string::npos;
    });
    EXPECT_NE(logs.find(expected), std::string::npos) << logs;
    // Standard output is the helper's own: it never reaches the log.
    EXPECT_EQ(logs.find("stdout line"), std::string::npos) << logs;
    // Earlier cases left their pids in the same log, so the current child is the last one.
    auto pids = Pids(logs);
    ASSERT_FALSE(pids.empty());
    EXPECT_TRUE(Alive(pids.back()));
    EXPECT_EQ(Post("/stop", "").body, "");
    EXPECT_TRUE(Gone(pids.back()));
  }
  // Stop with an empty slot.
  auto again = Post("/stop", "");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, "");
}

TEST_F(HelperTest, StartRefusesOtherOrMissingFiles) {
  Launch();
  ASSERT_EQ(Start("info"), "");
  auto logs = LogsContaining("pid=");
  auto pids = Pids(logs);
  ASSERT_EQ(pids.size(), 1u);

  // A readable file with the wrong digest, as opposed to the next request, whose file does not
  // exist and so has no digest to report.
  auto other = Post("/start", StartBody(HELPER_BINARY, "info"));
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body, Refusal(Sha256Of(HELPER_BINARY), digest_));
  auto missing = Post("/start", StartBody("/nonexistent/core", "info"));
  EXPECT_EQ(missing.body, Refusal("", digest_));

  // Refusals leave the running child and the log alone.
  EXPECT_TRUE(Alive(pids[0]));
  EXPECT_EQ(Get("/logs").body, logs);
}

TEST_F(HelperTest, StartEndsTheOldChildFirst) {
  Launch();
  ASSERT_EQ(Start("info"), "");
  auto first = Pids(LogsContaining("pid="));
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(Start("info"), "");
  EXPECT_TRUE(Gone(first[0]));
  // The first child's line stays in the log, so the second start shows as a second pid, at index
  // 1.
  auto both = Pids(LogsWhen([](const std::string& logs) { return Pids(logs).size() == 2; }));
  ASSERT_EQ(both.size(), 2u);
  EXPECT_TRUE(Alive(both[1]));
}

TEST_F(HelperTest, ConcurrentStartsLeaveOneChild) {
  Launch();
  // Each thread uses its own connection and only reads the shared port and path, so the two starts
  // can overlap inside the helper.
  auto start = [&] { return Request(port_, http::verb::post, "/start", StartBody(child_, "info")).body; };
  auto a = std::async(std::launch::async, start);
  auto b = std::async(std::launch::async, start);
  EXPECT_EQ(a.get(), "");
  // Both replies must be in before the count, or a start still in progress could distort it.
  EXPECT_EQ(b.get(), "");
  // The first child may be ended before it writes anything, so count the helper's live children.
  EXPECT_EQ(LiveChildren(helper_->pid()), 1);
}

TEST_F(HelperTest, LogsKeepTheLastHundredStderrLines) {
  Launch();
  EXPECT_EQ(Get("/logs").body, "");
  ASSERT_EQ(Start("lines:101"), "");
  auto logs = LogsContaining("line 101\n");
  std::string expected;
  for (int i = 2; i <= 101; ++i) expected += (i == 2 ? "" : "\n") + ("line " + std::to_string(i)) + "\n";
  EXPECT_EQ(logs, expected);
  auto response = Get("/logs");
  EXPECT_EQ(response.content_type, "text/plain");
}

TEST_F(HelperTest, LogsTakeLineEndingsAndStopAtBadUtf8) {
  Launch();
  ASSERT_EQ(Start("endings"), "");
  EXPECT_EQ(LogsContaining("c\n"), "a\n\nb\n\nc\n");
  // The child ended by itself; stop still answers empty.
  EXPECT_EQ(Post("/stop", "").body, "");

  ASSERT_EQ(Start("badutf8"), "");
  auto logs = LogsContaining("good\n");
  // Nothing can be polled for when the point is that no more text follows, so a fixed pause gives
  // late output time to show up.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Get("/logs").body, "a\n\nb\n\nc\n\ngood\n");
}

// Peak resident memory of a process in KiB, from /proc.
long PeakResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The cut skips the six-character label; stol then skips blanks and stops at the unit, so
    // "VmHWM:   5120 kB" gives 5120.
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' own memory hides the helper's, and they are slower.
constexpr bool kMeasuresMemory = false;
#else
constexpr bool kMeasuresMemory = true;
#endif

TEST_F(HelperTest, StderrWithoutNewlinesStaysBounded) {
  Launch();
  // 1 GiB without a newline: held whole, the helper would grow past that.
  const long mebibytes = kMeasuresMemory ? 1024 : 64;
  ASSERT_EQ(Start("flood:" + std::to_string(mebibytes)), "");
  // Polled slowly: each reply is 6 MiB, and the helper's allocator may keep what it freed. A gibibyte
  // through a pipe takes a while on a machine busy with other tests.
  auto logs = LogsWhen([](const std::string& logs) { return logs.ends_with("\n\ndone\n"); }, 250ms, 90s);
  ASSERT_TRUE(logs.ends_with("\n\ndone\n")) << logs.size();
  // The ring holds pieces of at most 64 KiB, the last one the rest of the flood.
  std::string piece = std::string(64 * 1024, 'x') + "\n";
  EXPECT_TRUE(logs.starts_with(piece + "\n" + piece)) << logs.substr(0, 100);
  // The final "done" takes one of the hundred entries, leaving 99 full pieces. Each is 65537 bytes
  // with its newline plus one separator, so 99 * 65538 + 5 = 6488267 bytes. Both flood sizes are
  // multiples of 64 KiB, so no piece is short.
  EXPECT_EQ(logs.size(), 99 * (piece.size() + 1) + 5);
  if (kMeasuresMemory) {
    // Half the flood: the freed 6 MiB replies stay in per-thread arenas on a busy machine.
    EXPECT_LT(PeakResidentKiB(helper_->pid()), 512 * 1024);
  }
}

TEST_F(HelperTest, CreationFailureIsRepliedAndLogged) {
  // Same bytes as the test child, so the digest matches, but not executable.
  auto copy = std::filesystem::temp_directory_path() / ("helper_noexec_" + std::to_string(::getpid()));
  std::filesystem::copy_file(child_, copy, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(copy,
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  Launch();
  auto response = Post("/start", StartBody(copy, "info"));
  // The copy must exist until the reply is in, because the helper reads it while handling the
  // request.
  std::filesystem::remove(copy);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "Permission denied (os error 13)");
  // The failure text also enters the log as a line of its own.
  EXPECT_EQ(Get("/logs").body, response.body + "\n");

  auto nul = Post("/start", R"({"path":)" + Json(child_) + R"(,"arg":"a\u0000b"})");
  EXPECT_EQ(nul.body, "strings passed to WinAPI cannot contain NULs");
}

TEST_F(HelperTest, RequestRefusals) {
  Launch();
  EXPECT_EQ(Post("/start", StartBody(child_, "info"), "text/plain").status, 415);
  // The body is valid JSON but lacks `arg`, and the reply has to name the missing field.
  auto bad = Post("/start", R"({"path":"x"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.body.starts_with("Request body deserialize error: ")) << bad.body;
  EXPECT_NE(bad.body.find("`arg`"), std::string::npos) << bad.body;
  // An unknown path answers 405 too, not 404.
  auto other = Get("/other");
  EXPECT_EQ(other.status, 405);
  EXPECT_EQ(other.body, "HTTP method not allowed");
  // Accepted without a Content-Type.
  EXPECT_EQ(Post("/start", StartBody("/nonexistent", "x"), std::nullopt).body, Refusal("", digest_));

  // "zz" is not a hexadecimal chunk size, so the headers parse and the failure comes while reading
  // the body. It is sent raw because Request builds only well-formed messages.
  auto broken =
      RawExchange(port_, "POST /start HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  EXPECT_TRUE(broken.starts_with("HTTP/1.1 400 ")) << broken;
  EXPECT_NE(broken.find("\r\n\r\nRequest body read error: "), std::string::npos) << broken;

  // HTTP/1.0 without keep-alive closes after the reply, which lets RawExchange finish.
  auto old = RawExchange(port_, "GET /ping HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(old.starts_with("HTTP/1.0 200 OK\r\n")) << old;
  EXPECT_TRUE(old.ends_with("\r\n\r\n" + digest_)) << old;
}

TEST_F(HelperTest, StopSignalEndsTheHelperButNotTheChild) {
  Launch();
  ASSERT_EQ(Start("info"), "");
  auto pids = Pids(LogsContaining("pid="));
  ASSERT_EQ(pids.size(), 1u);
  ::kill(helper_->pid(), SIGTERM);
  // A 0 means an orderly exit; death by the signal would give 143. Wait also clears the pid, so
  // teardown sends no /stop and the test has to kill the child itself.
  EXPECT_EQ(helper_->Wait(), 0);
  EXPECT_TRUE(Alive(pids[0]));
  ::kill(pids[0], SIGKILL);
}

TEST_F(HelperTest, OnlyAllowedCallersAreServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to call as another user";
  struct Case {
    std::vector<std::string> env;
    int status;
  };
  // With no setting, or a list without the caller, the answer is 403. Being named in the user list
  // or belonging to the allowed group is each enough for 200.
  const std::vector<Case> cases = {
      {{}, 403},
      {{"HELPER_ALLOWED_USERS=daemon"}, 403},
      {{"HELPER_ALLOWED_USERS=daemon,nobody"}, 200},
      {{"HELPER_ALLOWED_GROUP=nogroup"}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env));
    Launch(c.env);
    auto url = "http://127.0.0.1:" + std::to_string(port_);
    // Runs curl as uid and gid 65534 without supplementary groups, so only the primary group can
    // match. The -w format appends a blank and the status code to the body, which is why the
    // expected text ends in " 200" or " 403".
    auto as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups curl -s -w ' %{http_code}' ";
    auto expected = c.status == 200 ? digest_ + " 200" : "The caller is not allowed to use the helper 403";
    EXPECT_EQ(RunCommand(as_nobody + url + "/ping"), expected);
    EXPECT_EQ(RunCommand(std::string(as_nobody) + "--http2-prior-knowledge " + url + "/ping"), expected);
    // Root stays allowed.
    EXPECT_EQ(Get("/ping").status, 200);
    // Ends this helper before the next case launches one with other settings.
    Shutdown();
  }
}

TEST(HelperShell, RefusesToRunOutsideTheServiceManager) {
  // Passes neither --foreground nor a notify socket, and BaseEnvironment has removed
  // INVOCATION_ID, so the result is the same when the tests themselves run under systemd.
  HelperProcess helper({}, BaseEnvironment(), false);
  EXPECT_EQ(helper.Wait(), 1);
  auto text = helper.ReadStderr();
  EXPECT_TRUE(text.starts_with("Error: ")) << text;
  // The error must be one line, ended by its only newline.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

TEST(HelperShell, PortTakenIsAFailure) {
  asio::io_context io;
  // Stays in scope to the end of the test, so the port remains taken while the helper tries to
  // bind it.
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto port = std::to_string(taken.local_endpoint().port());
  HelperProcess helper({"--foreground", "--port=" + port}, BaseEnvironment(), true);
  EXPECT_EQ(helper.Wait(), 1);
  EXPECT_EQ(helper.ReadStderr(), "error binding to 127.0.0.1:" + port + ": Address already in use\n");
  // The helper has already exited, so a datagram would be queued by now and no waiting is needed.
  // An empty result shows it never announced readiness.
  EXPECT_EQ(helper.WaitReady(0ms), "");
}

}  // namespace
}  // namespace service
