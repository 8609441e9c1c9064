// The settings of a sudoku client or server, shared with the HTTP tunnel, and their checks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "transport/sudoku/table.h"

namespace transport::sudoku {

struct ProtocolConfig {
  std::string ServerAddress;
  std::string Key;
  std::string AEADMethod;
  TablePtr Table;
  std::vector<TablePtr> Tables;
  int PaddingMin = 0;
  int PaddingMax = 0;
  bool EnablePureDownlink = false;
  std::string TargetAddress;
  int HandshakeTimeoutSeconds = 0;
  bool DisableHTTPMask = false;
  std::string HTTPMaskMode;
  bool HTTPMaskTLSEnabled = false;
  std::string HTTPMaskHost;
  std::string HTTPMaskPathRoot;
  std::string HTTPMaskMultiplex;

  common::Result<void> Validate() const;
  common::Result<void> ValidateClient() const;
  // `Tables` when non-empty, else `Table` alone, else nothing.
  std::vector<TablePtr> Candidates() const;
};

common::Result<std::string> NormalizeTableType(std::string_view text);
bool isLegacyHTTPMaskMode(std::string_view mode);

}  // namespace transport::sudoku
