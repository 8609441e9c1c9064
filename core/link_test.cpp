/*
 * Exercises the control link at three depths: the line codec called directly, the built core
 * binary run as a child process with the test acting as its control program, and the process's own
 * Link connected to a socket the test listens on. In the child-process runs a request line goes
 * out, and replies are told from unasked pushes by their id, which is empty in a push. The runs
 * that relay traffic add real peers: nginx as origin, microsocks as SOCKS5 upstream and curl as
 * client. Those runs keep one order, initZarth, then setupConfig, then startListener, because each
 * step builds on the state left by the one before.
 */
#include "core/link.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "component/http/http_testutil.h"
#include "config/config.h"
#include "core/state.h"
#include "test/kit/control_link.h"
#include "test/kit/peer.h"
#include "test/kit/ports.h"
#include "test/kit/run.h"
#include "test/kit/temp_dir.h"
#include "tunnel/tunnel.h"

namespace core {
namespace {

TEST(LinkLine, EncodesOneCompactLineWithHtmlCharactersEscaped) {
  // "b" stands before "a" on purpose: the ordered JSON type keeps insertion order, where a sorting
  // one would swap them. The line feed inside the text must come out as the two characters \n, so
  // that the single raw line feed is the one ending the line.
  ActionResult r{"7", "getIsInit", nlohmann::ordered_json::object({{"b", "<a&b>\n"}, {"a", 1}}), -1};
  EXPECT_EQ(EncodeLine(r),
            "{\"id\":\"7\",\"method\":\"getIsInit\",\"data\":{\"b\":\"\\u003ca\\u0026b\\u003e\\n\",\"a\":1},"
            "\"code\":-1}\n");
  // The lone byte 0xff is not valid UTF-8, and the JSON library's default dump throws on such
  // input. The expected line carries U+FFFD instead, the three bytes ef bf bd, so one bad byte in
  // a payload does not cost the whole line.
  ActionResult bad{"", "message", std::string("\xff"), 0};
  EXPECT_EQ(EncodeLine(bad), "{\"id\":\"\",\"method\":\"message\",\"data\":\"\xef\xbf\xbd\",\"code\":0}\n");
}

TEST(LinkLine, DecodesActionsAndRefusesWhatEndsTheLink) {
  // The spaces around the object and the closing line feed are JSON white space, so the parser
  // takes the line as it is read from the link, terminator included. The key "extra" is not looked
  // up and has no effect.
  auto a = DecodeAction(R"( {"id":"1","method":"getTraffic","data":true,"extra":[1,2]} )"
                        "\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->id, "1");
  EXPECT_EQ(a->method, "getTraffic");
  EXPECT_EQ(a->data, true);
  // A null line is accepted and gives a default Action. Its empty method is shorter than the 5
  // characters Dispatch asks for, so such a line is dropped without a reply and the link goes on.
  auto null_line = DecodeAction("null\n");
  ASSERT_TRUE(null_line);
  EXPECT_TRUE(null_line->method.empty());
  auto null_id = DecodeAction(R"({"id":null,"method":"getIsInit"})");
  ASSERT_TRUE(null_id);
  EXPECT_EQ(null_id->id, "");
  // Three ways to be refused: empty, blank or cut-off text does not parse; an array or a bare
  // string parses but is no object; a number as id or a boolean as method has the wrong type.
  // Serve leaves its loop on the nullopt, so each of these would end a running link.
  for (const char* line :
       {"", "   \n", "\n", "[]", "\"getIsInit\"", "{\"id\":1}", "{\"method\":true}", "{\"id\":"}) {
    EXPECT_FALSE(DecodeAction(line)) << line;
  }
}

// The control program's side of the link to the `core` program built beside these tests.
class ControlProgram : public testkit::ControlProgram {
 public:
  // Ties the test kit's control program to the binary under test. An empty path stands for a TCP
  // link, a non-empty one for a Unix socket at that path.
  explicit ControlProgram(const std::string& unix_path = "")
      : testkit::ControlProgram(CORE_BINARY, unix_path) {}
  // Hides the base function of the same name so that callers pass the arguments alone. RunToEnd
  // hands over the write end of its pipe as out_fd to collect what the program prints.
  static pid_t Spawn(std::vector<std::string> args, int out_fd = -1) {
    return testkit::ControlProgram::Spawn(CORE_BINARY, std::move(args), out_fd);
  }
};

// Runs the program with these arguments until it ends, appends its output to `out` and returns its
// exit status. Output is read to end of file before waitpid: waiting first could hang on a child
// blocked by a full pipe. `out` is not cleared here, so a caller that reuses a string has to empty
// it.
int RunToEnd(std::vector<std::string> args, std::string* out) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  // The child holds its own copy of the write end. The parent gives up its copy right after the
  // spawn, because read reports end of file only once no writer is left.
  pid_t pid = ControlProgram::Spawn(std::move(args), p[1]);
  ::close(p[1]);
  char b[4096];
  ssize_t n;
  while ((n = ::read(p[0], b, sizeof b)) > 0) out->append(b, static_cast<size_t>(n));
  ::close(p[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  // An exit status lies in 0 to 255, so -1 cannot be mistaken for one; it stands for a child that
  // did not exit normally, such as one ended by a signal.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(CoreProgram, ArgumentsAndConnectionErrors) {
  std::string out;
  EXPECT_EQ(RunToEnd({}, &out), 1);
  EXPECT_EQ(out, "Arguments error\n");
  testkit::TempDir dir("korvex-core");
  out.clear();
  // The path is no decimal integer, so Link::Connect takes it for a Unix socket. Nothing was
  // created at that path, the connect fails, and the error built from "dial unix " plus the
  // endpoint is what brings the file name into the output.
  EXPECT_NE(RunToEnd({(dir.Path() / "nobody-listens").string()}, &out), 0);
  EXPECT_NE(out.find("nobody-listens"), std::string::npos) << out;
}

TEST(CoreProgram, ServesTheLinkOverTcp) {
  ControlProgram ctl;
  // The second argument shows that extra words after the endpoint do not stop the start.
  ASSERT_TRUE(ctl.StartCore({ctl.Endpoint(), "ignored"}));
  ctl.Send("{\"id\":\"1\",\"method\":\"getIsInit\"}\n");
  EXPECT_EQ(ctl.Reply(), R"({"id":"1","method":"getIsInit","data":false,"code":0})");

  // No reply to methods outside the table; the next line is still read.
  ctl.Send("{\"id\":\"2\",\"method\":\"noSuchMethod\"}\n{\"id\":\"3\",\"method\":\"get\"}\nnull\n");
  // Had one of the three lines before been answered, that reply would be read here in place of
  // number 4. "noSuchMethod" passes the length check but is not in the table, "get" has 3
  // characters where 5 are needed, and null has no method. Number 4 is in the table with the wrong
  // data type, and that does get an answer.
  ctl.Send("{\"id\":\"4\",\"method\":\"getTraffic\",\"data\":\"yes\"}\n");
  EXPECT_EQ(
      ctl.Reply(),
      R"({"id":"4","method":"getTraffic","data":"data of getTraffic must be a JSON boolean","code":-1})");

  testkit::TempDir home("korvex-core-home");
  // The data is a JSON string, so Dispatch lets it through and the handler itself turns it down.
  // That is why the answer is false with code 0 and not the -1 of a type mismatch.
  ctl.Send("{\"id\":\"5\",\"method\":\"initZarth\",\"data\":\"not json\"}\n");
  EXPECT_EQ(ctl.Reply(), R"({"id":"5","method":"initZarth","data":false,"code":0})");
  // The data is JSON text inside a JSON string, hence two dumps: the inner one makes the text of
  // the object, the outer one quotes and escapes that text for the line.
  ctl.Send("{\"id\":\"6\",\"method\":\"initZarth\",\"data\":" +
           nlohmann::json(nlohmann::json{{"home-dir", home.Path().string()}, {"version", 1}}.dump()).dump() +
           "}\n");
  EXPECT_EQ(ctl.Reply(), R"({"id":"6","method":"initZarth","data":true,"code":0})");
  ctl.Send("{\"id\":\"7\",\"method\":\"getIsInit\"}\n");
  EXPECT_EQ(ctl.Reply(), R"({"id":"7","method":"getIsInit","data":true,"code":0})");

  // Log forwarding: one push per line even after two startLog; none after stopLog.
  const std::string gc_push =
      R"({"id":"","method":"message","data":{"type":"log","data":{"LogLevel":"info","Payload":"[APP] request force GC"}},"code":0})";
  ctl.Send("{\"id\":\"8\",\"method\":\"startLog\"}\n");
  EXPECT_EQ(ctl.Reply(), R"({"id":"8","method":"startLog","data":true,"code":0})");
  ctl.Send("{\"id\":\"9\",\"method\":\"startLog\"}\n");
  EXPECT_EQ(ctl.Reply(), R"({"id":"9","method":"startLog","data":true,"code":0})");
  ctl.Send("{\"id\":\"10\",\"method\":\"forceGc\"}\n");
  // The push comes from the forwarder's thread and the reply from the action's task, so either may
  // arrive first. Sorting fixes the order: both lines start with {"id":" and then the push has a
  // quote (0x22) where the reply has the digit 1 (0x31), which puts the push at index 0.
  std::vector<std::string> lines = {ctl.Line(), ctl.Line()};
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines[0], gc_push);
  EXPECT_EQ(lines[1], R"({"id":"10","method":"forceGc","data":true,"code":0})");
  // StartLog cancels the earlier subscription before it makes a new one. If both were alive, the
  // same log line would come a second time within this wait.
  EXPECT_EQ(ctl.Line(300), "");
  ctl.Send("{\"id\":\"11\",\"method\":\"stopLog\"}\n");
  EXPECT_EQ(ctl.Reply(), R"({"id":"11","method":"stopLog","data":true,"code":0})");
  ctl.Send("{\"id\":\"12\",\"method\":\"forceGc\"}\n");
  EXPECT_EQ(ctl.Line(), R"({"id":"12","method":"forceGc","data":true,"code":0})");
  EXPECT_EQ(ctl.Line(300), "");

  // deleteFile: a tree below home goes; a path outside the safe paths is refused; a missing one is "".
  std::filesystem::create_directories(home.Path() / "tree/sub");
  // The temporary stream is closed at the end of this statement, so the file is complete on disk
  // before the request is sent.
  std::ofstream(home.Path() / "tree/sub/f") << "x";
  ctl.Send("{\"id\":\"13\",\"method\":\"deleteFile\",\"data\":\"" + (home.Path() / "tree").string() +
           "\"}\n");
  EXPECT_EQ(ctl.Reply(), R"({"id":"13","method":"deleteFile","data":"","code":0})");
  EXPECT_FALSE(std::filesystem::exists(home.Path() / "tree"));
  ctl.Send("{\"id\":\"14\",\"method\":\"deleteFile\",\"data\":\"" + (home.Path() / "missing").string() +
           "\"}\n");
  EXPECT_EQ(ctl.Reply(), R"({"id":"14","method":"deleteFile","data":"","code":0})");
  testkit::TempDir outside("korvex-core-outside");
  ctl.Send("{\"id\":\"15\",\"method\":\"deleteFile\",\"data\":\"" + outside.Path().string() + "\"}\n");
  const std::string refused = ctl.Reply();
  EXPECT_NE(refused.find("path is not subpath of home directory"), std::string::npos) << refused;
  EXPECT_TRUE(std::filesystem::exists(outside.Path()));

  // Traffic, connections, delay tests and countries with no configuration applied.
  const std::pair<std::string, std::string> exchanges[] = {
      {R"({"id":"t1","method":"resetTraffic"})",
       R"({"id":"t1","method":"resetTraffic","data":true,"code":0})"},
      {R"({"id":"t2","method":"getTraffic","data":true})",
       R"({"id":"t2","method":"getTraffic","data":"{\"down\":0,\"up\":0}","code":0})"},
      {R"({"id":"t3","method":"getTotalTraffic","data":false})",
       R"({"id":"t3","method":"getTotalTraffic","data":"{\"down\":0,\"up\":0}","code":0})"},
      {R"({"id":"c1","method":"closeConnection","data":"no-such-id"})",
       R"({"id":"c1","method":"closeConnection","data":false,"code":0})"},
      {R"({"id":"c2","method":"closeConnections"})",
       R"({"id":"c2","method":"closeConnections","data":true,"code":0})"},
      {R"({"id":"d1","method":"asyncTestDelay","data":"{\"proxy-name\":\"nope\",\"timeout\":100}"})",
       R"({"id":"d1","method":"asyncTestDelay","data":"{\"url\":\"\",\"name\":\"nope\",\"value\":-1}","code":0})"},
      {R"({"id":"d2","method":"asyncTestDelay","data":"not json"})",
       R"({"id":"d2","method":"asyncTestDelay","data":"","code":0})"},
      {R"({"id":"g1","method":"getCountryCode","data":"not an address"})",
       R"({"id":"g1","method":"getCountryCode","data":"","code":0})"},
  };
  // One question is open at a time. Handlers may reply from a task of their own, so asking them
  // together would leave the order of the replies open and break the comparison by position.
  for (const auto& [ask, want] : exchanges) {
    ctl.Send(ask + "\n");
    EXPECT_EQ(ctl.Reply(), want) << ask;
  }
  ctl.Send("{\"id\":\"s\",\"method\":\"getConnections\"}\n");
  // Two parses are needed: the first takes the reply line apart, the second reads the JSON text
  // carried as a string in its data.
  auto snapshot = nlohmann::json::parse(ctl.Reply());
  auto connections = nlohmann::json::parse(snapshot["data"].get<std::string>());
  EXPECT_TRUE(connections.contains("downloadTotal")) << connections.dump();
  // With no connection the list is null, not an empty array; readers such as ConnectionIds have to
  // allow for that.
  EXPECT_TRUE(connections["connections"].is_null());

  // A 10 MB line is read whole.
  ctl.Send("{\"id\":\"16\",\"method\":\"getIsInit\",\"pad\":\"" + std::string(10 << 20, 'x') + "\"}\n");
  // The padding is 10 << 20 = 10485760 bytes, under the kMaxLineBytes of 64 << 20 = 67108864, and
  // it sits under a key DecodeAction does not look at. The longer wait leaves time to move and
  // parse the line.
  EXPECT_EQ(ctl.Reply(10000), R"({"id":"16","method":"getIsInit","data":true,"code":0})");

  // A line that is not JSON ends the link; the process exits with status 0.
  ctl.Send("   \n");
  EXPECT_EQ(ctl.Wait(), 0);
}

TEST(CoreProgram, ServesTheLinkOverAUnixSocketAndEndsWithIt) {
  testkit::TempDir dir("korvex-core-unix");
  ControlProgram ctl((dir.Path() / "ctl.sock").string());
  ASSERT_TRUE(ctl.StartCore());
  ctl.Send("{\"id\":\"a\",\"method\":\"getMemory\"}\n");
  auto reply = nlohmann::json::parse(ctl.Reply());
  EXPECT_EQ(reply["id"], "a");
  ASSERT_TRUE(reply["data"].is_string());
  // The amount is sent as decimal digits in a string, so it is converted before the comparison.
  // The bound is a loose check that a real figure came back.
  EXPECT_GT(std::stoull(reply["data"].get<std::string>()), 1000u);
  ctl.Send("{\"id\":\"b\",\"method\":\"crash\"}\n");
  // Link::Send merely queues a line and leaves the writing to loop 0. This reply can arrive only
  // if the writer gets to run before the process goes down.
  EXPECT_EQ(ctl.Reply(), R"({"id":"b","method":"crash","data":true,"code":0})");
  const int status = ctl.Wait();
  EXPECT_NE(status, 0);
  EXPECT_NE(status, -1);
}

// deleteFile resolves a relative path against the home directory once and removes that one path,
// never the same name in core's working directory; a link at the end goes, not what it points to.
TEST(CoreProgram, DeleteFileRemovesThePathItChecked) {
  testkit::TempDir home("korvex-core-del-home");
  testkit::TempDir work("korvex-core-del-cwd");
  testkit::TempDir outside("korvex-core-del-outside");
  ControlProgram ctl;
  // Core runs with `work` as its working directory while its home is another one. A relative path
  // resolved the wrong way would therefore hit the twin files that are laid out there.
  ASSERT_TRUE(ctl.StartCore({}, work.Path().string()));
  ctl.Send("{\"id\":\"i\",\"method\":\"initZarth\",\"data\":" +
           nlohmann::json(nlohmann::json{{"home-dir", home.Path().string()}}.dump()).dump() + "}\n");
  ASSERT_EQ(ctl.Reply(), R"({"id":"i","method":"initZarth","data":true,"code":0})");
  for (const auto* dir : {&home, &work}) {
    dir->Write("victim.txt", "x");
    std::filesystem::create_directories(dir->Path() / "tree/sub");
  }
  // The tree now exists in the working directory alone. The request for "tree" then names
  // something missing from home, which is answered with "", and the copy in the working directory
  // has to survive it.
  std::filesystem::remove_all(home.Path() / "tree");
  outside.Write("kept.txt", "x");
  std::filesystem::create_directory_symlink(outside.Path(), home.Path() / "link");
  // Relative to home this climbs one level up and out, so the path has to be refused after it is
  // resolved, though its text does not start with a slash.
  const std::string up = "../" + outside.Path().filename().string();
  // One request with its expected effect: `gone` must have vanished afterwards and `kept` must
  // still be there. The last case sends an empty path, which is answered with "" and must leave
  // the home directory itself in place.
  struct Case {
    std::string path;
    std::string reply;  // "" or a part of the error text
    std::vector<std::filesystem::path> gone, kept;
  } cases[] = {
      {"victim.txt", "", {home.Path() / "victim.txt"}, {work.Path() / "victim.txt"}},
      {"tree", "", {}, {work.Path() / "tree/sub"}},
      {(home.Path() / "link").string(), "", {home.Path() / "link"}, {outside.Path() / "kept.txt"}},
      {up, "path is not subpath of home directory", {}, {outside.Path() / "kept.txt"}},
      {"", "", {}, {home.Path(), work.Path()}},
  };
  int id = 0;
  for (const auto& c : cases) {
    const std::string n = std::to_string(++id);
    ctl.Send("{\"id\":\"" + n + "\",\"method\":\"deleteFile\",\"data\":" + nlohmann::json(c.path).dump() +
             "}\n");
    auto reply = nlohmann::json::parse(ctl.Reply());
    const std::string text = reply["data"].get<std::string>();
    // Success is compared as a whole, since only an empty text means it. For a refusal it is
    // enough that the expected words occur, so the rest of the error text is free to differ.
    if (c.reply.empty()) {
      EXPECT_EQ(text, "") << c.path;
    } else {
      EXPECT_NE(text.find(c.reply), std::string::npos) << c.path << ": " << text;
    }
    for (const auto& p : c.gone) {
      // symlink_status looks at the entry itself. A call that follows links would say for the
      // "link" case whether the target exists, not whether the link was removed.
      EXPECT_EQ(std::filesystem::symlink_status(p).type(), std::filesystem::file_type::not_found)
          << c.path << " left " << p;
    }
    for (const auto& p : c.kept) EXPECT_TRUE(std::filesystem::exists(p)) << c.path << " removed " << p;
  }
  // Closing the control program's end makes Serve's read fail, which ends its loop; the process is
  // then expected to leave with status 0.
  ctl.Hangup();
  EXPECT_EQ(ctl.Wait(), 0);
}

// The end of the link ends the process, round after round: after a shutdown or without one, with
// log forwarding on or off, over TCP and over a Unix socket.
TEST(CoreProgram, LeavesWhenTheLinkEndsEveryRound) {
  testkit::TempDir dir("korvex-core-rounds");
  // The round number picks the combination: its remainder by 4 sets transport and shutdown, its
  // remainder by 3 sets logging. Round 0 is TCP with log and shutdown, round 1 Unix with shutdown
  // alone, round 2 TCP with neither, round 3 Unix with log alone. All eight combinations come up
  // within 12 rounds, so 24 rounds run each at least twice.
  for (int round = 0; round < 24; ++round) {
    const bool unix_link = round % 2 == 1;
    // Each Unix round gets a socket path of its own, so a file left by an earlier round cannot be
    // in the way of the bind.
    ControlProgram ctl(unix_link ? (dir.Path() / ("r" + std::to_string(round) + ".sock")).string() : "");
    ASSERT_TRUE(ctl.StartCore()) << round;
    if (round % 3 == 0) {
      ctl.Send("{\"id\":\"l\",\"method\":\"startLog\"}\n");
      EXPECT_EQ(ctl.Reply(), R"({"id":"l","method":"startLog","data":true,"code":0})");
    }
    if (round % 4 < 2) {
      ctl.Send("{\"id\":\"s\",\"method\":\"shutdown\"}\n");
      EXPECT_EQ(ctl.Reply(), R"({"id":"s","method":"shutdown","data":true,"code":0})");
    }
    ctl.Hangup();
    ASSERT_EQ(ctl.Wait(30000), 0) << "round " << round;
  }
}

// scripts/run_core.py stops core on Ctrl-C through the link: core leaves by itself (a wrapper
// records its exit status) and the script ends with status 0.
TEST(RunCoreScript, InterruptEndsCoreThroughTheLink) {
  testkit::TempDir dir("korvex-run-core");
  const uint16_t port = testkit::FreeLoopbackPort();
  const auto config = dir.Write("config.yaml", "mixed-port: " + std::to_string(port) +
                                                   "\nbind-address: 127.0.0.1\nrules: ['MATCH,DIRECT']\n");
  const auto status_file = dir.Path() / "core.status";
  // The wrapper passes its arguments on to core and writes core's exit status once core has
  // returned. The script under test sees the wrapper as its core, so the status file tells how
  // core itself ended, apart from the script's own status.
  const auto wrapper = dir.Write("core.sh", std::string("#!/bin/sh\n'") + CORE_BINARY +
                                                "' \"$@\"\necho $? > '" + status_file.string() + "'\n");
  ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
  std::filesystem::create_directories(dir.Path() / "home");
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Only standard output goes into the pipe, which is where the loop below looks for the start
  // message; standard error stays that of the test.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<std::string> args = {
      "python3", "scripts/run_core.py",          "--core",       wrapper.string(),
      "--home",  (dir.Path() / "home").string(), config.string()};
  // The pointers lead into the strings of `args`, so that vector must stay unchanged until the
  // spawn. The closing null pointer is what marks the end of the arguments.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself, so 0 is the one good result. The script's path
  // is relative, which means the test has to run from the directory that holds scripts/.
  ASSERT_EQ(::posix_spawnp(&pid, "python3", &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string printed;
  // The signal must not be sent before the script reports that core is running, or the test would
  // interrupt the start and not a running link. The message may come in pieces, so the search runs
  // over all the text read so far. A silence of 30 seconds fails the test.
  while (printed.find("core is running") == std::string::npos) {
    pollfd p{out[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30000), 1) << printed;
    char b[4096];
    ssize_t n = ::read(out[0], b, sizeof b);
    ASSERT_GT(n, 0) << printed;
    printed.append(b, static_cast<size_t>(n));
  }
  ::kill(pid, SIGINT);
  int st = 0;
  bool ended = false;
  // WNOHANG gives 0 while the script still runs. 6000 tries with 10 ms between them allow about 60
  // seconds for the script to end.
  for (int i = 0; i < 6000 && !ended; ++i) {
    ended = ::waitpid(pid, &st, WNOHANG) == pid;
    if (!ended) ::usleep(10000);
  }
  ::close(out[0]);
  // A script that overstays is killed and reaped before the assertions, because a failed ASSERT
  // leaves the function at once and would leave the process behind.
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
  }
  ASSERT_TRUE(ended) << "run_core.py did not end";
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(testkit::ReadFile(status_file), "0\n");
}

}  // namespace
}  // namespace core

