// The named sudoku inbound: one sudoku server per raw address.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "listener/config/servers.h"
#include "listener/inbound/base.h"

namespace listener::sudoku {
// Only declared here; the constructor and destructor live in the .cpp, where the type is complete,
// as the unique_ptr list below requires.
class Listener;
}

namespace listener::inbound {

// The nested form of the HTTP mask settings, which also exist as flat keys in SudokuOption. Where
// both are given, the constructor of Sudoku lets this block win, apart from an empty mode or a
// blank path root.
struct SudokuHTTPMaskOptions {
  // Optional so that Serialize can write an unset value as null; the server settings treat unset
  // as false.
  std::optional<bool> Disable;
  std::string Mode;
  std::string PathRoot;
  static void Describe(common::structure::Fields<SudokuHTTPMaskOptions>& f) {
    f.Field("Disable", &SudokuHTTPMaskOptions::Disable, R"(inbound:"disable,omitempty")")
        .Field("Mode", &SudokuHTTPMaskOptions::Mode, R"(inbound:"mode,omitempty")")
        .Field("PathRoot", &SudokuHTTPMaskOptions::PathRoot, R"(inbound:"path-root,omitempty")");
  }
};

// Up and Down are kept as the entry's text, and nothing here parses them.
struct SudokuBrutalOptions {
  bool Enabled = false;
  std::string Up;
  std::string Down;
  static void Describe(common::structure::Fields<SudokuBrutalOptions>& f) {
    f.Field("Enabled", &SudokuBrutalOptions::Enabled, R"(inbound:"enabled,omitempty")")
        .Field("Up", &SudokuBrutalOptions::Up, R"(inbound:"up,omitempty")")
        .Field("Down", &SudokuBrutalOptions::Down, R"(inbound:"down,omitempty")");
  }
};

// Copied field by field in the Sudoku constructor and written out by hand in Serialize, so a new
// field must be added in both places as well as in Describe.
struct SudokuMuxOption {
  bool Padding = false;
  SudokuBrutalOptions Brutal;
  static void Describe(common::structure::Fields<SudokuMuxOption>& f) {
    f.Field("Padding", &SudokuMuxOption::Padding, R"(inbound:"padding,omitempty")")
        .Field("Brutal", &SudokuMuxOption::Brutal, R"(inbound:"brutal,omitempty")");
  }
};

// The decoded entry, kept as written. All keys are optional to the decoder, even `key`, whose
// absence is reported by NewSudoku with a message of its own.
struct SudokuOption : BaseOption {
  std::string Key;
  std::string AEADMethod;
  // Here and below, optional marks settings where unset differs from zero or false. They reach the
  // server settings still optional, so no default is chosen at this level.
  std::optional<int> PaddingMin;
  std::optional<int> PaddingMax;
  std::string TableType;
  std::optional<int> HandshakeTimeoutSecond;
  std::optional<bool> EnablePureDownlink;
  std::string CustomTable;
  std::vector<std::string> CustomTables;
  bool DisableHTTPMask = false;
  std::string HTTPMaskMode;
  // Surrounding whitespace is removed when the server settings are built, as it is for Fallback,
  // but not in the serialized form.
  std::string PathRoot;
  std::string Fallback;
  std::optional<SudokuHTTPMaskOptions> HTTPMaskOptions;
  SudokuMuxOption MuxOption;

  void Serialize(nlohmann::ordered_json& out) const override;

  static void Describe(common::structure::Fields<SudokuOption>& f) {
    f.Base<BaseOption>("BaseOption")
        .Field("Key", &SudokuOption::Key, R"(inbound:"key,omitempty")")
        .Field("AEADMethod", &SudokuOption::AEADMethod, R"(inbound:"aead-method,omitempty")")
        .Field("PaddingMin", &SudokuOption::PaddingMin, R"(inbound:"padding-min,omitempty")")
        .Field("PaddingMax", &SudokuOption::PaddingMax, R"(inbound:"padding-max,omitempty")")
        .Field("TableType", &SudokuOption::TableType, R"(inbound:"table-type,omitempty")")
        .Field("HandshakeTimeoutSecond", &SudokuOption::HandshakeTimeoutSecond,
               R"(inbound:"handshake-timeout,omitempty")")
        .Field("EnablePureDownlink", &SudokuOption::EnablePureDownlink,
               R"(inbound:"enable-pure-downlink,omitempty")")
        .Field("CustomTable", &SudokuOption::CustomTable, R"(inbound:"custom-table,omitempty")")
        .Field("CustomTables", &SudokuOption::CustomTables, R"(inbound:"custom-tables,omitempty")")
        .Field("DisableHTTPMask", &SudokuOption::DisableHTTPMask, R"(inbound:"disable-http-mask,omitempty")")
        .Field("HTTPMaskMode", &SudokuOption::HTTPMaskMode, R"(inbound:"http-mask-mode,omitempty")")
        .Field("PathRoot", &SudokuOption::PathRoot, R"(inbound:"path-root,omitempty")")
        .Field("Fallback", &SudokuOption::Fallback, R"(inbound:"fallback,omitempty")")
        .Field("HTTPMaskOptions", &SudokuOption::HTTPMaskOptions, R"(inbound:"httpmask,omitempty")")
        .Field("MuxOption", &SudokuOption::MuxOption, R"(inbound:"mux-option,omitempty")");
  }
};

// Derives its server settings once, at construction. The options object is not read again by
// Listen, so changing it afterwards has no effect on the servers started.
class Sudoku final : public Base {
 public:
  Sudoku(Base base, std::shared_ptr<SudokuOption> option);
  ~Sudoku() override;
  // Either every address is served or none: if one fails, the others are given up and the
  // collected errors are returned. The tunnel must outlive the task, which holds it by reference.
  common::net::Task<common::Result<void>> Listen(constant::Tunnel& tunnel) override;
  std::string Address() const override;
  common::Result<void> Close() override;

  const config::SudokuServer& ServerConf() const { return server_conf_; }

 private:
  std::shared_ptr<SudokuOption> option_;
  // The shared template for the servers. Its Listen holds the whole raw address text, which the
  // Listen method splits, giving each server a copy with a single address.
  config::SudokuServer server_conf_;
  std::vector<std::unique_ptr<sudoku::Listener>> listeners_;
};

// Fails on an empty key before building anything, so a bad entry is reported at creation rather
// than at Listen.
common::Result<std::shared_ptr<Sudoku>> NewSudoku(SudokuOption option);

}  // namespace listener::inbound
