// The dashboard updater against nginx on loopback, with zip and tar.gz archives built here.
#include "hub/updater/ui.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>

#include "component/geodata/loader/geodat_testutil.h"
#include "component/http/http_testutil.h"
#include "hub/route/route.h"
#include "hub/updater/archive.h"
#include "hub/updater/updater_testutil.h"
#include "test/kit/run.h"

namespace hub::updater {
namespace {

namespace fs = std::filesystem;
using testutil::Entry;
using testutil::Format;
using testutil::Listing;
using testutil::MakeArchive;
using testutil::Slurp;
using Type = Entry::Type;

// A success reads as the empty string, so one EXPECT_EQ against "" checks the outcome and prints
// the error text when it fails.
std::string Error(const common::Result<void>& r) { return r ? "" : r.error().Text(); }

class UIUpdaterTest : public ::testing::Test {
 protected:
  // The archives are written before nginx starts. The absolute one needs home_.path(), which is
  // known here because members are constructed before SetUp runs.
  void SetUp() override {
    // One top-level folder, which the installation lifts: dash-main/css/a.css is expected as
    // css/a.css in the dashboard folder.
    const std::vector<Entry> one_root = {{"dash-main/", "", Type::Dir},
                                         {"dash-main/index.html", "<html>one</html>"},
                                         {"dash-main/css/a.css", "body{}"}};
    // Two names at the top, so nothing is lifted. There is no entry for assets/ itself, so
    // unpacking has to create the folder from the path of app.js.
    const std::vector<Entry> two_roots = {{"index.html", "<html>two</html>"}, {"assets/app.js", "run()"}};
    for (auto [format, ext] : {std::pair{Format::Zip, ".zip"}, std::pair{Format::TarGz, ".tgz"}}) {
      nginx_.Write(std::string("www/one") + ext, MakeArchive(format, one_root));
      nginx_.Write(std::string("www/two") + ext, MakeArchive(format, two_roots));
      // The harmless ok.html comes first, so the refusal strikes when part of the archive may
      // already be unpacked, and that part must not reach the dashboard either.
      nginx_.Write(std::string("www/climb") + ext,
                   MakeArchive(format, {{"ok.html", "x"}, {"../escaped.html", "out"}}));
      nginx_.Write(std::string("www/absolute") + ext,
                   MakeArchive(format, {{"ok.html", "x"}, {home_.path() + "/absolute.html", "out"}}));
      // The order matters: the symbolic link "up" precedes a file below it. If the link were
      // created, up/through-link.html would be written to the parent of the unpacking folder. The
      // expected tree has "up" as a plain folder holding the file, and neither "passwd" nor
      // "hard".
      std::vector<Entry> links = {{"index.html", "<html>l</html>"},
                                  {"up", "", Type::Symlink, ".."},
                                  {"passwd", "", Type::Symlink, "/etc/passwd"},
                                  {"up/through-link.html", "out"}};
      // Zip has no hard links.
      if (format == Format::TarGz) links.push_back({"hard", "", Type::Hardlink, "index.html"});
      nginx_.Write(std::string("www/links") + ext, MakeArchive(format, links));
    }
    // Three bytes, one fewer than the zip signature needs, so the type check must cope with a body
    // shorter than what it compares.
    nginx_.Write("www/short", "PK\3");
    nginx_.Write("www/page.html", "<html>error page</html>");
    ASSERT_TRUE(nginx_.Start("server { listen 127.0.0.1:PORT; root DIR/www; }")) << nginx_.peer->Output();
  }

  // With `ui` left empty no folder is configured, and the updater falls back to home/ui.
  std::shared_ptr<UIUpdater> Updater(const std::string& archive, const std::string& ui = "",
                                     const std::string& name = "") {
    return NewUiUpdater(ui, nginx_.Url("/" + archive), name);
  }

