// The local DNS server as a benchmark target: the engine's listeners, the handler chain and the
// resolver with dnsmasq as its upstream. bench/local_dns_bench.sh drives it with dnsperf.
//   local_dns_bench --upstream PORT --listen PORT
// Serves on 127.0.0.1 until its standard input closes.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/runtime.h"
#include "dns/enhancer.h"
#include "dns/resolver.h"
#include "dns/server.h"
#include "dns/service.h"
#include "listener/serve/listen_config.h"

int main(int argc, char** argv) {
  int upstream = 0, listen = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--upstream") upstream = std::atoi(argv[i + 1]);
    if (flag == "--listen") listen = std::atoi(argv[i + 1]);
  }
  if (upstream <= 0 || upstream > 65535 || listen <= 0 || listen > 65535) {
    std::fprintf(stderr, "usage: local_dns_bench --upstream PORT --listen PORT\n");
    return 2;
  }
  dns::SetListenFuncs({listener::serve::ListenContext, listener::serve::ListenPacketContext,
                       listener::serve::ListenPacketPerLoop});
  dns::Config c;
  c.Main = {dns::NameServer{"", "127.0.0.1:" + std::to_string(upstream), nullptr, "", {}, false}};
  auto resolver = dns::NewResolver(c);
  auto enhancer = dns::NewEnhancer(false, constant::DNSMode::Normal, nullptr, nullptr, nullptr, 1, false);
  auto service = dns::NewService(resolver, enhancer);
  component::resolver::DefaultService.store(service);
  dns::ReCreateServer("127.0.0.1:" + std::to_string(listen), service);
  std::printf("ready\n");
  std::fflush(stdout);
  while (std::fgetc(stdin) != EOF) {
  }
  dns::ReCreateServer("", nullptr);
  component::resolver::DefaultService.store(nullptr);
  common::Shutdown();
  return 0;
}
