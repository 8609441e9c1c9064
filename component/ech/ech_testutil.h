// ECH in tests: a key and its config list written by scripts/ech_keys.py, and one request over a
// client connection that must have ECH accepted.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "component/ech/ech.h"
#include "component/ech/ech_conn.h"
#include "component/tls/cert_pool.h"
#include "lib/tls/tls_testutil.h"
#include "test/kit/run.h"

namespace component::ech::testutil {

struct ScriptKey {
  std::string pem;   // the "ECH KEYS" block
  std::string list;  // base64, without the line end
};

// Runs scripts/ech_keys.py for public.example, writing `name`.pem and `name`.list into `dir`;
// `extra` are further arguments (" --config-id 5").
inline ScriptKey RunScript(const std::filesystem::path& dir, const std::string& name,
                           const std::string& extra = "") {
  const char* root = std::getenv("KORVEX_SOURCE_DIR");
  const std::string keys = (dir / (name + ".pem")).string();
  const std::string list = (dir / (name + ".list")).string();
  const std::string cmd = std::string("python3 ") + (root ? root : ".") +
                          "/scripts/ech_keys.py public.example" + extra + " --keys " + keys + " --list " +
                          list;
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  auto read = [](const std::string& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  };
  ScriptKey k{read(keys), read(list)};
  while (!k.list.empty() && k.list.back() == '\n') k.list.pop_back();
  return k;
}

// Dials 127.0.0.1:`port`, offers ECH from `list` for "localhost" (trusting `root_pem`), sends
// `request` and reads the answer until the server closes. Fails unless the server accepted ECH.
inline common::net::Task<common::Result<std::string>> ExchangeOverEch(uint16_t port, std::string list,
                                                                      std::string root_pem,
                                                                      std::string request) {
  auto conn = co_await lib::tls::testutil::Dial(port);
  if (!conn) co_return common::Fail(conn.error());
  auto opts = ECHOptions{.Enable = true, .Config = list}.Parse();
  if (!opts) co_return common::Fail(opts.error());
  tls::Config settings;
  settings.server_name = "localhost";
  auto pool = std::make_shared<tls::CertPool>();
  pool->AppendCertsFromPEM(root_pem);
  settings.root_cas = pool;
  const common::Context background = common::Context::Background();
  auto handled = co_await ClientHandle(*opts, background, settings);
  if (!handled) co_return common::Fail(handled.error());
  auto s = ClientConn(*conn, settings);
  if (!s) co_return common::Fail(s.error());
  auto h = co_await (*s)->Handshake(background);
  if (!h) co_return common::Fail(h.error());
  if (!(*s)->Info().ech_accepted) co_return common::Fail("ECH not accepted");
  auto w = co_await (*s)->Write(testkit::Bytes(request));
  if (!w) co_return common::Fail(w.error());
  std::string body;
  std::array<uint8_t, 4096> buf;
  for (;;) {
    auto n = co_await (*s)->Read(buf);
    if (!n) break;
    body.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  (void)(*s)->Close();
  co_return body;
}

}  // namespace component::ech::testutil
