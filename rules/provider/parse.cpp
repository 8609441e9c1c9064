#include "rules/provider/parse.h"

#include <yaml-cpp/yaml.h>

#include <optional>

namespace rules::provider {

namespace {

using common::Fail;
using common::Result;

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// The two lists of a YAML rule-set document.
struct RulePayload {
  std::vector<std::string> Payload;
  std::vector<std::string> Rules;
};

// A list of text items under `key`; false when the key holds anything else.
bool DecodeList(const YAML::Node& doc, const char* key, std::vector<std::string>& out) {
  const YAML::Node list = doc[key];
  if (!list.IsDefined() || list.IsNull()) return true;
  if (!list.IsSequence()) return false;
  for (const YAML::Node& item : list) {
    if (item.IsNull()) {
      out.emplace_back();
    } else if (item.IsScalar()) {
      out.push_back(item.Scalar());
    } else {
      return false;
    }
  }
  return true;
}

std::optional<RulePayload> DecodePayload(const std::string& text) {
  try {
    const YAML::Node doc = YAML::Load(text);
    RulePayload p;
    if (doc.IsNull()) return p;
    if (!doc.IsMap()) return std::nullopt;
    if (!DecodeList(doc, "payload", p.Payload) || !DecodeList(doc, "rules", p.Rules)) return std::nullopt;
    return p;
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
}

// Reads the YAML form one line at a time: the header line that opens the list is found once and
// decoded again with each item line, so memory follows the longest line, not the file.
class YamlLines {
 public:
  explicit YamlLines(RuleStrategy& strategy) : strategy_(strategy) {}

  void Line(std::string_view line) {
    std::string_view trimmed = TrimSpace(line);
    if (trimmed.empty() || trimmed[0] == '#') return;
    buffer_.append(line);
    if (header_ == 0) {
      // Every item line is decoded together with the header, so a header line must stay short; one
      // that opens a block list always is.
      if (line.size() > kMaxYamlHeaderLine) {
        buffer_.clear();
        return;
      }
      size_t end = buffer_.size();
      buffer_.append("  - ''");
      auto p = DecodePayload(buffer_);
      buffer_.resize(end);
      if (p && (!p->Payload.empty() || !p->Rules.empty())) {
        header_ = end;
      } else {
        buffer_.clear();
      }
      return;
    }
    auto p = DecodePayload(buffer_);
    buffer_.resize(header_);
    if (!p) return;
    const std::string* entry = nullptr;
    if (!p->Payload.empty()) {
      entry = &p->Payload.front();
    } else if (!p->Rules.empty()) {
      entry = &p->Rules.front();
    }
    if (entry != nullptr && !entry->empty()) strategy_.Insert(*entry);
  }

  bool HeaderFound() const { return header_ != 0; }

 private:
  RuleStrategy& strategy_;
  std::string buffer_;
  size_t header_ = 0;
};

}  // namespace

Result<StrategyPtr> RulesParse(std::span<const uint8_t> content, StrategyPtr strategy,
                               constant::RuleFormat format) {
  strategy->Reset();
  if (format == constant::RuleFormat::MrsRule) return RulesMrsParse(content, std::move(strategy));

  std::string_view rest(reinterpret_cast<const char*>(content.data()), content.size());
  YamlLines yaml(*strategy);
  bool last_has_lf = true;
  while (!rest.empty()) {
    size_t lf = rest.find('\n');
    std::string_view line = lf == std::string_view::npos ? rest : rest.substr(0, lf + 1);
    rest.remove_prefix(line.size());
    last_has_lf = lf != std::string_view::npos;
    switch (format) {
      case constant::RuleFormat::TextRule: {
        std::string_view entry = TrimSpace(line);
        if (entry.empty() || entry.starts_with("#") || entry.starts_with("//")) continue;
        strategy->Insert(entry);
        break;
      }
      case constant::RuleFormat::YamlRule:
        yaml.Line(line);
        break;
      default:
        return Fail(std::string(ErrInvalidFormat));
    }
  }
  if (format == constant::RuleFormat::YamlRule && !last_has_lf && !yaml.HeaderFound()) {
    return Fail(std::string(ErrNoPayloadField));
  }
  strategy->FinishInsert();
  return strategy;
}

void RulesParseInline(const std::vector<std::string>& payload, RuleStrategy& strategy) {
  strategy.Reset();
  for (const std::string& entry : payload) {
    if (!entry.empty()) strategy.Insert(entry);
  }
  strategy.FinishInsert();
}

}  // namespace rules::provider
