// Drives the whole configuration parse with arbitrary config.yaml documents: every section is turned
// into its objects (proxies, groups, providers, listeners, rules, DNS). The parse starts no provider
// load and opens no listener; the geo rules find valid databases in a temporary home directory, so
// nothing is downloaded, and any IP socket opened after the first parse ends the run with a trap.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/runtime.h"
#include "component/ca/config.h"
#include "component/geodata/loader/geodat_testutil.h"
#include "component/iface/iface.h"
#include "component/mmdb/mmdb.h"
#include "component/mmdb/mmdb_testutil.h"
#include "config/config.h"
#include "constant/path.h"
#include "inner/geodata/geodata.h"
#include "log/log.h"

namespace {

namespace gt = component::geodata::loader::testutil;
using component::mmdb::testutil::Value;
using component::mmdb::testutil::Writer;

std::string home;

void WriteGeoData() {
  using component::geodata::loader::Domain;
  gt::WriteFile(home + "/GeoIP.dat", gt::EncodeGeoIPList({{"CN", {gt::V4(127, 0, 0, 0, 8)}, false},
                                                          {"JP", {gt::V4(10, 0, 0, 0, 8)}, false}}));
  Domain cn{Domain::Type::Domain, "example.cn", {}};
  Domain ads{Domain::Type::Domain, "ads.test", {{"ads", {}}}};
  gt::WriteFile(home + "/GeoSite.dat", gt::EncodeGeoSiteList({{"CN", {cn}}, {"ads-list", {ads}}}));
  Writer country("GeoLite2-Country");
  country.Insert({127, 0, 0, 0}, 8, Value::Map({{"country", Value::Map({{"iso_code", Value::Str("CN")}})}}));
  gt::WriteFile(home + "/Country.mmdb", country.Bytes());
  Writer asn(component::mmdb::kGeoLite2ASNType);
  asn.Insert({127, 0, 0, 0}, 8, Value::Map({{"autonomous_system_number", Value::U32(13335)}}));
  gt::WriteFile(home + "/ASN.mmdb", asn.Bytes());
}

void OnSocketTrap(int) { __builtin_trap(); }

// socket(AF_INET or AF_INET6, ...) raises SIGSYS, which the handler turns into a reported crash.
void ForbidIpSockets() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 4),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
  std::signal(SIGSYS, OnSocketTrap);
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
    std::fprintf(stderr, "parse_fuzz: cannot forbid IP sockets, the run is not hermetic\n");
    std::abort();
  }
}

void Cleanup() {
  common::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Only the temporary home directory is a safe path.
  unsetenv("SAFE_PATHS");
  unsetenv("SKIP_SAFE_PATH_CHECK");
  unsetenv("SKIP_SYSTEM_IPV6_CHECK");
  std::string tmpl = (std::filesystem::temp_directory_path() / "korvex-parse-fuzz-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  home = tmpl;
  constant::Path().SetHomeDir(home);
  WriteGeoData();
  // A fixed machine: one interface with a global IPv6 address, so the IPv6 gate and "lan" hosts are
  // exercised without asking the kernel.
  component::iface::SetListerForTest([] {
    component::iface::RawInterface i;
    i.name = "fuzz0";
    for (const char* text : {"127.0.0.1", "192.168.1.2", "2001:db8::5"}) {
      i.addrs.push_back({std::string(common::IP::Parse(text)->Bytes()), "", ""});
    }
    return common::Result<std::vector<component::iface::RawInterface>>(std::vector{i});
  });
  logging::SetLevel(logging::LogLevel::Silent);
  std::atexit(Cleanup);
  // The settings read once per process probe the kernel with a socket that never sends (keep-alive
  // options): the first parse runs before the guard. The trust store is built here too, so that
  // OpenSSL's one-time set-up does not count as a leak of the first input that reaches a TLS setting.
  (void)config::Parse("");
  (void)component::ca::GetCertPool();
  ForbidIpSockets();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto cfg = config::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  // The kept matchers are keyed by the document's names; dropping them keeps each run alike.
  inner::geodata::ClearGeoSiteCache();
  inner::geodata::ClearGeoIPCache();
  return 0;
}
