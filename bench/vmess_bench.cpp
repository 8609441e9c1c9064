// End-to-end benchmark of the VMess and VLESS outbounds: iperf3 through the engine's port-forward
// inbound, the dispatcher and a `vmess` (aes-128-gcm over TCP) or `vless` (over TLS) outbound to a
// v2ray server, against v2ray's dokodemo-door and its own outbound to the same server, in one run.
// Usage: vmess_bench [seconds per iperf3 run] [rounds]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "adapter/parser.h"
#include "common/structure/value.h"
#include "listener/inbound/tunnel.h"
#include "log/log.h"
#include "test/kit/peer.h"
#include "test/kit/ports.h"
#include "test/kit/temp_dir.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_testutil.h"

namespace {

// One id for both protocols. It has to be the same in the server's client lists, the reference
// outbounds and the engine's proxy entries, or the server refuses the connection.
const std::string kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Receiver throughput in bits per second of one iperf3 run to 127.0.0.1:port; 0 on failure.
double Iperf(uint16_t port, int seconds) {
  int status = 0;
  const std::string out = testkit::CommandOutput(
      "iperf3 -J -c 127.0.0.1 -p " + std::to_string(port) + " -t " + std::to_string(seconds), &status);
  // The report repeats "bits_per_second" for the intervals and for the sender's sum, so the search
  // starts at the receiver's sum. The sender's figure may include bytes that never arrived.
  const size_t sum = out.find("\"sum_received\"");
  if (status != 0 || sum == std::string::npos) return 0;
  const size_t bps = out.find("\"bits_per_second\":", sum);
  if (bps == std::string::npos) return 0;
  // 18 is the length of the quoted key with its colon. strtod skips the blanks after it and stops
  // at the comma.
  return std::strtod(out.c_str() + bps + 18, nullptr);
}

// Settings and stream are pasted in as raw JSON without escaping, so callers pass complete
// objects; an empty stream leaves the key out. The result has to begin with the brace, because the
// reference config inserts a tag at index 1, giving {"tag": "vm", "listen": ...
std::string Inbound(uint16_t port, const std::string& protocol, const std::string& settings,
                    const std::string& stream) {
  return "{\"listen\": \"127.0.0.1\", \"port\": " + std::to_string(port) + ", \"protocol\": \"" + protocol +
         "\", \"settings\": " + settings + (stream.empty() ? "" : ", \"streamSettings\": " + stream) + "}";
}

}  // namespace

