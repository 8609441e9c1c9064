/*
 * Tests the helper from its small parts up to a real child process. The log ring, line splitter,
 * UTF-8 check, start parameters and route choice are mostly checked with tables of inputs and
 * results. The Hub tests then cover the digest check, the reading of a child's output through a
 * pipe and the start of a program whose file changes after the check.
 */
#include "src/service/hub.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "src/service/log_ring.h"
#include "src/service/routes.h"
#include "src/service/start_params.h"

namespace service {
namespace {

TEST(LogRing, KeepsTheLastHundredJoinedWithBlankLines) {
  LogRing ring;
  EXPECT_EQ(ring.Joined(), "");
  for (int i = 1; i <= 101; ++i) ring.push_log("line " + std::to_string(i));
  std::string expected;
  for (int i = 2; i <= 101; ++i) expected += (i == 2 ? "" : "\n") + ("line " + std::to_string(i)) + "\n";
  EXPECT_EQ(ring.Joined(), expected);

  LogRing three;
  for (auto line : {"a", "b", "c"}) three.push_log(line);
  EXPECT_EQ(three.Joined(), "a\n\nb\n\nc\n");
}

// A carriage return is dropped only right before a newline, even when the two arrive in different
// chunks; inside a line it stays. Input that ends in a newline leaves no rest, so "\n\n" gives two
// empty lines and not three.
TEST(LineSplitter, CutsAtNewlineAcrossChunks) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;  // the unterminated rest, if any, last
  };
  const std::vector<Case> cases = {
      {{"a\r\nb\nc"}, {"a", "b", "c"}},
      {{"a\r", "\nb", "\n"}, {"a", "b"}},
      {{"x\ry\n"}, {"x\ry"}},
      {{"\n\n"}, {"", ""}},
      {{"\r\n"}, {""}},
      {{"no end"}, {"no end"}},
      {{}, {}},
      // Lines longer than the bound are cut into pieces of at most the bound.
      {{std::string(LineSplitter::kMaxLine, 'a') + "\n"}, {std::string(LineSplitter::kMaxLine, 'a')}},
      {{std::string(LineSplitter::kMaxLine, 'a'), "bc\n"}, {std::string(LineSplitter::kMaxLine, 'a'), "bc"}},
      {{std::string(2 * LineSplitter::kMaxLine + 1, 'a')},
       {std::string(LineSplitter::kMaxLine, 'a'), std::string(LineSplitter::kMaxLine, 'a'), "a"}},
      // A cut never splits a UTF-8 sequence: the two-byte character at the bound moves whole.
      {{std::string(LineSplitter::kMaxLine - 1, 'a') + "\xc3\xa9z\n"},
       {std::string(LineSplitter::kMaxLine - 1, 'a'), "\xc3\xa9z"}},
  };
  for (const auto& c : cases) {
    // A new splitter for each case, since it carries the unfinished line from one Feed to the
    // next.
    LineSplitter splitter;
    std::vector<std::string> lines;
    for (const auto& chunk : c.chunks) {
      for (auto& line : splitter.Feed(chunk)) lines.push_back(line);
    }
    if (auto rest = splitter.Finish()) lines.push_back(*rest);
    EXPECT_EQ(lines, c.lines) << ::testing::PrintToString(c.chunks);
  }
}

TEST(Utf8, AcceptsWellFormedOnly) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The rejected forms would decode to something if only the bit pattern were checked: e0 80 af to
  // U+002F, which fits in one byte, ed a0 80 to the surrogate U+D800, and f4 90 80 80 to U+110000,
  // one past the last code point.
  const std::vector<Case> cases = {
      {"plain", true},
      {"caf\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xff", false},
      {"\x80", false},
      {"\xc3", false},              // truncated
      {"\xc0\x80", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xe2\x28\xa1", false},      // bad continuation
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidUtf8(c.text), c.valid) << ::testing::PrintToString(c.text);
}

