// The sudoku proxy client: the sudoku handshake over a socket to the server (with the legacy HTTP mask
// when it is on), then the session's first message: one TCP target, or UDP over the stream.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "common/sync/mutex.h"
#include "transport/sudoku/multiplex_session.h"
#include "transport/sudoku/protocol_config.h"
#include "transport/sudoku/tunnel_client.h"

namespace adapter::outbound {

struct SudokuHTTPMaskOptions {
  bool Disable = false;
  std::string Mode = {};
  bool TLS = false;
  std::string Host = {};
  std::string PathRoot = {};
  std::string Multiplex = {};
  static void Describe(common::structure::Fields<SudokuHTTPMaskOptions>& f);
};

struct SudokuOption : BasicOption {
  std::string Name = {};
  std::string Server = {};
  int Port = 0;
  std::string Key = {};
  std::string AEADMethod = {};
  std::optional<int> PaddingMin = {};
  std::optional<int> PaddingMax = {};
  std::string TableType = {};
  std::optional<bool> EnablePureDownlink = {};
  std::optional<bool> HTTPMask = {};
  std::string HTTPMaskMode = {};
  bool HTTPMaskTLS = false;
  std::string HTTPMaskHost = {};
  std::string PathRoot = {};
  std::string HTTPMaskMultiplex = {};
  std::optional<SudokuHTTPMaskOptions> HTTPMaskOptions = {};
  std::string CustomTable = {};
  std::vector<std::string> CustomTables = {};

  static void Describe(common::structure::Fields<SudokuOption>& f);
};

class Sudoku final : public Base {
 public:
  Sudoku(BaseOption base, SudokuOption option, transport::sudoku::ProtocolConfig conf);

  Task<Result<ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  Task<Result<PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;

  // Drops the multiplexed session and the pooled tunnel client.
  Result<void> Close() override;

  const transport::sudoku::ProtocolConfig& BaseConf() const { return base_conf_; }

 private:
  Result<transport::sudoku::ProtocolConfig> buildConfig(const Metadata* metadata) const;
  Task<Result<common::net::ConnPtr>> dialAndHandshake(Context ctx, transport::sudoku::ProtocolConfig cfg);

  Task<Result<common::net::ConnPtr>> dialMultiplex(Context ctx, std::string target);
  Task<Result<std::shared_ptr<transport::sudoku::MultiplexClient>>> getOrCreateMuxClient(Context ctx);
  void resetMuxClient();
  Result<std::shared_ptr<transport::sudoku::tunnel::TunnelClient>> getOrCreateHTTPMaskClient(
      const transport::sudoku::ProtocolConfig& cfg);
  void resetHTTPMaskClient();

  SudokuOption option_;
  transport::sudoku::ProtocolConfig base_conf_;
  // Held while a new session is dialled, so that concurrent dials wait for one.
  common::sync::Mutex mux_mu_;
  std::shared_ptr<transport::sudoku::MultiplexClient> mux_client_;
  std::mutex http_mask_mu_;
  std::shared_ptr<transport::sudoku::tunnel::TunnelClient> http_mask_client_;
  std::string http_mask_key_;
};

Result<std::shared_ptr<Sudoku>> NewSudoku(const SudokuOption& option);

}  // namespace adapter::outbound