int main(int argc, char** argv) {
  // With the defaults the measuring takes about a minute: 2 routes, 3 rounds, 2 runs a round, 5
  // seconds a run.
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  logging::SetLevel(logging::LogLevel::Warning);
  for (const char* p : {"v2ray", "iperf3", "openssl"}) {
    if (std::system(("command -v " + std::string(p) + " >/dev/null 2>&1").c_str()) != 0) {
      // A missing tool ends with status 0, so a machine without it reports a skip and not a
      // failure.
      std::fprintf(stderr, "skipped: %s missing\n", p);
      return 0;
    }
  }
  // Declared before the peers, so it is destroyed after them: their configs, keys and logs live in
  // it.
  testkit::TempDir dir;
  const std::string d = dir.Path().string();
  // -nodes leaves the key unencrypted, as v2ray has to load it with no one to type a passphrase.
  if (std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
                   "/CN=localhost -keyout " +
                   d + "/key.pem -out " + d + "/cert.pem >/dev/null 2>&1")
                      .c_str()) != 0)
    return 1;
  const uint16_t iperf = testkit::FreeLoopbackPort();
  testkit::Peer iperf_server({"iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(iperf)},
                             d + "/iperf.log");

  // The server: VMess over TCP and VLESS over TLS, to anywhere.
  const uint16_t vmess_port = testkit::FreeLoopbackPort(), vless_port = testkit::FreeLoopbackPort();
  const std::string tls =
      "{\"security\": \"tls\", \"tlsSettings\": {\"certificates\": [{\"certificateFile\": \"" + d +
      "/cert.pem\", \"keyFile\": \"" + d + "/key.pem\"}]}}";
  // The empty stream argument leaves VMess on plain TCP, while VLESS gets the TLS settings. The
  // freedom outbound then connects to whatever target the client asked for, here iperf3.
  const std::string server_conf =
      "{\"log\": {\"loglevel\": \"warning\"}, \"inbounds\": [" +
      Inbound(vmess_port, "vmess", "{\"clients\": [{\"id\": \"" + kUuid + "\", \"alterId\": 0}]}", "") +
      ", " +
      Inbound(vless_port, "vless", "{\"clients\": [{\"id\": \"" + kUuid + "\"}], \"decryption\": \"none\"}",
              tls) +
      "], \"outbounds\": [{\"protocol\": \"freedom\"}]}";
  dir.Write("server.json", server_conf);
  testkit::Peer server({"v2ray", "-config", d + "/server.json"}, d + "/server.log");

  // The reference: v2ray's dokodemo-door and its own outbounds to that server.
  const uint16_t ref_vmess = testkit::FreeLoopbackPort(), ref_vless = testkit::FreeLoopbackPort();
  // Both doors have the same fixed target, so the two reference ports differ only in the outbound
  // behind them.
  const std::string door =
      "{\"address\": \"127.0.0.1\", \"port\": " + std::to_string(iperf) + ", \"network\": \"tcp\"}";
  // The routing rules tie each door to its outbound by tag. Without them both would use the first
  // outbound, and the VLESS reference would really measure VMess.
  const std::string client_conf =
      "{\"log\": {\"loglevel\": \"warning\"}, \"inbounds\": [" +
      Inbound(ref_vmess, "dokodemo-door", door, "").insert(1, "\"tag\": \"vm\", ") + ", " +
      Inbound(ref_vless, "dokodemo-door", door, "").insert(1, "\"tag\": \"vl\", ") +
      "], \"outbounds\": [{\"tag\": \"out-vm\", \"protocol\": \"vmess\", \"settings\": {\"vnext\": "
      "[{\"address\": "
      "\"127.0.0.1\", \"port\": " +
      std::to_string(vmess_port) + ", \"users\": [{\"id\": \"" + kUuid +
      "\", \"alterId\": 0, \"security\": \"aes-128-gcm\"}]}]}}, {\"tag\": \"out-vl\", \"protocol\": "
      "\"vless\", "
      "\"settings\": {\"vnext\": [{\"address\": \"127.0.0.1\", \"port\": " +
      std::to_string(vless_port) + ", \"users\": [{\"id\": \"" + kUuid +
      "\", \"encryption\": \"none\"}]}]}, \"streamSettings\": {\"security\": \"tls\", \"tlsSettings\": "
      "{\"serverName\": \"localhost\", \"allowInsecure\": true}}}], \"routing\": {\"rules\": [{\"type\": "
      "\"field\", \"inboundTag\": [\"vm\"], \"outboundTag\": \"out-vm\"}, {\"type\": \"field\", "
      "\"inboundTag\": "
      "[\"vl\"], \"outboundTag\": \"out-vl\"}]}}";
  dir.Write("client.json", client_conf);
  testkit::Peer client({"v2ray", "-config", d + "/client.json"}, d + "/client.log");
  // Connecting before a peer listens would look like a failed run, so the five ports are awaited
  // first. Both v2ray logs are printed on failure, since a rejected config shows up only there.
  for (uint16_t p : {iperf, vmess_port, vless_port, ref_vmess, ref_vless}) {
    if (!testkit::WaitListening(p)) {
      std::fprintf(stderr, "a peer did not start:\n%s%s\n", testkit::ReadFile(d + "/server.log").c_str(),
                   testkit::ReadFile(d + "/client.log").c_str());
      return 1;
    }
  }

  // The engine: a port forward to iperf3 through the GLOBAL proxy.
  tunnel::statistic::Manager manager;
  tunnel::Options o;
  // The options carry a bare pointer, so the manager is declared ahead of the tunnel and outlives
  // it.
  o.manager = &manager;
  tunnel::Tunnel t(o);
  t.SetMode(tunnel::TunnelMode::Global);
  t.SetStatus(tunnel::TunnelStatus::Running);
  const uint16_t fwd_port = testkit::FreeLoopbackPort();
  listener::inbound::TunnelOption fo;
  fo.NameStr = "fwd";
  fo.Listen = "127.0.0.1";
  fo.Port = std::to_string(fwd_port);
  fo.Network = {"tcp"};
  fo.Target = "127.0.0.1:" + std::to_string(iperf);
  auto fwd = listener::inbound::NewTunnel(fo);
  if (!fwd || !tunnel::testutil::RunTask((*fwd)->Listen(t))) {
    std::fprintf(stderr, "port forward did not start\n");
    return 1;
  }

  // The entry is a YAML flow mapping for the engine's proxy parser; the reference is the v2ray
  // door that reaches the same server over the same protocol.
  struct Route {
    const char* name;
    std::string entry;
    uint16_t reference;
  } routes[] = {
      {"vmess",
       "{name: vm, type: vmess, server: 127.0.0.1, port: " + std::to_string(vmess_port) + ", uuid: " + kUuid +
           ", alterId: 0, cipher: aes-128-gcm}",
       ref_vmess},
      {"vless",
       "{name: vl, type: vless, server: 127.0.0.1, port: " + std::to_string(vless_port) + ", uuid: " + kUuid +
           ", tls: true, servername: localhost, skip-cert-verify: true}",
       ref_vless},
  };
  int rc = 0;
  for (const auto& r : routes) {
    auto proxy = adapter::ParseProxy(*common::structure::ParseYaml(r.entry));
    if (!proxy) {
      std::fprintf(stderr, "%s proxy: %s\n", r.name, proxy.error().Text().c_str());
      return 1;
    }
    // Replaces the proxy behind GLOBAL while the listener stays up, so one forward port serves
    // both routes. Each iperf3 run opens new connections, which take the proxy set here.
    tunnel::testutil::RunTask(t.UpdateProxies({{"GLOBAL", *proxy}}, {}));
    double engine = 0, v2ray = 0;
    // The runs go one after another because an iperf3 server takes one test at a time, and
    // alternating spreads outside load over both sides. The best run counts, so a failed run,
    // which yields 0, is outweighed by a good one.
    for (int i = 0; i < rounds; ++i) {
      engine = std::max(engine, Iperf(fwd_port, seconds));
      v2ray = std::max(v2ray, Iperf(r.reference, seconds));
    }
    // Zero here means that no round on that side succeeded. Leaving early also keeps the ratio
    // from dividing by zero, and the next route is still measured while rc remembers the failure.
    if (engine == 0 || v2ray == 0) {
      std::fprintf(stderr, "%s: an iperf3 run failed\n", r.name);
      rc = 1;
      continue;
    }
    std::printf("%s-outbound: %.0f Mbit/s, v2ray: %.0f Mbit/s\n", r.name, engine / 1e6, v2ray / 1e6);
    std::printf("%s-outbound/v2ray throughput ratio: %.2f\n", r.name, engine / v2ray);
  }
  (void)(*fwd)->Close();
  return rc;
}