namespace core {
namespace {

// The proxy actions in this process, over a link to a Unix socket the test listens on.
TEST(CoreActions, ProxiesAndGroupChoice) {
  auto cfg = config::Parse(R"(
proxies:
  - {name: p1, type: socks5, server: 127.0.0.1, port: 1}
proxy-groups:
  - {name: sel, type: select, proxies: [DIRECT, REJECT, p1]}
)");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  // Installs the parsed proxies and groups in the process-wide tunnel directly, without the set-up
  // actions. The getProxies and changeProxy questions below are about this state.
  testkit::RunTask(tunnel::Default().UpdateProxies((*cfg)->Proxies, (*cfg)->Providers));

  testkit::TempDir dir("korvex-core-actions");
  const std::string path = (dir.Path() / "ctl.sock").string();
  // The socket listens before the link connects. The kernel completes a connect against the listen
  // queue, so Connect can be waited for first and accept called after it on the same thread.
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is a small fixed array; snprintf cuts the path at its size and leaves room for the
  // terminating zero.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::listen(listener, 1);
  // Handlers have to be in place before lines are served. Dispatch answers a known method without
  // a handler with an "is not available in this build" text and code -1.
  RegisterActions();
  Link& link = Link::Get();
  // Connect is run on the link's own loop, as its contract asks, while the future blocks this
  // thread until it is done. Serve finds no socket and returns at once if it is started before
  // this has succeeded.
  auto connected = boost::asio::co_spawn(link.Executor(), link.Connect(path), boost::asio::use_future).get();
  ASSERT_TRUE(connected) << connected.error().Text();
  int conn = ::accept(listener, nullptr, nullptr);
  // Serve is left running without anyone waiting for it; closing the test's end of the connection
  // is what ends its read loop.
  boost::asio::co_spawn(link.Executor(), link.Serve(), boost::asio::detached);

  std::string buf;
  // Sends one line and returns the data of the next line that comes back, without a look at its
  // id, so questions go one after another. Bytes past the line feed stay in `buf` for the next
  // call. A wait of 5 seconds without input, or a closed connection, gives a null value, which
  // fails the comparison where a blocking read would hang.
  auto ask = [&](const std::string& line) {
    std::string out = line + "\n";
    EXPECT_EQ(::write(conn, out.data(), out.size()), static_cast<ssize_t>(out.size()));
    while (buf.find('\n') == std::string::npos) {
      pollfd p{conn, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) return nlohmann::json();
      char b[65536];
      ssize_t n = ::read(conn, b, sizeof b);
      if (n <= 0) return nlohmann::json();
      buf.append(b, static_cast<size_t>(n));
    }
    std::string reply = buf.substr(0, buf.find('\n'));
    // The extra 1 takes the line feed away too; left in place, it would be found at once by the
    // next call as an empty line.
    buf.erase(0, reply.size() + 1);
    return nlohmann::json::parse(reply)["data"];
  };
  auto proxies = ask(R"({"id":"1","method":"getProxies"})");
  // Only groups are listed under "all", GLOBAL first, while single proxies such as p1 appear in
  // the "proxies" map. No choice has been made yet, so the selector stands on its first member,
  // DIRECT.
  EXPECT_EQ(proxies["all"], nlohmann::json::array({"GLOBAL", "sel"}));
  EXPECT_EQ(proxies["proxies"]["sel"]["now"], "DIRECT");
  EXPECT_TRUE(proxies["proxies"].contains("p1"));

  // The backslashes are meant literally: the parameters are pasted into a JSON string on the
  // request line, so their quotes have to arrive escaped. The handler gets the plain object text
  // after decoding.
  const std::pair<const char*, const char*> changes[] = {
      {R"({\"group-name\":\"sel\",\"proxy-name\":\"p1\"})", ""},
      {R"({\"group-name\":\"sel\",\"proxy-name\":\"nope\"})", "proxy not exist"},
      {R"({\"group-name\":\"p1\",\"proxy-name\":\"DIRECT\"})", "Group is not selectable"},
      {R"({\"group-name\":\"none\",\"proxy-name\":\"DIRECT\"})", "Not found group"},
  };
  for (const auto& [params, want] : changes) {
    EXPECT_EQ(ask(std::string(R"({"id":"c","method":"changeProxy","data":")") + params + "\"}"), want)
        << params;
  }
  // The first change took effect and the three refused ones after it left the choice alone, so p1
  // is still selected.
  EXPECT_EQ(ask(R"({"id":"2","method":"getProxies"})")["proxies"]["sel"]["now"], "p1");

  // Configuration bytes: "" is the defaults; a type error is the YAML error; bad base64 is code -1.
  EXPECT_EQ(ask(R"({"id":"v1","method":"validateConfigBytes","data":"cG9ydDogNzg5MA=="})"),
            "");  // port: 7890
  const auto bad_port =
      ask(R"({"id":"v2","method":"validateConfigBytes","data":"cG9ydDogW10="})");  // port: []
  EXPECT_NE(bad_port.get<std::string>(), "");
  auto defaults = ask(R"({"id":"g1","method":"getConfigBytes","data":""})");
  ASSERT_TRUE(defaults.is_object());
  EXPECT_EQ(defaults["mode"], "rule");
  EXPECT_EQ(ask(R"({"id":"g2","method":"getConfigBytes","data":"***"})"), "illegal base64 data");
  ::close(conn);
  ::close(listener);
}

}  // namespace
}  // namespace core

