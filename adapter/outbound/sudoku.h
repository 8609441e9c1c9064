// The sudoku proxy client: the sudoku handshake over a socket to the server (with the legacy HTTP mask
// when it is on), then the session's first message: one TCP target, or UDP over the stream.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "transport/sudoku/protocol_config.h"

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

  const transport::sudoku::ProtocolConfig& BaseConf() const { return base_conf_; }

 private:
  Result<transport::sudoku::ProtocolConfig> buildConfig(const Metadata* metadata) const;
  Task<Result<common::net::ConnPtr>> dialAndHandshake(Context ctx, transport::sudoku::ProtocolConfig cfg);

  SudokuOption option_;
  transport::sudoku::ProtocolConfig base_conf_;
};

Result<std::shared_ptr<Sudoku>> NewSudoku(const SudokuOption& option);

}  // namespace adapter::outbound
