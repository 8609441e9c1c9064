// The TUN listener's throughput, in a network namespace of the benchmark's own: iperf3 from this
// namespace to an iperf3 server in a second one behind a veth pair, once straight over the veth and
// then through the TUN device, the dispatcher and a direct outbound bound to the veth, with the
// system and the user-space stacks. Prints each ratio (TUN / veth).
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "listener/tun/tun.h"
#include "tunnel/statistic/tracker.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_testutil.h"

namespace {

bool Sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

std::string Output(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Received bits per second of a 3-second iperf3 run to the far side, or 0.
double Iperf() {
  std::string out = Output("iperf3 -c 10.200.0.2 -p 5211 -t 3 -J 2>/dev/null");
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded() || !j.contains("end")) return 0;
  return j["end"]["sum_received"].value("bits_per_second", 0.0);
}

}  // namespace

int main() {
  if (::unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare");
    return 1;
  }
  Sh("ip link set lo up");
  pid_t far = 0;
  {
    std::string pid = Output("unshare -n sleep 3600 >/dev/null 2>&1 & echo $!");
    far = std::atoi(pid.c_str());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string enter = "nsenter -t " + std::to_string(far) + " -n ";
  if (far <= 0 ||
      !Sh("ip link add vkvx0 type veth peer name vkvx1 netns " + std::to_string(far) +
          " && ip addr add 10.200.0.1/24 dev vkvx0 && ip link set vkvx0 up && " + enter +
          "sh -c 'ip addr add 10.200.0.2/24 dev vkvx1 && ip link set vkvx1 up && ip link set lo up'") ||
      !Sh(enter + "iperf3 -s -D -B 10.200.0.2 -p 5211 >/dev/null 2>&1")) {
    std::fprintf(stderr, "cannot set up the far namespace\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double veth = Iperf();

  tunnel::statistic::Manager manager;
  tunnel::Options o;
  o.manager = &manager;
  tunnel::Tunnel t(o);
  tunnel::testutil::RunTask(t.UpdateProxies({{"DIRECT", tunnel::testutil::NewDirect()}}, {}));
  t.SetMode(tunnel::TunnelMode::Direct);
  t.SetStatus(tunnel::TunnelStatus::Running);

  auto through = [&](constant::TUNStack stack) {
    listener::config::Tun c;
    c.Enable = true;
    c.Device = "kvxtun0";
    c.Stack = stack;
    c.AutoRoute = true;
    c.AutoDetectInterface = true;
    c.MTU = 9000;
    c.GSO = true;
    c.Inet4Address = {*common::Prefix::Parse("198.18.0.1/30")};
    auto l = tunnel::testutil::RunTask(listener::tun::New(c, t));
    if (!l) {
      std::fprintf(stderr, "tun: %s\n", l.error().Text().c_str());
      return 0.0;
    }
    double bps = Iperf();
    (void)(*l)->Close();
    return bps;
  };
  const double system = through(constant::TUNStack::System);
  const double userspace = through(constant::TUNStack::UserSpace);
  ::kill(far, SIGKILL);
  ::waitpid(far, nullptr, 0);

  std::printf("veth: %.0f Mbit/s, tun-system: %.0f Mbit/s, tun-userspace: %.0f Mbit/s\n", veth / 1e6,
              system / 1e6, userspace / 1e6);
  std::printf("tun-system/veth throughput ratio: %.3f\n", veth > 0 ? system / veth : 0);
  std::printf("tun-userspace/veth throughput ratio: %.3f\n", veth > 0 ? userspace / veth : 0);
  return 0;
}