namespace core {
namespace {

// What a shell command prints on standard output.
std::string Output(const std::string& cmd) {
  std::string out;
  // Runs the command through the shell. A failed start gives an empty text, and the command's exit
  // status is not kept, so callers judge by the text alone.
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char b[4096];
  size_t n;
  while ((n = fread(b, 1, sizeof b, f)) > 0) out.append(b, n);
  ::pclose(f);
  return out;
}

// Fetches nginx's file through the proxy port. Errors are printed (-S) and folded into the result
// (2>&1), so a failed fetch yields curl's message or other text, which differs from the file's
// content. The time limit keeps a silent upstream from blocking the test for more than 10 seconds.
std::string CurlThrough(uint16_t proxy_port, uint16_t origin_port) {
  return Output("curl -s -S --max-time 10 -x http://127.0.0.1:" + std::to_string(proxy_port) +
                " http://127.0.0.1:" + std::to_string(origin_port) + "/hello 2>&1");
}

// True when a connect to the loopback port succeeds. With nobody listening the kernel refuses at
// once, so a closed port needs no waiting. The connection is dropped again without a byte sent.
bool Accepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The peers of the end-to-end runs: nginx serving www/hello and a microsocks upstream, with the
// engine's home directory.
struct RelayPeers {
  explicit RelayPeers(const std::string& home_name)
      : home(home_name),
        socks_port(component::http::testutil::FreePort()),
        socks({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_port)},
              home.Path() / "socks.log") {
    nginx.Write("www/hello", "hello from nginx\n");
    nginx_started = nginx.Start("server { listen 127.0.0.1:PORT; root DIR/www; }\n");
  }
  // A failed nginx start decides the answer without the wait for the upstream's port.
  bool Started() const { return nginx_started && testkit::WaitListening(socks_port); }