// Keys may come in any order and unknown ones are skipped with their nested values. The array form
// takes its values in the order path, arg, home_dir.
TEST(StartParams, DecodesObjectsAndArrays) {
  auto full = DecodeStartParams(
      R"({"arg":"127.0.0.1:9090","path":"/opt/core","home_dir":"/home/u","x":[1,{"y":2}]})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->path, "/opt/core");
  EXPECT_EQ(full->arg, "127.0.0.1:9090");
  EXPECT_EQ(full->home_dir, "/home/u");

  // In an object home_dir may be null or left out, with the same result; an array has to give the
  // null, as the next test refuses two elements.
  for (auto body :
       {R"({"path":"p","arg":"a","home_dir":null})", R"({"path":"p","arg":"a"})", R"(["p","a",null])"}) {
    auto params = DecodeStartParams(body);
    ASSERT_TRUE(params) << body << ": " << params.error();
    EXPECT_EQ(params->path, "p");
    EXPECT_EQ(params->arg, "a");
    EXPECT_FALSE(params->home_dir) << body;
  }
  // An empty home_dir is a value of its own and must not turn into an absent one.
  auto array = DecodeStartParams(R"(["p","a",""])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->home_dir, "");
  auto nul = DecodeStartParams(R"({"path":"p","arg":"a\u0000b"})");
  ASSERT_TRUE(nul);
  // The explicit length 3 is needed, because a string built from the literal alone would end at
  // the NUL.
  EXPECT_EQ(nul->arg, std::string("a\0b", 3));
}

TEST(StartParams, ErrorsNameTheProblemAndPosition) {
  struct Case {
    std::string body;
    std::string message_part;
  };
  // Columns count from 1. The first body is 12 characters long, and the missing field is noticed
  // at its closing brace. In the body with trailing text the object takes 22 characters, so after
  // the space the x stands in column 24.
  const std::vector<Case> cases = {
      {R"({"path":"x"})", "missing field `arg` at line 1 column 12"},
      {R"({"arg":"x"})", "missing field `path`"},
      {"{\n\"path\": 1, \"arg\": \"a\"}", "invalid type: integer, expected a string at line 2"},
      {R"({"path":"p","arg":"a","home_dir":5})", "expected a string or null"},
      {R"({"path":"p","arg":{}})", "invalid type: map"},
      {R"({"path":"p","path":"q","arg":"a"})", "duplicate field `path`"},
      {R"(["p","a"])", "invalid length 2"},
      {R"(["p","a",null,"x"])", "invalid length 4"},
      {R"(["p",["a"],null])", "invalid type: sequence"},
      {R"("p")", "invalid type: string"},
      {R"({"path":"p","arg":"a"} x)", "line 1, column 24"},
      {"not json", "syntax error"},
      {"", "unexpected end of input"},
  };
  for (const auto& c : cases) {
    auto params = DecodeStartParams(c.body);
    ASSERT_FALSE(params) << c.body;
    EXPECT_NE(params.error().find(c.message_part), std::string::npos)
        << c.body << " gave: " << params.error();
    // The JSON library starts its own messages with this prefix, which must not reach the caller.
    EXPECT_FALSE(params.error().starts_with("[json.exception")) << params.error();
  }
}

TEST(Routes, ChoosesOrRefuses) {
  struct Case {
    std::string method, target;
    std::optional<std::string> content_type;
    // The route that takes the request, or the status of the refusal.
    std::variant<Route, int> outcome;
  };
  // Only the first path segment counts, without query, scheme or host. Paths are case-sensitive
  // and media types are not. An unknown path gives 405 even with an unsupported content type, so
  // the content type matters only once the start route has matched.
  const std::vector<Case> cases = {
      {"GET", "/ping", {}, Route::kPing},
      {"GET", "/ping/extra", {}, Route::kPing},
      {"GET", "/ping?x=1", {}, Route::kPing},
      {"GET", "http://127.0.0.1:49890/ping", {}, Route::kPing},
      {"GET", "/logs", {}, Route::kLogs},
      {"POST", "/stop", {}, Route::kStop},
      {"POST", "/start", {}, Route::kStart},
      {"POST", "/start", "application/json; charset=utf-8", Route::kStart},
      {"POST", "/start", "Application/JSON", Route::kStart},
      {"POST", "/start", "application/json;a=\"q;x\";b=c", Route::kStart},
      {"POST", "/start", "text/plain", 415},
      {"POST", "/start", "application/json; charset", 415},
      {"POST", "/start", "application/jsonx", 415},
      {"POST", "/start", "", 415},
      {"POST", "/ping", {}, 405},
      {"HEAD", "/ping", {}, 405},
      {"GET", "/PING", {}, 405},
      {"GET", "/start", {}, 405},
      {"GET", "/stop", {}, 405},
      {"POST", "/logs", {}, 405},
      {"GET", "/", {}, 405},
      {"GET", "/other", {}, 405},
      {"POST", "/other", "text/plain", 405},
  };
  for (const auto& c : cases) {
    // Stays unset when the case has no content type, which is accepted for /start, while an empty
    // one gives 415.
    std::optional<std::string_view> content_type;
    if (c.content_type) content_type = *c.content_type;
    auto choice = Choose(c.method, c.target, content_type);
    SCOPED_TRACE(c.method + " " + c.target + " " + c.content_type.value_or("-"));
    if (auto* route = std::get_if<Route>(&c.outcome)) {
      ASSERT_TRUE(std::holds_alternative<Route>(choice));
      EXPECT_EQ(std::get<Route>(choice), *route);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Reply>(choice));
    const auto& reply = std::get<Reply>(choice);
    EXPECT_EQ(reply.status, std::get<int>(c.outcome));
    EXPECT_EQ(reply.content_type, kTextUtf8);
    EXPECT_EQ(reply.body, reply.status == 405 ? "HTTP method not allowed"
                                              : "The request's content-type is not supported");
  }
}

// Calls Serve without a connection. The body is either text or the error met while reading it, and
// only the start route looks at it: ping succeeds with a body that is not JSON.
TEST(Routes, ServesRepliesWithTheirContentTypes) {
  Hub hub(std::string(64, 'a'));
  auto ping = Serve(hub, Route::kPing, std::string("ignored"));
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, std::string(64, 'a'));
  EXPECT_EQ(ping.content_type, kTextUtf8);

  hub.push_log("x");
  auto logs = Serve(hub, Route::kLogs, std::string());
  EXPECT_EQ(logs.body, "x\n");
  EXPECT_EQ(logs.content_type, kText);

  // A read error and a body that does not decode both give 400 but with different prefixes, so the
  // caller can tell them apart.
  auto unread = Serve(hub, Route::kStart, std::unexpected(std::string("end of stream")));
  EXPECT_EQ(unread.status, 400);
  EXPECT_EQ(unread.body, "Request body read error: end of stream");

  auto bad = Serve(hub, Route::kStart, std::string("{"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.body.starts_with("Request body deserialize error: ")) << bad.body;

  auto stop = Serve(hub, Route::kStop, std::string());
  EXPECT_EQ(stop.status, 200);
  EXPECT_EQ(stop.body, "");
}

TEST(Hub, EmptyExpectedDigestAcceptsNothing) {
  // The digest of a file that cannot be read is empty too: it must not count as a match.
  Hub hub("");
  EXPECT_EQ(
      hub.start({"/nonexistent/program", "x", std::nullopt}),
      "The SHA256 hash of the program requesting execution is: . The helper program only allows execution of "
      "applications with the SHA256 hash: .");
  // A refusal is only returned; start writes to the log just when creating the child fails.
  EXPECT_EQ(hub.logs(), "");
}

TEST(FileSha256, DigestsRegularFilesOnly) {
  char path[] = "/tmp/helper_digest_XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string content(10000, 'x');  // more than one read chunk
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
  // sha256 of 10000 'x' characters
  EXPECT_EQ(file_sha256(path), "e4ee97ec252749d2096447e849628d0d7734f51700416eefbb33574bf0b3ee75");
  ::unlink(path);
  // The file is gone now, so opening it fails; the directory on the next line has no digest
  // either.
  EXPECT_EQ(file_sha256(path), "");
  EXPECT_EQ(file_sha256("/tmp"), "");
  // The 13 characters are the 11 of /etc/passwd, a NUL and an x. Cut at the NUL, the path would
  // name a real file, so the empty digest shows that it is refused instead.
  EXPECT_EQ(file_sha256(std::string("/etc/passwd\0x", 13)), "");
}

TEST(ReadChildOutput, StopsAtTheFirstLineThatIsNotUtf8) {
  Hub hub("");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The line of 9000 characters is longer than the reader's buffer of 8192, so it has to be put
  // together from more than one read. The line "after" is valid but follows the bad one and must
  // not be logged.
  std::string text = "good\n" + std::string(9000, 'l') + "\n\xff\nafter\n";
  // Written from a second thread, so that a write blocked on a full pipe can go on while the
  // reader empties it. Closing the write end gives the reader its end of stream.
  std::thread writer([&] {
    (void)!::write(fds[1], text.data(), text.size());
    ::close(fds[1]);
  });
  // Closes the read end itself, so the test must not close it again.
  read_child_output(hub, fds[0]);
  writer.join();
  EXPECT_EQ(hub.logs(), "good\n\n" + std::string(9000, 'l') + "\n");
}

TEST(Hub, RunsTheBytesItHashedEvenWhenTheFileIsRewrittenAfterTheCheck) {
  // The process id keeps test runs at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("helper_rewrite_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto program = (dir / "core").string();
  std::filesystem::copy_file(HELPER_TEST_CHILD, program, std::filesystem::copy_options::overwrite_existing);
  std::string bytes;
  {
    std::ifstream in(program, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Both markers are 29 characters long, so the rewrite changes bytes in place and leaves the size
  // and the rest of the program as they were.
  const std::string original = "program-marker:original-bytes", rewritten = "program-marker:rewritten-byte";
  auto at = bytes.find(original);
  ASSERT_NE(at, std::string::npos);

  // The expected digest is taken before the rewrite, so the program passes the check with its
  // first content.
  Hub hub(file_sha256(program));
  // Another user with write access to the file changes it in place once it has been checked.
  hub.SetAfterCheckHook([&](const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, rewritten.data(), rewritten.size(), static_cast<off_t>(at)),
              static_cast<ssize_t>(rewritten.size()));
    ::close(fd);
  });
  EXPECT_EQ(hub.start({program, "marker", std::nullopt}), "");
  std::string logs;
  // The output arrives through the detached reader thread, so the log is polled every 10 ms for at
  // most 10 seconds.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       logs.empty() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    logs = hub.logs();
  }
  hub.stop();
  EXPECT_NE(file_sha256(program), file_sha256(HELPER_TEST_CHILD));  // the rewrite took place
  // The child reports the marker in the bytes it runs. The first one shows that it runs what was
  // hashed and not what the file holds by then.
  EXPECT_EQ(logs, original + "\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace service
