// End-to-end benchmark of the VLESS (over TLS), VMess (over TCP) and Trojan (over TLS) servers:
// iperf3 through v2ray's dokodemo-door and its outbound of the protocol, once to the engine's server
// (which dispatches directly to iperf3) and once to the reference server (v2ray's own; for Trojan the
// Debian trojan server), in one run.
// Usage: protocol_server_bench [seconds per iperf3 run] [rounds] [only this protocol: vless, vmess, trojan]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/structure/value.h"
#include "listener/inbound/parse.h"
#include "log/log.h"
#include "test/kit/peer.h"
#include "test/kit/ports.h"
#include "test/kit/temp_dir.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_testutil.h"

namespace {

// The one user id for VLESS and VMess. The client's outbounds, the reference server and the
// engine's servers all take it from here, so both ends of each road agree.
const std::string kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Processor seconds (user and system) a process has used so far; 0 when it cannot be read.
double CpuSeconds(pid_t pid) {
  const std::string stat = testkit::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The name in parentheses may itself hold spaces or parentheses, so counting fields from the
  // start would be unreliable. The last closing parenthesis is sure to end it.
  const size_t end = stat.rfind(')');
  if (end == std::string::npos) return 0;
  // After the name: state, then 10 fields up to utime and stime (fields 14 and 15).
  const char* p = stat.c_str() + end + 2;
  // Starts on field 3 and steps over one space per turn, so 11 turns end at field 14.
  for (int field = 3; field < 14; ++field) {
    p = std::strchr(p, ' ');
    if (p == nullptr) return 0;
    ++p;
  }
  char* rest = nullptr;
  // strtod leaves rest just after utime and skips the space before stime, so the second call needs
  // no search.
  const double user = std::strtod(p, &rest);
  const double sys = std::strtod(rest, nullptr);
  // The fields count clock ticks. At 100 ticks a second, 250 user and 50 system ticks make 3
  // seconds.
  return (user + sys) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The number after `"key":` following `from` in `out`, or 0.
double JsonNumber(const std::string& out, size_t from, const std::string& key) {
  const size_t at = out.find("\"" + key + "\":", from);
  if (at == std::string::npos) return 0;
  return std::strtod(out.c_str() + at + key.size() + 3, nullptr);
}

struct IperfRun {
  double bits_per_second = 0;
  double bytes = 0;
  double client_cpu_seconds = 0;  // the iperf3 client's, from its own report
};

// One iperf3 upload to 127.0.0.1:port, measured at the receiver; zero throughput on failure.
IperfRun Iperf(uint16_t port, int seconds) {
  int status = 0;
  const std::string out = testkit::CommandOutput(
      "iperf3 -J -c 127.0.0.1 -p " + std::to_string(port) + " -t " + std::to_string(seconds), &status);
  const size_t sum = out.find("\"sum_received\"");
  // An empty IperfRun has zero bytes and zero throughput, so the caller can add it to its sums and
  // still see the failure.
  if (status != 0 || sum == std::string::npos) return {};
  IperfRun run;
  run.bits_per_second = JsonNumber(out, sum, "bits_per_second");
  run.bytes = JsonNumber(out, sum, "bytes");
  const size_t cpu = out.find("\"cpu_utilization_percent\"");
  if (cpu != std::string::npos) {
    // The report gives a percentage of elapsed time, so 50 percent over 5 seconds becomes 2.5
    // processor seconds. Without the section the field stays 0.
    run.client_cpu_seconds = JsonNumber(out, cpu, "host_total") / 100 * JsonNumber(out, sum, "seconds");
  }
  return run;
}

// Processor time per gigabyte moved, of each process on one road, summed over its rounds. The
// engine's server is this whole process (its dispatcher and direct outbound included), as v2ray's
// server process holds its freedom outbound.
struct Costs {
  double bytes = 0, client = 0, server = 0, iperf = 0;
  std::string Text() const {
    // The floor of one byte avoids a division by zero when nothing was moved. For example, 8
    // processor seconds over 4e9 bytes print as 2.00.
    const double gb = std::max(bytes, 1.0) / 1e9;
    char line[160];
    std::snprintf(line, sizeof line, "v2ray client %.2f, server %.2f, iperf3 %.2f processor s/GB",
                  client / gb, server / gb, iperf / gb);
    return line;
  }
};

std::string Door(uint16_t port, const std::string& tag, uint16_t target) {
  return "{\"tag\": \"" + tag + "\", \"listen\": \"127.0.0.1\", \"port\": " + std::to_string(port) +
         ", \"protocol\": \"dokodemo-door\", \"settings\": {\"address\": \"127.0.0.1\", \"port\": " +
         std::to_string(target) + ", \"network\": \"tcp\"}}";
}

// A fragment without outer braces, appended as one more member of an outbound object.
// allowInsecure is needed because main makes a self-signed certificate. The vmess outbound leaves
// the fragment out, as its servers run over bare TCP.
const std::string kTls = R"("streamSettings": {"security": "tls", "tlsSettings": {"serverName": "localhost",
  "allowInsecure": true}})";