  // The order of these members matters. The upstream's constructor uses both the port and the home
  // directory, which holds its log, so they must be declared before it. Destruction runs
  // backwards, so the upstream goes before the directory it logs into.
  component::http::testutil::Nginx nginx;
  testkit::TempDir home;
  uint16_t socks_port;
  testkit::Peer socks;
  bool nginx_started = false;
};

// The control program's whole road: home, a failed and a good set-up, listeners, traffic through a
// SOCKS5 upstream in a selector, live updates, stopping and shutting down.
TEST(CoreLifecycle, SetUpRelayAndPatch) {
  RelayPeers peers("korvex-core-home");
  ASSERT_TRUE(peers.Started());
  auto& nginx = peers.nginx;
  auto& home = peers.home;
  const uint16_t socks_port = peers.socks_port;
  const uint16_t mixed = component::http::testutil::FreePort();
  // Nothing in this test listens on the port, so the proxy that points to it fails to relay.
  const uint16_t dead = component::http::testutil::FreePort();

  ControlProgram ctl;
  ASSERT_TRUE(ctl.StartCore());
  std::vector<nlohmann::json> pushes;
  // Asks one question with the method name as its id and returns the data of the reply. Lines with
  // an empty id are pushes that came in between; they are put aside in `pushes` and the reading
  // goes on. A line that does not parse to an object, such as the empty one after a timeout, ends
  // the wait with the text "no reply".
  auto ask = [&](const std::string& method, const nlohmann::json& data = nullptr) {
    nlohmann::json line = {{"id", method}, {"method", method}};
    if (!data.is_null()) line["data"] = data;
    ctl.Send(line.dump() + "\n");
    while (true) {
      auto reply = nlohmann::json::parse(ctl.Line(20000), nullptr, false);
      if (!reply.is_object()) return nlohmann::json("no reply");
      if (reply["id"] != "") return reply["data"];
      pushes.push_back(reply["data"]);
    }
  };
  ASSERT_EQ(ask("initZarth", nlohmann::json({{"home-dir", home.Path().string()}}).dump()), true);

  // No config.yaml: the read error, and the engine runs on the built-in defaults.
  const auto missing = ask("setupConfig", "{}").get<std::string>();
  EXPECT_NE(missing.find("config.yaml"), std::string::npos) << missing;
  EXPECT_NE(missing.find("No such file"), std::string::npos) << missing;
  auto proxies = ask("getProxies");
  EXPECT_TRUE(proxies["proxies"].contains("DIRECT")) << proxies.dump();
  EXPECT_TRUE(proxies["proxies"].contains("REJECT")) << proxies.dump();

  // The rule sends everything to the selector, whose members are a working and a dead upstream.
  // Whether curl gets the file then tells which member is in use. The inline provider is there for
  // its "loaded" push, looked up near the end.
  home.Write("config.yaml", "mixed-port: " + std::to_string(mixed) +
                                "\nmode: rule\nproxies:\n"
                                "  - {name: up, type: socks5, server: 127.0.0.1, port: " +
                                std::to_string(socks_port) +
                                "}\n"
                                "  - {name: dead, type: socks5, server: 127.0.0.1, port: " +
                                std::to_string(dead) +
                                "}\n"
                                "proxy-providers:\n  set: {type: inline, payload: [{name: extra, type: "
                                "socks5, server: 127.0.0.1, port: 1}]}\n"
                                "proxy-groups:\n  - {name: sel, type: select, proxies: [up, dead]}\n"
                                "rules:\n  - MATCH,sel\n");
  // A selection for a group that does not exist is ignored.
  EXPECT_EQ(ask("setupConfig", R"({"selected-map":{"nope":"x","sel":"up"}} trailing)"), "");
  EXPECT_FALSE(Accepts(mixed)) << "listeners open only after startListener";
  // A provider that loaded is announced; the later replies give its push time to arrive.
  EXPECT_EQ(ask("getIsInit"), true);
  ASSERT_EQ(ask("startListener"), true);
  ASSERT_TRUE(testkit::WaitListening(mixed));
  EXPECT_EQ(CurlThrough(mixed, nginx.port), "hello from nginx\n");

  // The selector's choice holds from the next connection on.
  EXPECT_EQ(ask("changeProxy", R"({"group-name":"sel","proxy-name":"dead"})"), "");
  EXPECT_NE(CurlThrough(mixed, nginx.port), "hello from nginx\n");
  EXPECT_EQ(ask("changeProxy", R"({"group-name":"sel","proxy-name":"up"})"), "");
  EXPECT_EQ(CurlThrough(mixed, nginx.port), "hello from nginx\n");

  // Mode in capitals switches; an unknown mode changes nothing, not even the keys that decoded.
  EXPECT_EQ(ask("changeProxy", R"({"group-name":"sel","proxy-name":"dead"})"), "");
  // The two groups now disagree: `sel` stands on the dead upstream and GLOBAL on the working one.
  // A successful fetch after the switch therefore cannot have gone through the rule and `sel`.
  EXPECT_EQ(ask("changeProxy", R"({"group-name":"GLOBAL","proxy-name":"up"})"), "");
  EXPECT_EQ(ask("updateConfig", R"({"mode":"GLOBAL"})"), "");
  EXPECT_EQ(CurlThrough(mixed, nginx.port), "hello from nginx\n");
  const uint16_t other = component::http::testutil::FreePort();
  // The first four patches pair a bad value with a valid port, so a partly applied patch would
  // show as a moved listener. The last tests the range: 4294967376 is 2^32 + 80 and would turn
  // into port 80 if cut to 32 bits. Its key "x" is there just to give the replacement below a PORT
  // to find.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"mode":"sideways","mixed-port":PORT})", "invalid mode"},
      {R"({"log-level":"loud","mixed-port":PORT})", "invalid log-level"},
      {R"({"find-process-mode":"maybe","mixed-port":PORT})", "invalid find process mode"},
      {R"({"tun":{"stack":"paper"},"mixed-port":PORT})", "invalid tun stack"},
      {R"({"mixed-port":4294967376,"mode":"direct","x":PORT})", "invalid mixed-port 4294967376"},
  };
  for (const auto& [text, want] : bad) {
    std::string t = text;
    // The search is case-sensitive and so passes over "mixed-port". A text without PORT would make
    // replace throw, so each entry has to contain it.
    t.replace(t.find("PORT"), 4, std::to_string(other));
    EXPECT_EQ(ask("updateConfig", t), want) << t;
  }
  EXPECT_EQ(CurlThrough(mixed, nginx.port), "hello from nginx\n") << "still global, same port";
  // Back under the rule the traffic meets `sel` again, which still stands on the dead upstream, so
  // the next fetch has to fail.
  EXPECT_EQ(ask("updateConfig", R"({"mode":"Rule"})"), "");
  EXPECT_NE(CurlThrough(mixed, nginx.port), "hello from nginx\n");

