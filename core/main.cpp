// `core <endpoint>`: connects to the control program at <endpoint> (a TCP port on 127.0.0.1, or a
// Unix socket path) and serves the control link until it ends.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>

#include "component/ca/config.h"
#include "core/link.h"
#include "core/state.h"
#include "dns/system.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("Arguments error\n", stdout);
    return 1;
  }
  // Before anything can look a name up.
  dns::InitSystemResolver();
  // The system's trusted roots are read here once, not by a configuration apply on a loop.
  (void)component::ca::GetCertPool();
  core::TheState();
  core::InstallHooks();
  core::RegisterActions();
  core::Link& link = core::Link::Get();
  auto connected =
      boost::asio::co_spawn(link.Executor(), link.Connect(argv[1]), boost::asio::use_future).get();
  if (!connected) {
    std::fprintf(stderr, "%s\n", connected.error().Text().c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  boost::asio::co_spawn(link.Executor(), link.Serve(), boost::asio::use_future).get();
  // The link has ended: actions still running are abandoned, so no task meets the static
  // destructors of an orderly exit.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
