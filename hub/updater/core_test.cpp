// The self-updater against nginx over HTTPS with a test root, with packages built and signed here.
#include "hub/updater/core.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <filesystem>

#include "component/ca/config.h"
#include "component/http/http_testutil.h"
#include "hub/route/route.h"
#include "hub/updater/core_testhook.h"
#include "hub/updater/updater_testutil.h"
#include "test/kit/run.h"
#include "test/kit/temp_dir.h"

namespace hub::updater {
namespace {

namespace fs = std::filesystem;
using testutil::Format;
using testutil::Listing;
using testutil::MakeArchive;
using testutil::Slurp;

// An empty string stands for success, so a failed expectation prints the error's text.
std::string Error(const common::Result<void>& r) { return r ? "" : r.error().Text(); }

// Covers names in mixed case, a name that overrules the version, and empty or unknown names that
// fall back on the version's "alpha" prefix.
TEST(CoreUpdaterChannel, ByNameOrByTheCurrentVersion) {
  const struct {
    const char* text;
    const char* version;
    Channel want;
  } cases[] = {
      {"Alpha", "1.10.0", Channel::Alpha},      {"alpha", "1.10.0", Channel::Alpha},
      {"RELEASE", "alpha-1", Channel::Release}, {"", "1.10.0", Channel::Release},
      {"", "alpha-2a1b", Channel::Alpha},       {"beta", "alpha-2a1b", Channel::Alpha},
      {"beta", "1.10.0", Channel::Release},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SelectChannel(c.text, c.version), c.want) << c.text << " " << c.version;
  EXPECT_EQ(PackageStem(), "korvex-linux-amd64-v1");
}

// Each test gets a fresh key pair, certificate chain, server and program folder. The updater
// reaches them through testhook::overrides, so the real request, signature and file code runs
// against a local server.
class CoreUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk_, sk_);
    // Two digits a byte plus the terminating zero that sodium_bin2hex writes: 65 characters for a
    // 32-byte key.
    char hex[crypto_sign_PUBLICKEYBYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, pk_, sizeof pk_);
    auto chain = component::tls::testutil::MakeChain();
    // Puts the test's root among the process's roots. They count only while process_roots is true,
    // which one test below turns off.
    ASSERT_TRUE(component::ca::AddCertificate(chain.root.cert_pem));
    // The leaf comes first and the intermediate after it, the order nginx expects, so that a
    // client knowing just the root can build the chain.
    nginx_.Write("leaf.pem", chain.leaf.cert_pem + chain.intermediate.cert_pem);
    nginx_.Write("leaf.key", chain.leaf.key_pem);
    nginx_.Write("www/index.html", "");
    ASSERT_TRUE(nginx_.Start(R"(
server { listen 127.0.0.1:PORT; }
server {
  listen 127.0.0.1:TLSPORT ssl;
  ssl_certificate DIR/leaf.pem;
  ssl_certificate_key DIR/leaf.key;
  root DIR/www;
})")) << nginx_.peer->Output();
    const std::string base = "https://127.0.0.1:" + std::to_string(nginx_.tls_port);
    overrides_.public_key_hex = hex;
    // Must end in "version.txt", because the updater cuts that name off to find the package
    // folder.
    overrides_.alpha_url = base + "/alpha/version.txt";
    overrides_.release_url = base + "/release/version.txt";
    overrides_.process_roots = true;
    testhook::overrides = &overrides_;
    exe_ = dir_.File("core");
    // Mode 0750 differs from the usual 0755, so a test can tell that the old file's bits were
    // carried over.
    testutil::Spit(exe_, "old program", 0750);
  }
  // overrides_ is a member of the fixture, so the global pointer must be cleared before the
  // fixture is destroyed.
  void TearDown() override { testhook::overrides = nullptr; }