  // Members are destroyed in reverse order: nginx_ goes first, then the home directory, and the
  // saved dispatcher comes back last.
  testutil::DirectDownloads direct_;
  component::geodata::loader::testutil::TempHome home_;
  component::http::testutil::Nginx nginx_;
};

TEST_F(UIUpdaterTest, ArchivesFillTheFolderAndHostileEntriesAreRefused) {
  const std::string ui = home_.path() + "/ui";
  // missing.zip names no file, so nginx answers with its 404 page. The expected error is the one
  // about the file type, the same as for page.html, and not one about the status.
  const struct {
    const char* archive;
    std::string error;  // its beginning; empty: installed
    std::vector<std::string> tree;
  } cases[] = {
      {"one.zip", "", {"css", "css/a.css", "index.html"}},
      {"one.tgz", "", {"css", "css/a.css", "index.html"}},
      {"two.zip", "", {"assets", "assets/app.js", "index.html"}},
      {"two.tgz", "", {"assets", "assets/app.js", "index.html"}},
      {"links.zip", "", {"index.html", "up", "up/through-link.html"}},
      {"links.tgz", "", {"index.html", "up", "up/through-link.html"}},
      {"climb.zip", "can't extract compressed file: invalid file path: ", {}},
      {"climb.tgz", "can't extract compressed file: invalid file path: ", {}},
      {"absolute.zip", "can't extract compressed file: invalid file path: ", {}},
      {"absolute.tgz", "can't extract compressed file: invalid file path: ", {}},
      {"short", "can't extract compressed file: unknown or unsupported file type", {}},
      {"page.html", "can't extract compressed file: unknown or unsupported file type", {}},
      {"missing.zip", "can't extract compressed file: unknown or unsupported file type", {}},
  };
  for (const auto& c : cases) {
    // A failed download leaves the previous dashboard as it was.
    fs::remove_all(ui);
    // The folder starts with one old file that tells the outcomes apart: after an installation it
    // must be gone, since the listing is compared as a whole, and after a failure it must be the
    // sole entry.
    fs::create_directories(ui);
    testutil::Spit(ui + "/old.html", "old");
    auto err = Error(testkit::RunTask(Updater(c.archive)->DownloadUI()));
    if (c.error.empty()) {
      EXPECT_EQ(err, "") << c.archive;
      EXPECT_EQ(Listing(ui, true), c.tree) << c.archive;
    } else {
      // rfind from position 0 is a prefix test; the rest of the message names the offending path,
      // which differs between runs.
      EXPECT_EQ(err.rfind(c.error, 0), 0u) << c.archive << ": " << err;
      EXPECT_EQ(Listing(ui, true), std::vector<std::string>{"old.html"}) << c.archive;
    }
    // Unpacking happens in home/downloadUI.tmp, so "../escaped.html" would land at
    // home/escaped.html, one level up.
    EXPECT_FALSE(fs::exists(home_.path() + "/escaped.html")) << c.archive;
    EXPECT_FALSE(fs::exists(home_.path() + "/absolute.html")) << c.archive;
    // The temporary folder must be gone after failures as well as after successes.
    EXPECT_FALSE(fs::exists(home_.path() + "/downloadUI.tmp")) << c.archive;
  }
}

TEST_F(UIUpdaterTest, FolderChoiceAndAutomaticDownload) {
  // No folder configured: the apply downloads nothing, a request fills home/ui.
  auto plain = Updater("two.zip");
  EXPECT_EQ(plain->Path(), home_.path() + "/ui");
  EXPECT_FALSE(plain->AutoDownload());
  // AutoDownloadUI returns nothing, so whether it ran can be seen from the folder alone.
  testkit::RunTask(plain->AutoDownloadUI());
  EXPECT_FALSE(fs::exists(plain->Path()));
  EXPECT_EQ(Error(testkit::RunTask(plain->DownloadUI())), "");
  EXPECT_EQ(Slurp(plain->Path() + "/index.html"), "<html>two</html>");

  // A configured folder is filled while empty, and left alone once it holds a file.
  auto named = Updater("one.tgz", "dash", "zash");
  EXPECT_EQ(named->Path(), home_.path() + "/dash/zash");
  EXPECT_TRUE(named->AutoDownload());
  testkit::RunTask(named->AutoDownloadUI());
  EXPECT_EQ(Slurp(named->Path() + "/index.html"), "<html>one</html>");
  // The content differs from the archive's, so a second download would show by bringing
  // "<html>one</html>" back.
  testutil::Spit(named->Path() + "/index.html", "mine");
  testkit::RunTask(named->AutoDownloadUI());
  EXPECT_EQ(Slurp(named->Path() + "/index.html"), "mine");

  // The home directory or a folder above it would be emptied: refused before anything changes.
  testutil::Spit(home_.path() + "/config.yaml", "mode: rule\n");
  // A relative folder is resolved against the home directory, so "." names the home directory
  // itself; the last case is its parent, which contains it.
  for (const std::string& folder :
       {std::string("."), home_.path(), fs::path(home_.path()).parent_path().string()}) {
    auto err = Error(testkit::RunTask(Updater("two.zip", folder)->DownloadUI()));
    EXPECT_NE(err.find("is or contains the home directory"), std::string::npos) << folder << ": " << err;
  }
  EXPECT_EQ(Slurp(home_.path() + "/config.yaml"), "mode: rule\n");
}

TEST_F(UIUpdaterTest, DownloadsAtOnceRunOneAfterTheOther) {
  // They share the temporary folder: run together, they would remove each other's files.
  std::vector<std::shared_ptr<UIUpdater>> updaters;
  // Even numbers take the tar.gz with two roots, odd ones the zip with one root, each into its own
  // folder ui0 to ui3. Files mixed up between two runs would show as the wrong index.html.
  for (int i = 0; i < 4; ++i)
    updaters.push_back(Updater(i % 2 ? "one.zip" : "two.tgz", "ui" + std::to_string(i)));
  // All four are queued on one context before it runs, so they interleave wherever one of them
  // suspends, even though a single thread drives them.
  boost::asio::io_context io;
  std::vector<std::future<common::Result<void>>> runs;
  for (auto& u : updaters)
    runs.push_back(boost::asio::co_spawn(io, u->DownloadUI(), boost::asio::use_future));
  // Returns once no work is left, so the get() calls below find their results ready.
  io.run();
  for (size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(Error(runs[i].get()), "") << i;
    EXPECT_EQ(Slurp(updaters[i]->Path() + "/index.html"), i % 2 ? "<html>one</html>" : "<html>two</html>");
  }
}

TEST_F(UIUpdaterTest, RouteAnswersOkOrTheError) {
  auto router = route::NewRouter(false, "", "", {});
  auto call = [&router] {
    component::http::Request req;
    req.method = "POST";
    req.url = "/upgrade/ui";
    return testkit::RunTask(router(req));
  };
  // The router was built before this call and answers with the updater set here, so the route has
  // to look up the default on each request and not once at construction.
  SetDefaultUIUpdater(Updater("one.zip"));
  auto ok = call();
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(Slurp(home_.path() + "/ui/index.html"), "<html>one</html>");
  SetDefaultUIUpdater(Updater("page.html"));
  auto failed = call();
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body,
            "{\"message\":\"can't extract compressed file: unknown or unsupported file type\"}\n");
  // The default outlives this test, while the server and the home directory behind this updater do
  // not.
  SetDefaultUIUpdater(nullptr);
}

// The lengths are given because the gzip bytes include a zero, at which a string built from a
// plain literal would end. "PK\5\6" opens a zip without entries and counts as unknown, as do two
// bytes of gzip's signature without the method byte, three bytes of zip's, and no bytes at all.
TEST(ArchiveKind, ByTheFirstBytes) {
  const std::pair<std::string, ArchiveKind> cases[] = {
      {std::string("PK\3\4rest", 8), ArchiveKind::Zip},
      {std::string("\x1f\x8b\x08\x00", 4), ArchiveKind::TarGz},
      {std::string("PK\5\6", 4), ArchiveKind::Unknown},
      {std::string("\x1f\x8b", 2), ArchiveKind::Unknown},
      {std::string("PK\3", 3), ArchiveKind::Unknown},
      {"", ArchiveKind::Unknown},
  };
  for (const auto& [bytes, kind] : cases) EXPECT_EQ(DetectKind(bytes), kind) << KindText(kind);
}

}  // namespace
}  // namespace hub::updater