// Any protocol other than vmess and vless falls through to the trojan form. The credentials must
// equal those in the server configurations that main writes.
std::string Outbound(const std::string& tag, const std::string& protocol, uint16_t port) {
  const std::string p = std::to_string(port);
  if (protocol == "vmess") {
    return "{\"tag\": \"" + tag + "\", \"protocol\": \"vmess\", \"settings\": {\"vnext\": [{\"address\": " +
           "\"127.0.0.1\", \"port\": " + p + ", \"users\": [{\"id\": \"" + kUuid +
           "\", \"alterId\": 0, \"security\": \"aes-128-gcm\"}]}]}}";
  }
  if (protocol == "vless") {
    return "{\"tag\": \"" + tag + "\", \"protocol\": \"vless\", \"settings\": {\"vnext\": [{\"address\": " +
           "\"127.0.0.1\", \"port\": " + p + ", \"users\": [{\"id\": \"" + kUuid +
           "\", \"encryption\": \"none\"}]}]}, " + kTls + "}";
  }
  return "{\"tag\": \"" + tag + "\", \"protocol\": \"trojan\", \"settings\": {\"servers\": [{\"address\": " +
         "\"127.0.0.1\", \"port\": " + p + ", \"password\": \"pw\"}]}, " + kTls + "}";
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string only = argc > 3 ? argv[3] : "";
  logging::SetLevel(logging::LogLevel::Warning);
  for (const char* p : {"v2ray", "trojan", "iperf3", "openssl"}) {
    if (std::system(("command -v " + std::string(p) + " >/dev/null 2>&1").c_str()) != 0) {
      std::fprintf(stderr, "skipped: %s missing\n", p);
      return 0;
    }
  }
  // Declared before every peer, so the directory with their configurations and logs outlives them.
  testkit::TempDir dir;
  const std::string d = dir.Path().string();
  // Makes a throwaway self-signed certificate for localhost with an unencrypted key, so that the
  // servers can load it without a passphrase.
  if (std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
                   "/CN=localhost -keyout " +
                   d + "/key.pem -out " + d + "/cert.pem >/dev/null 2>&1")
                      .c_str()) != 0)
    return 1;
  // The reference servers are given the file paths, while the engine's entries carry the PEM text
  // inline.
  const std::string cert = testkit::ReadFile(d + "/cert.pem"), key = testkit::ReadFile(d + "/key.pem");
  const uint16_t iperf = testkit::FreeLoopbackPort();
  // This single server is the end of every road, so both sides of a comparison share the same
  // receiver. An iperf3 server takes one test at a time, which is why the runs below follow one
  // another.
  testkit::Peer iperf_server({"iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(iperf)},
                             d + "/iperf.log");

  // The reference servers: v2ray's VLESS over TLS and VMess over TCP, the Debian trojan server.
  const uint16_t ref_vless = testkit::FreeLoopbackPort(), ref_vmess = testkit::FreeLoopbackPort(),
                 ref_trojan = testkit::FreeLoopbackPort();
  // One v2ray process serves both VMess and VLESS. Its processor time can still be charged to one
  // protocol, because measure takes differences around a run and only one road is loaded at a
  // time.
  const std::string server_conf =
      "{\"log\": {\"loglevel\": \"warning\"}, \"inbounds\": [{\"listen\": \"127.0.0.1\", \"port\": " +
      std::to_string(ref_vmess) + ", \"protocol\": \"vmess\", \"settings\": {\"clients\": [{\"id\": \"" +
      kUuid + "\", \"alterId\": 0}]}}, {\"listen\": \"127.0.0.1\", \"port\": " + std::to_string(ref_vless) +
      ", \"protocol\": \"vless\", \"settings\": {\"clients\": [{\"id\": \"" + kUuid +
      "\"}], \"decryption\": \"none\"}, \"streamSettings\": {\"security\": \"tls\", \"tlsSettings\": "
      "{\"certificates\": [{\"certificateFile\": \"" +
      d + "/cert.pem\", \"keyFile\": \"" + d +
      "/key.pem\"}]}}}], \"outbounds\": [{\"protocol\": \"freedom\"}]}";
  dir.Write("server.json", server_conf);
  testkit::Peer server({"v2ray", "-config", d + "/server.json"}, d + "/server.log");
  const std::string trojan_conf =
      "{\"run_type\": \"server\", \"local_addr\": \"127.0.0.1\", \"local_port\": " +
      std::to_string(ref_trojan) +
      ", \"remote_addr\": \"127.0.0.1\", \"remote_port\": 1, \"password\": "
      "[\"pw\"], \"log_level\": 3, \"ssl\": {\"cert\": \"" +
      d + "/cert.pem\", \"key\": \"" + d + "/key.pem\"}}";
  dir.Write("trojan.json", trojan_conf);
  testkit::Peer trojan({"trojan", "-c", d + "/trojan.json"}, d + "/trojan.log");

  // The engine's servers, dispatching directly.
  tunnel::statistic::Manager manager;
  tunnel::Options o;
  o.manager = &manager;
  tunnel::Tunnel t(o);
  tunnel::testutil::RunTask(t.UpdateProxies({{"DIRECT", tunnel::testutil::NewDirect()}}, {}));
  t.SetMode(tunnel::TunnelMode::Direct);
  t.SetStatus(tunnel::TunnelStatus::Running);
  const uint16_t eng_vless = testkit::FreeLoopbackPort(), eng_vmess = testkit::FreeLoopbackPort(),
                 eng_trojan = testkit::FreeLoopbackPort();
  // Turns PEM text into a double-quoted YAML string, writing each line break as a backslash and n.
  // The text then fits in a one-line entry, and the YAML parser restores the breaks.
  auto quoted = [](const std::string& pem) {
    std::string out = "\"";
    for (char c : pem) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out + "\"";
  };
  const std::string tls = "certificate: " + quoted(cert) + ", private-key: " + quoted(key);
  const std::vector<std::string> entries = {
      "{name: vl, type: vless, listen: 127.0.0.1, port: " + std::to_string(eng_vless) +
          ", users: [{uuid: " + kUuid + "}], " + tls + "}",
      "{name: vm, type: vmess, listen: 127.0.0.1, port: " + std::to_string(eng_vmess) +
          ", users: [{uuid: " + kUuid + "}]}",
      "{name: tj, type: trojan, listen: 127.0.0.1, port: " + std::to_string(eng_trojan) +
          ", users: [{password: pw}], " + tls + "}",
  };
  // Keeps the servers alive through the measurements and lets the end of main close them. Declared
  // after t, so the list is destroyed before the dispatcher.
  std::vector<std::shared_ptr<constant::InboundListener>> inbounds;
  for (const auto& e : entries) {
    auto l = listener::inbound::ParseListener(*common::structure::ParseYaml(e));
    if (!l || !tunnel::testutil::RunTask((*l)->Listen(t))) {
      std::fprintf(stderr, "an engine server did not start: %s\n", e.c_str());
      return 1;
    }
    inbounds.push_back(*l);
  }

  // The client: one dokodemo-door per protocol and server, each routed to its outbound.
  struct Route {
    const char* name;
    const char* reference_name;
    const char* protocol;
    uint16_t engine, reference;
    // These initializers run for each element of routes, so every route gets its own pair of door
    // ports.
    uint16_t engine_door = testkit::FreeLoopbackPort(), reference_door = testkit::FreeLoopbackPort();
  } routes[] = {
      {"vless-server", "v2ray", "vless", eng_vless, ref_vless},
      {"vmess-server", "v2ray", "vmess", eng_vmess, ref_vmess},
      {"trojan-server", "trojan", "trojan", eng_trojan, ref_trojan},
  };
  std::string doors, outbounds, rules;
  for (const auto& r : routes) {
    // 0 stands for the engine and 1 for the reference. For vless the tags become vless-eng and
    // vless-ref, and the matching outbounds are out-vless-eng and out-vless-ref.
    for (int which = 0; which < 2; ++which) {
      const std::string tag = std::string(r.protocol) + (which ? "-ref" : "-eng");
      // The three lists grow together, so testing one of them tells whether all need a comma.
      if (!doors.empty()) doors += ", ", outbounds += ", ", rules += ", ";
      doors += Door(which ? r.reference_door : r.engine_door, tag, iperf);
      outbounds += Outbound("out-" + tag, r.protocol, which ? r.reference : r.engine);
      rules +=
          "{\"type\": \"field\", \"inboundTag\": [\"" + tag + "\"], \"outboundTag\": \"out-" + tag + "\"}";
    }
  }
  // Written only now because it needs the port of every server and door.
  dir.Write("client.json", "{\"log\": {\"loglevel\": \"warning\"}, \"inbounds\": [" + doors +
                               "], \"outbounds\": [" + outbounds + "], \"routing\": {\"rules\": [" + rules +
                               "]}}");
  testkit::Peer client({"v2ray", "-config", d + "/client.json"}, d + "/client.log");
  // The engine's ports are not in the list, since the Listen calls above have already succeeded.
  std::vector<uint16_t> wait = {iperf, ref_vless, ref_vmess, ref_trojan};
  for (const auto& r : routes) wait.insert(wait.end(), {r.engine_door, r.reference_door});
  for (uint16_t p : wait) {
    if (!testkit::WaitListening(p)) {
      std::fprintf(stderr, "a peer did not start:\n%s%s%s\n", testkit::ReadFile(d + "/server.log").c_str(),
                   testkit::ReadFile(d + "/trojan.log").c_str(),
                   testkit::ReadFile(d + "/client.log").c_str());
      return 1;
    }
  }

  // One road's round: its throughput, and what each process spent on it.
  auto measure = [&](uint16_t door, pid_t server_pid, Costs& costs) {
    const double client0 = CpuSeconds(client.Pid()), server0 = CpuSeconds(server_pid),
                 iperf0 = CpuSeconds(iperf_server.Pid());
    const IperfRun run = Iperf(door, seconds);
    costs.bytes += run.bytes;
    costs.client += CpuSeconds(client.Pid()) - client0;
    costs.server += CpuSeconds(server_pid) - server0;
    costs.iperf += CpuSeconds(iperf_server.Pid()) - iperf0 + run.client_cpu_seconds;
    return run.bits_per_second;
  };
  int rc = 0;
  for (const auto& r : routes) {
    // The filter compares with the protocol, so it expects vless rather than the printed name
    // vless-server.
    if (!only.empty() && only != r.protocol) continue;
    double engine = 0, reference = 0;
    Costs engine_costs, reference_costs;
    // VLESS and VMess share the v2ray server process, while trojan has one of its own.
    const pid_t reference_pid = std::string(r.protocol) == "trojan" ? trojan.Pid() : server.Pid();
    for (int i = 0; i < rounds; ++i) {
      // Throughput keeps the best round, while the costs add up over all rounds and are divided by
      // all the bytes moved. The engine runs inside this process, hence getpid.
      engine = std::max(engine, measure(r.engine_door, ::getpid(), engine_costs));
      reference = std::max(reference, measure(r.reference_door, reference_pid, reference_costs));
    }
    // Since the best round is kept, a zero means that no round on that road gave a throughput. The
    // remaining protocols are still measured, and rc carries the failure to the exit status.
    if (engine == 0 || reference == 0) {
      std::fprintf(stderr, "%s: an iperf3 run failed\n", r.name);
      rc = 1;
      continue;
    }
    std::printf("%s: %.0f Mbit/s, %s: %.0f Mbit/s\n", r.name, engine / 1e6, r.reference_name,
                reference / 1e6);
    // Above 1 the engine is faster: 9000 against 6000 Mbit/s gives 1.50.
    std::printf("%s/%s throughput ratio: %.2f\n", r.name, r.reference_name, engine / reference);
    std::printf("  %s road: %s\n", r.name, engine_costs.Text().c_str());
    std::printf("  %s road: %s\n", r.reference_name, reference_costs.Text().c_str());
  }
  // Closed here while the dispatcher they were given still exists.
  for (auto& l : inbounds) (void)l->Close();
  return rc;
}