  // A changed port moves the mixed listener.
  EXPECT_EQ(ask("changeProxy", R"({"group-name":"sel","proxy-name":"up"})"), "");
  EXPECT_EQ(ask("updateConfig", nlohmann::json({{"mixed-port", other}}).dump()), "");
  ASSERT_TRUE(testkit::WaitListening(other));
  EXPECT_FALSE(Accepts(mixed));
  EXPECT_EQ(CurlThrough(other, nginx.port), "hello from nginx\n");

  // The provider's push may arrive during any of the questions above, so the whole collection is
  // searched, without regard to its place.
  EXPECT_NE(std::find(pushes.begin(), pushes.end(), nlohmann::json({{"type", "loaded"}, {"data", "set"}})),
            pushes.end());
  ASSERT_EQ(ask("stopListener"), true);
  EXPECT_FALSE(Accepts(other));
  ASSERT_EQ(ask("startListener"), true);
  ASSERT_TRUE(testkit::WaitListening(other));

  ASSERT_EQ(ask("shutdown"), true);
  // A shutdown undoes the initialisation and closes the listener, yet the link keeps answering;
  // the process stays until the link ends.
  EXPECT_EQ(ask("getIsInit"), false);
  EXPECT_FALSE(Accepts(other));
}

}  // namespace
}  // namespace core