  // A detached signature of 64 bytes over the whole package, made with the secret half of the key
  // the updater is given.
  std::string Sign(const std::string& bytes) {
    std::string sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sk_);
    return sig;
  }
  // Publishes `package` as version `version` of the release channel, with `sig` as its signature
  // ("" for none).
  std::string Publish(const std::string& version, const std::string& package, const std::string& sig) {
    const std::string name = "www/release/" + PackageStem() + "-" + version + ".zip";
    // The two newlines check that the updater strips more than one from the version.
    nginx_.Write("www/release/version.txt", version + "\n\n");
    nginx_.Write(name, package);
    // With an empty sig no file is written, and one left by an earlier call stays; callers that
    // need it gone must remove it.
    if (!sig.empty()) nginx_.Write(name + ".sig", sig);
    return name;
  }
  // The program has to be the first entry, since the updater unpacks just that one; README shows
  // that further entries are ignored.
  std::string Package(const std::string& program) {
    return MakeArchive(Format::Zip, {{PackageStem(), program}, {"README", "read me"}});
  }
  common::Result<void> Update(bool force = false, const std::string& channel = "release") {
    return testkit::RunTask(DefaultCoreUpdater().Update(exe_, channel, force));
  }
  // The running program's file is as it was and nothing is left beside it.
  void ExpectUntouched(const std::string& why) {
    // The listing must hold "core" alone, so a leftover update folder or a backup folder made too
    // early fails as well. It therefore suits failures that come before the backup step.
    EXPECT_EQ(Slurp(exe_), "old program") << why;
    EXPECT_EQ(Listing(dir_.Path().string()), std::vector<std::string>{"core"}) << why;
  }

  unsigned char pk_[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk_[crypto_sign_SECRETKEYBYTES];
  testutil::DirectDownloads direct_;
  testhook::Overrides overrides_;
  component::http::testutil::Nginx nginx_;
  testkit::TempDir dir_{"korvex-core"};
  std::string exe_;
};

