/*
 * Applies a parsed configuration in two stages: its controller and TLS values are copied into a
 * route::Config that re-creates the REST servers, then the same configuration goes to the
 * executor. The order is fixed, because the shared pointer is moved away in the second stage.
 */
#include "hub/hub.h"

#include "constant/path.h"
#include "hub/executor/executor.h"
#include "hub/route/route.h"

namespace hub {

namespace {

void applyRoute(const config::Config& cfg) {
  const auto& c = cfg.Controller;
  // An empty ExternalUI leaves the UI path as it stands; a value is resolved and set before the
  // servers are re-created.
  if (!c.ExternalUI.empty()) route::SetUIPath(constant::Path().Resolve(c.ExternalUI));
  route::Config rc;
  rc.Addr = c.ExternalController;
  rc.TLSAddr = c.ExternalControllerTLS;
  rc.UnixAddr = c.ExternalControllerUnix;
  rc.PipeAddr = c.ExternalControllerPipe;
  rc.Secret = c.Secret;
  rc.Certificate = cfg.TLS.Certificate;
  rc.PrivateKey = cfg.TLS.PrivateKey;
  rc.ClientAuthType = cfg.TLS.ClientAuthType;
  rc.ClientAuthCert = cfg.TLS.ClientAuthCert;
  rc.EchKey = cfg.TLS.EchKey;
  rc.DohServer = c.ExternalDohServer;
  rc.IsDebug = cfg.General.LogLevel == logging::LogLevel::Debug;
  rc.Cors.AllowOrigins = c.Cors.AllowOrigins;
  rc.Cors.AllowPrivateNetwork = c.Cors.AllowPrivateNetwork;
  route::ReCreateServer(std::move(rc));
}

}  // namespace

common::net::Task<void> ApplyConfig(std::shared_ptr<const config::Config> cfg) {
  applyRoute(*cfg);
  co_await executor::ApplyConfig(std::move(cfg), true);
}

}  // namespace hub