namespace core {
namespace {

// A loopback HTTP server that holds every request until Open() and counts how many it holds at once.
class HoldingServer {
 public:
  // The address is left with port 0, so the kernel picks a free one, and getsockname reads it back
  // for the callers. The accept thread is started last, in the body: by then the socket listens
  // and the members declared after the thread, such as the mutex, exist.
  HoldingServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::listen(listener_, 128);
    accepter_ = std::thread([this] { Accept(); });
  }
  // The order counts. The flag is set under the lock and announced so that held requests let go;
  // the accept thread is joined first because it alone adds to `served_`; then the list no longer
  // changes and its threads can be joined. The listener is closed when nobody polls it any more.
  ~HoldingServer() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    accepter_.join();
    for (auto& t : served_) t.join();
    ::close(listener_);
  }

  // Waits until `done`(held now, most held at once) holds; false when `ms` pass first.
  bool WaitFor(const std::function<bool(int, int)>& done, int ms) {
    std::unique_lock l(mu_);
    // `done` runs with the mutex held, so it has to work from its two arguments; a call to Most()
    // or Open() from inside would lock the same mutex again.
    return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return done(held_, most_); });
  }
  // The gate stays open after this call: requests that come later are still counted, but they are
  // answered without being held.
  void Open() {
    {
      std::lock_guard l(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  int Most() {
    std::lock_guard l(mu_);
    return most_;
  }

  uint16_t port = 0;

 private:
  bool Stopping() {
    std::lock_guard l(mu_);
    return stop_;
  }
  void Accept() {
    while (!Stopping()) {
      pollfd p{listener_, POLLIN, 0};
      // The poll is cut into 100 ms slices so that a stop is noticed even when no client connects;
      // a blocking accept would keep the destructor waiting in its join.
      if (::poll(&p, 1, 100) != 1) continue;
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd >= 0) served_.emplace_back([this, fd] { Serve(fd); });
    }
  }
  void Serve(int fd) {
    std::string request;
    // A request counts as held only once its header has ended with the blank line. A client that
    // leaves earlier, or a stop, gets out of the loop without touching the counters.
    while (request.find("\r\n\r\n") == std::string::npos && !Stopping()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      char b[4096];
      const ssize_t n = ::read(fd, b, sizeof b);
      if (n <= 0) break;
      request.append(b, static_cast<size_t>(n));
    }
    if (request.find("\r\n\r\n") != std::string::npos) {
      std::unique_lock l(mu_);
      // The increment happens before the comparison: with 49 held and a peak of 49, this request
      // makes both 50. The wait below releases the mutex, which lets further requests in to be
      // counted while this one is held.
      most_ = std::max(most_, ++held_);
      cv_.notify_all();
      cv_.wait(l, [&] { return open_ || stop_; });
      --held_;
      cv_.notify_all();
    }
    const std::string answer = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    (void)::write(fd, answer.data(), answer.size());
    ::close(fd);
  }

  int listener_ = -1;
  std::thread accepter_;
  // Touched by the accept thread alone until the destructor has joined it, so it needs no lock.
  std::vector<std::thread> served_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Requests held at this moment and the highest number so far. Both change under `mu_`, and each
  // change is announced to wake WaitFor.
  int held_ = 0;
  int most_ = 0;
  bool open_ = false;
  bool stop_ = false;
};

using testkit::Session;

// A tunnel through the mixed port's HTTP CONNECT to 127.0.0.1:port, or -1. `local` gets the
// client's own port.
int OpenTunnel(uint16_t mixed, uint16_t port, uint16_t* local) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(mixed);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // The kernel chose the client's port at connect. The caller needs it to find its own connection
  // among the "request" pushes, which carry it as the source port.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *local = ntohs(a.sin_port);
  const std::string target = "127.0.0.1:" + std::to_string(port);
  const std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  std::string got;
  // After a short write the text starts with "x", so it cannot pass the test for a 200 status
  // below, whatever the proxy answers, and the function returns -1.
  if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) got = "x";
  while (got.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    char b[4096];
    if (::poll(&p, 1, 10000) != 1) break;
    const ssize_t n = ::read(fd, b, sizeof b);
    if (n <= 0) break;
    got.append(b, static_cast<size_t>(n));
  }
  // Reached also after a timeout or an early close, with whatever has come so far. On failure the
  // socket is closed here; on success the caller owns it and has to close it.
  if (!got.starts_with("HTTP/1.1 200")) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One keep-alive request through an open tunnel; true when nginx's file came back.
bool FetchHello(int fd) {
  // HTTP/1.1 keeps the connection open unless told otherwise, so the same tunnel can carry further
  // requests. Reading goes on until the file's text, the last part of the response, has arrived,
  // which leaves nothing over to confuse the next call.
  const std::string req = "GET /hello HTTP/1.1\r\nHost: origin\r\n\r\n";
  if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return false;
  std::string got;
  while (got.find("hello from nginx\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    char b[4096];
    if (::poll(&p, 1, 10000) != 1) return false;
    const ssize_t n = ::read(fd, b, sizeof b);
    if (n <= 0) return false;
    got.append(b, static_cast<size_t>(n));
  }
  return true;
}

// True when the peer closes `fd` within `ms`.
bool SeesClose(int fd, int ms = 20000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) continue;
    char b[4096];
    // Data still on its way is read and dropped. A result of 0 is an orderly close and a negative
    // one an error such as a reset; either counts as closed.
    if (::read(fd, b, sizeof b) <= 0) return true;
  }
  return false;
}

// The ids of the live connections `core` lists.
std::vector<std::string> ConnectionIds(Session& s) {
  std::vector<std::string> ids;
  auto snapshot = s.AskJson("getConnections");
  // The list is null while there are no connections, so it is walked only when it really is an
  // array; otherwise the result stays empty.
  if (snapshot.is_object() && snapshot["connections"].is_array()) {
    for (const auto& c : snapshot["connections"]) ids.push_back(c["id"]);
  }
  return ids;
}