TEST_F(CoreUpdaterTest, SignedPackageReplacesTheProgramAndKeepsTheOldOne) {
  // A folder left by an update that never finished is removed first.
  fs::create_directories(dir_.File(kUpdateFolder));
  // Without the removal of the stale folder the updater's mkdir would fail on it.
  testutil::Spit(dir_.File(kUpdateFolder) + "/junk", "x");
  const std::string package = Package("new program");
  Publish("1.11.0", package, Sign(package));
  ASSERT_EQ(Error(Update()), "");
  EXPECT_EQ(Slurp(exe_), "new program");
  struct stat st {};
  ::stat(exe_.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_EQ(Slurp(dir_.File(kBackupFolder) + "/core"), "old program");
  // The backup folder stays beside the program, while the update folder and its junk are gone.
  EXPECT_EQ(Listing(dir_.Path().string()), (std::vector<std::string>{"core", kBackupFolder}));
}

// The cases follow the updater's checks in order of need: version, signature, key, then the
// content of a package that is properly signed. Each must stop before the old program is moved.
TEST_F(CoreUpdaterTest, RefusedPackagesLeaveTheProgramAlone) {
  const std::string package = Package("new program");
  const std::string other = Package("forged program");
  // Holds the right program, but as the second entry; the first is unpacked under its own name, so
  // the expected file is missing.
  std::string renamed =
      MakeArchive(Format::Zip, {{"korvex-windows-amd64-v1.exe", "new"}, {PackageStem(), "x"}});
  const struct {
    std::string why;
    std::string version;
    std::string package;
    std::string sig;
    std::string key;  // public key override; "same" keeps the test's own
    bool force;
    std::string error;  // its beginning
  } cases[] = {
      {"latest already", "1.10.0", package, Sign(package), "same", false,
       "update error: already using latest version 1.10.0"},
      {"signature of another package", "1.11.0", package, Sign(other), "same", false, kErrBadSignature},
      {"no signature", "1.11.0", package, "", "same", false, kErrBadSignature},
      {"short signature", "1.11.0", package, Sign(package).substr(1), "same", false, kErrBadSignature},
      {"build without a key", "1.11.0", package, Sign(package), "", false, kErrBadSignature},
      {"program under another name", "1.11.0", renamed, Sign(renamed), "same", false,
       "unpacking: the package holds no program named korvex-linux-amd64-v1"},
      {"not a zip", "1.11.0", "<html>", Sign("<html>"), "same", false, "unpacking: .zip unpack failed: "},
  };
  // Kept aside because the case with an empty key overwrites the override.
  const std::string key = overrides_.public_key_hex;
  for (const auto& c : cases) {
    overrides_.public_key_hex = c.key == "same" ? key : c.key;
    nginx_.Write("www/release/" + PackageStem() + "-1.11.0.zip.sig", "");
    // Removes the signature of the case before, so that "no signature" really meets a missing file
    // and not an old one.
    fs::remove(nginx_.dir.File("www/release/" + PackageStem() + "-1.11.0.zip.sig"));
    Publish(c.version, c.package, c.sig);
    auto err = Error(Update(c.force));
    // rfind with position 0 matches at the start only, so this tests that the error begins with
    // the expected text.
    EXPECT_EQ(err.rfind(c.error, 0), 0u) << c.why << ": " << err;
    ExpectUntouched(c.why);
  }
  overrides_.public_key_hex = key;

  // The release server is vouched for by the built-in roots only, which lack the test's root.
  Publish("1.11.0", package, Sign(package));
  // The failure comes with the version request already, so no package is asked for.
  overrides_.process_roots = false;
  auto untrusted = Error(Update());
  EXPECT_EQ(untrusted.rfind("get latest version: ", 0), 0u) << untrusted;
  ExpectUntouched("untrusted server");
  overrides_.process_roots = true;

  // With force the same version is installed again.
  Publish("1.10.0", package, Sign(package));
  // The published version equals the running one, which the first case above refused; force skips
  // that comparison alone, and the package still has to be signed.
  EXPECT_EQ(Error(Update(true)), "");
  EXPECT_EQ(Slurp(exe_), "new program");
}

TEST_F(CoreUpdaterTest, PackageOfThirtyTwoMebibytesIsRefused) {
  // A stored zip's size is its entry's plus a fixed overhead: sized to the byte.
  auto sized = [](size_t total) {
    // The overhead is measured on an archive with an empty program. Stored entries are not
    // compressed, so each added byte of content adds one byte to the archive.
    const size_t overhead = MakeArchive(Format::StoredZip, {{PackageStem(), ""}}).size();
    return MakeArchive(Format::StoredZip, {{PackageStem(), std::string(total - overhead, 'p')}});
  };
  // 32 MiB is 33554432 bytes, the first size refused; the archive is correctly signed, so size is
  // the sole reason for the refusal.
  const std::string too_big = sized(kMaxPackageBytes);
  ASSERT_EQ(too_big.size(), kMaxPackageBytes);
  Publish("1.11.0", too_big, Sign(too_big));
  EXPECT_EQ(Error(Update()), "downloading: attempted to read more than 33554432 bytes");
  ExpectUntouched("32 MiB");
  // One byte less must pass, which pins the limit from the other side.
  const std::string fits = sized(kMaxPackageBytes - 1);
  ASSERT_EQ(fits.size(), kMaxPackageBytes - 1);
  Publish("1.11.0", fits, Sign(fits));
  EXPECT_EQ(Error(Update()), "");
  // The installed program is the archive's size less the overhead, which shows that the content
  // arrived whole.
  EXPECT_EQ(fs::file_size(exe_),
            kMaxPackageBytes - 1 - MakeArchive(Format::StoredZip, {{PackageStem(), ""}}).size());
}

TEST_F(CoreUpdaterTest, FailuresAroundTheProgramFolder) {
  const std::string package = Package("new program");
  Publish("1.11.0", package, Sign(package));
  // Nothing can be made beside the program.
  if (testutil::Immutable frozen(dir_.Path().string()); frozen.Ok()) {
    // The first change an update makes on disk is its own folder, so that is the step expected to
    // fail.
    auto err = Error(Update());
    EXPECT_EQ(err.rfind("downloading: mkdir error: mkdir ", 0), 0u) << err;
  } else {
    std::fprintf(stderr, "the file system cannot make the folder immutable: that case is left out\n");
  }
  ExpectUntouched("frozen folder");

  // The copy into place fails after the backup: the previous program is put back.
  const std::string new_exe = dir_.File(kUpdateFolder) + "/" + PackageStem();
  // The hook runs between the backup rename and the copy. Removing the unpacked program there
  // makes the copy fail at opening its source, when no file stands in the program's place.
  overrides_.before_replace = [&new_exe] { fs::remove(new_exe); };
  auto err = Error(Update());
  EXPECT_EQ(err.rfind("replacing: open " + new_exe, 0), 0u) << err;
  EXPECT_EQ(Slurp(exe_), "old program");
  // ExpectUntouched would not fit here: the backup folder has been made by now and remains, though
  // its file has moved back.
  EXPECT_FALSE(fs::exists(dir_.File(kUpdateFolder)));

  // The executable must exist.
  EXPECT_EQ(Error(testkit::RunTask(DefaultCoreUpdater().Update(dir_.File("gone"), "", false)))
                .rfind("check currentExePath \"" + dir_.File("gone") + "\": stat ", 0),
            0u);
}

TEST_F(CoreUpdaterTest, UpgradeRouteReportsTheFailure) {
  // The package may be empty and unsigned because the equal version ends the update before either
  // is fetched.
  Publish("1.10.0", "", "");
  auto router = route::NewRouter(false, "", "", {});
  component::http::Request req;
  // Drives the updater through the HTTP route: the channel comes from the query, and the updater's
  // error text must arrive unchanged as the JSON message with status 500.
  req.method = "POST";
  req.url = "/upgrade?channel=release";
  auto res = testkit::RunTask(router(req));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "{\"message\":\"update error: already using latest version 1.10.0\"}\n");
}

}  // namespace
}  // namespace hub::updater