// Asks until `done` holds for the answer; false when `ms` pass first.
bool Eventually(const std::function<bool()>& done, int ms = 20000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // The condition is tried before the clock is looked at, so it gets at least one chance however
  // short the limit is. The pause keeps the questions from flooding the link.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Delay tests in one burst, live connections through the mixed port, traffic counters and log levels,
// all against the real program with a SOCKS5 upstream in a selector.
TEST(CoreLifecycle, DelayTestsConnectionsTrafficAndLogs) {
  RelayPeers peers("korvex-core-burst");
  ASSERT_TRUE(peers.Started());
  auto& nginx = peers.nginx;
  auto& home = peers.home;
  const uint16_t socks_port = peers.socks_port;
  const uint16_t mixed = component::http::testutil::FreePort();
  home.Write("config.yaml", "mixed-port: " + std::to_string(mixed) +
                                "\nlog-level: warning\nproxies:\n"
                                "  - {name: up, type: socks5, server: 127.0.0.1, port: " +
                                std::to_string(socks_port) +
                                "}\n"
                                "  - {name: dead, type: socks5, server: 127.0.0.1, port: " +
                                std::to_string(component::http::testutil::FreePort()) +
                                "}\n"
                                "proxy-groups:\n  - {name: sel, type: select, proxies: [up]}\n"
                                "rules:\n  - MATCH,sel\n");

  ControlProgram ctl;
  ASSERT_TRUE(ctl.StartCore());
  Session s(ctl);
  ASSERT_EQ(s.Ask("initZarth", nlohmann::json({{"home-dir", home.Path().string()}}).dump()), true);
  ASSERT_EQ(s.Ask("setupConfig", "{}"), "");
  ASSERT_EQ(s.Ask("startListener"), true);
  ASSERT_TRUE(testkit::WaitListening(mixed));
  // Data of the wrong type has no effect; the link goes on.
  EXPECT_EQ(s.Ask("setupConfig", 5), "data of setupConfig must be a JSON string");

  // 60 delay tests at once: 50 reach the server and are held there, the others wait for a slot.
  HoldingServer server;
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/delay";
  // The 60 lines are joined and sent in one go. Asking one after another would wait for each reply
  // and leave at most one test running at a time.
  std::string burst;
  for (int i = 0; i < 60; ++i) {
    burst += Session::Line(
        "d" + std::to_string(i), "asyncTestDelay",
        nlohmann::json({{"proxy-name", "DIRECT"}, {"test-url", url}, {"timeout", 60000}}).dump());
  }
  ctl.Send(burst);
  EXPECT_TRUE(server.WaitFor([](int held, int) { return held >= 50; }, 20000));
  // A 51st test would reach the server at once; it must not within a second of the 50.
  EXPECT_FALSE(server.WaitFor([](int, int most) { return most > 50; }, 1000));
  // The 50 held tests are answered now, which frees their slots for the 10 still waiting; these
  // pass straight through, since the gate stays open.
  server.Open();
  // Replies may come in any order, so each id is looked up and the arrival order plays no part.
  auto answered = [&] {
    for (int i = 0; i < 60; ++i) {
      if (!s.replies.contains("d" + std::to_string(i))) return false;
    }
    return true;
  };
  ASSERT_TRUE(s.Until(answered, 60000));
  // Checked again after the last ten have run, so the limit held for the whole burst and not just
  // up to the opening.
  EXPECT_EQ(server.Most(), 50);
  for (int i = 0; i < 60; ++i) {
    const auto delay = nlohmann::json::parse(s.replies["d" + std::to_string(i)]["data"].get<std::string>());
    EXPECT_EQ(delay["url"], url);
    EXPECT_EQ(delay["name"], "DIRECT");
    EXPECT_GT(delay["value"].get<int>(), 0) << delay.dump();
  }
  // Counts the pushes for one name with the wanted outcome. The comparison with `failed` picks the
  // side: for true, values of -1 count, for false the others do. The hook in InstallHooks sends -1
  // for a delay of 0.
  auto delay_pushes = [&](const std::string& name, bool failed) {
    return std::count_if(s.pushes.begin(), s.pushes.end(), [&](const nlohmann::json& p) {
      return p["type"] == "delay" && p["data"]["name"] == name && p["data"]["url"] == url &&
             (p["data"]["value"] == -1) == failed;
    });
  };
  // A push and the reply to the same test are separate lines, so having 60 replies does not mean
  // that the 60 pushes are in; they are waited for.
  EXPECT_TRUE(s.Until([&] { return delay_pushes("DIRECT", false) == 60; })) << delay_pushes("DIRECT", false);

  // A test that fails, through a dead upstream or with no time at all, is -1 in reply and push.
  for (const auto& [name, timeout] : {std::pair{"dead", 10000}, std::pair{"DIRECT", 0}}) {
    // Pushes pile up over the test, so one more than before is expected, not a fixed number. The
    // successes of DIRECT in the burst are not in this count.
    const auto before = delay_pushes(name, true);
    const auto reply =
        s.AskJson("asyncTestDelay",
                  nlohmann::json({{"proxy-name", name}, {"test-url", url}, {"timeout", timeout}}).dump());
    EXPECT_EQ(reply, nlohmann::json({{"url", url}, {"name", name}, {"value", -1}})) << name;
    EXPECT_TRUE(s.Until([&] { return delay_pushes(name, true) == before + 1; })) << name;
  }

  // A connection through the mixed port is announced, listed, counted and closed.
  uint16_t local = 0;
  const int first = OpenTunnel(mixed, nginx.port, &local);
  ASSERT_GE(first, 0);
  ASSERT_TRUE(FetchHello(first));
  nlohmann::json request;
  // The client's own port identifies the push, because other connections may be announced too. The
  // data is copied out, so it stays valid while later pushes are added to the collection.
  ASSERT_TRUE(s.Until([&] {
    for (const auto& p : s.pushes) {
      if (p["type"] == "request" && p["data"]["metadata"]["sourcePort"] == std::to_string(local)) {
        request = p["data"];
        return true;
      }
    }
    return false;
  }));
  EXPECT_EQ(request["metadata"]["destinationPort"], std::to_string(nginx.port));
  const std::string id = request["id"];
  EXPECT_EQ(ConnectionIds(s), std::vector<std::string>{id});
  EXPECT_TRUE(Eventually([&] {
    const auto total = s.AskJson("getTotalTraffic", true);
    return total["up"].get<int64_t>() > 0 && total["down"].get<int64_t>() > 0;
  }));
  // The rates cover the last whole second: traffic keeps flowing until one shows it.
  EXPECT_TRUE(Eventually([&] {
    if (!FetchHello(first)) return false;
    const auto now = s.AskJson("getTraffic", true);
    return now["up"].get<int64_t>() > 0 && now["down"].get<int64_t>() > 0;
  }));

  EXPECT_EQ(s.Ask("closeConnection", id), true);
  EXPECT_TRUE(SeesClose(first));
  ::close(first);
  EXPECT_TRUE(Eventually([&] { return ConnectionIds(s).empty(); }));
  // The id is gone from the list, so a second close finds nothing and says so with false.
  EXPECT_EQ(s.Ask("closeConnection", id), false);

  // Every counter is zero after a reset. A write of the closed connection whose completion the
  // loaded machine delays may still be counted after it, which shows in the totals: the reset is
  // repeated until the totals hold, and the rates must then be zero at once.
  const nlohmann::json zero = {{"down", 0}, {"up", 0}};
  EXPECT_TRUE(Eventually([&] {
    if (s.Ask("resetTraffic") != true) return false;
    if (s.AskJson("getTotalTraffic", true) != zero || s.AskJson("getTotalTraffic", false) != zero)
      return false;
    EXPECT_EQ(s.AskJson("getTraffic", true), zero);
    EXPECT_EQ(s.AskJson("getTraffic", false), zero);
    return true;
  }));

  int others[2];
  // The loop writes the descriptors into the array through the reference. Both tunnels are used
  // once, which shows that they carry data before they are counted and closed together.
  for (int& fd : others) {
    fd = OpenTunnel(mixed, nginx.port, &local);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(FetchHello(fd));
  }
  EXPECT_TRUE(Eventually([&] { return ConnectionIds(s).size() == 2; }));
  EXPECT_EQ(s.Ask("closeConnections"), true);
  for (int fd : others) {
    EXPECT_TRUE(SeesClose(fd));
    ::close(fd);
  }
  EXPECT_TRUE(Eventually([&] { return ConnectionIds(s).empty(); }));
  // Unlike closing by id, closing everything also reports true when there is nothing left to
  // close.
  EXPECT_EQ(s.Ask("closeConnections"), true);

  // Log forwarding at "warning": the info line of forceGc is not pushed, the error line that
  // follows it is; the forwarder keeps the order, so the error line is the fence.
  ASSERT_EQ(s.Ask("startLog"), true);
  ASSERT_EQ(s.Ask("forceGc"), true);
  const auto decode_error = s.Ask("setupConfig", "not json");
  EXPECT_NE(decode_error, "");
  // The prefix is compared and not the whole payload, since the remaining error text depends on
  // what went wrong.
  auto logged = [&](const std::string& level, const std::string& prefix) {
    for (const auto& l : s.LogPushes()) {
      if (l["LogLevel"] == level && l["Payload"].get<std::string>().starts_with(prefix)) return true;
    }
    return false;
  };
  ASSERT_TRUE(s.Until([&] { return logged("error", "unmarshalRawConfig error"); }));
  // The info line of forceGc was logged before the error that has just arrived. Had it been
  // forwarded, it would be in this list by now.
  for (const auto& l : s.LogPushes()) {
    EXPECT_TRUE(l["LogLevel"] == "warning" || l["LogLevel"] == "error") << l.dump();
  }
  // At "info" the same line is pushed.
  EXPECT_EQ(s.Ask("updateConfig", R"({"log-level":"info"})"), "");
  ASSERT_EQ(s.Ask("forceGc"), true);
  EXPECT_TRUE(s.Until([&] { return logged("info", "[APP] request force GC"); }));
  ASSERT_EQ(s.Ask("stopLog"), true);
  // Taken when stopLog has been answered. The shutdown below does further work that could log, so
  // comparing the count afterwards shows whether the forwarding has really ended.
  const size_t logs_at_stop = s.LogPushes().size();

  // Shutdown, then the control program hangs up: the process ends with status 0.
  ASSERT_EQ(s.Ask("shutdown"), true);
  EXPECT_EQ(s.Ask("getIsInit"), false);
  EXPECT_FALSE(Accepts(mixed));
  EXPECT_EQ(s.LogPushes().size(), logs_at_stop) << "no log push after stopLog";
  ctl.Hangup();
  EXPECT_EQ(ctl.Wait(), 0);
}

// curl against the REST controller with the bearer secret: the status code, a space, the body.
std::string Rest(uint16_t port, const std::string& method, const std::string& path,
                 const std::string& body = "") {
  // The -w text makes curl print a space and the status code after the body. Errors go into the
  // same output, and the time limit ends a request that hangs.
  std::string cmd =
      "curl -s -S --max-time 20 -o - -w ' %{http_code}' -X " + method + " -H 'Authorization: Bearer s3cret' ";
  if (!body.empty()) cmd += "-H 'Content-Type: application/json' -d '" + body + "' ";
  // The quotes around the address are needed: the delay routes carry an ampersand in their query,
  // which the shell would otherwise take as the end of the command. A body is quoted the same way
  // and so must not contain a single quote.
  cmd += "'http://127.0.0.1:" + std::to_string(port) + path + "' 2>&1";
  const std::string out = Output(cmd);
  // Status first, body after it.
  const auto space = out.rfind(' ');
  // The last space is the one before the code, even when the body has spaces of its own. A body
  // {"delay":3} with status 200 arrives as {"delay":3} 200 and leaves as 200 {"delay":3}; an empty
  // body with 204 becomes "204 " with its trailing space, which is the form the checks compare
  // with.
  return space == std::string::npos ? out : out.substr(space + 1) + " " + out.substr(0, space);
}

// The REST routes of the running program steer the mixed port: a group choice, a provider update
// and a delay test, each seen by the next connection or in the answer.
TEST(CoreLifecycle, RestRoutesSteerTheMixedPort) {
  RelayPeers peers("korvex-core-rest");
  ASSERT_TRUE(peers.Started());
  auto& home = peers.home;
  const uint16_t origin = peers.nginx.port;
  const std::string socks = std::to_string(peers.socks_port);
  const std::string dead = std::to_string(component::http::testutil::FreePort());
  const uint16_t mixed = component::http::testutil::FreePort();
  const uint16_t api = component::http::testutil::FreePort();
  // Writes the provider's file with its single member p1 pointing to the given port. It starts on
  // the dead port and is rewritten later, so the same proxy name changes from failing to working.
  auto provider = [&](const std::string& port) {
    home.Write("pp.yaml", "proxies:\n  - {name: p1, type: socks5, server: 127.0.0.1, port: " + port + "}\n");
  };
  provider(dead);
  home.Write("config.yaml", "mixed-port: " + std::to_string(mixed) +
                                "\nsecret: s3cret\nproxies:\n"
                                "  - {name: up, type: socks5, server: 127.0.0.1, port: " +
                                socks + "}\n  - {name: dead, type: socks5, server: 127.0.0.1, port: " + dead +
                                "}\n"
                                "proxy-providers:\n  pp: {type: file, path: ./pp.yaml}\n"
                                "proxy-groups:\n"
                                "  - {name: viapp, type: select, use: [pp]}\n"
                                "  - {name: sel, type: select, proxies: [up, dead, viapp]}\n"
                                "rules:\n  - MATCH,sel\n");

  ControlProgram ctl;
  ASSERT_TRUE(ctl.StartCore());
  Session s(ctl);
  ASSERT_EQ(s.Ask("initZarth", nlohmann::json({{"home-dir", home.Path().string()}}).dump()), true);
  ASSERT_EQ(s.Ask("setupConfig", "{}"), "");
  ASSERT_EQ(s.Ask("startListener"), true);
  // The REST port is not in config.yaml; this patch opens it on the running engine, so nothing may
  // call Rest() before the wait below has seen it listening.
  ASSERT_EQ(s.Ask("updateConfig",
                  nlohmann::json({{"external-controller", "127.0.0.1:" + std::to_string(api)}}).dump()),
            "");
  ASSERT_TRUE(testkit::WaitListening(mixed));
  ASSERT_TRUE(testkit::WaitListening(api));
  EXPECT_EQ(Rest(api, "GET", "/version").substr(0, 4), "200 ");
  EXPECT_EQ(CurlThrough(mixed, origin), "hello from nginx\n");

  // The group's choice holds from the next connection.
  EXPECT_EQ(Rest(api, "PUT", "/proxies/sel", R"({"name":"dead"})"), "204 ");
  EXPECT_NE(CurlThrough(mixed, origin), "hello from nginx\n");
  EXPECT_EQ(Rest(api, "PUT", "/proxies/sel", R"({"name":"up"})"), "204 ");
  EXPECT_EQ(CurlThrough(mixed, origin), "hello from nginx\n");

  // Through the provider's member: dead until the provider is updated from its rewritten file.
  EXPECT_EQ(Rest(api, "PUT", "/proxies/sel", R"({"name":"viapp"})"), "204 ");
  EXPECT_NE(CurlThrough(mixed, origin), "hello from nginx\n");
  // Rewriting the file is half of the step; the PUT to the provider's route makes the engine load
  // it. The choice of `viapp` is not touched in between, so the successful fetch comes from the
  // new port of p1.
  provider(socks);
  EXPECT_EQ(Rest(api, "PUT", "/providers/proxies/pp"), "204 ");
  EXPECT_EQ(CurlThrough(mixed, origin), "hello from nginx\n");

  // Delay tests through the route: a measured delay for the live upstream, an error for the dead one.
  const std::string url = "http://127.0.0.1:" + std::to_string(origin) + "/hello";
  // The target address goes into the query without escaping. That works because it has no
  // ampersand or other character that would end the value.
  const std::string live = Rest(api, "GET", "/proxies/up/delay?timeout=5000&url=" + url);
  ASSERT_EQ(live.substr(0, 4), "200 ") << live;
  // The first four characters are the status and its space, so the JSON body starts at offset 4.
  EXPECT_GE(nlohmann::json::parse(live.substr(4))["delay"].get<int>(), 0) << live;
  EXPECT_NE(Rest(api, "GET", "/proxies/dead/delay?timeout=2000&url=" + url).substr(0, 4), "200 ");
  ASSERT_EQ(s.Ask("shutdown"), true);
  ctl.Hangup();
  EXPECT_EQ(ctl.Wait(), 0);
}

}  // namespace
}  // namespace core
