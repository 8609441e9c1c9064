#include "src/service/start_params.h"

#include <fmt/format.h>

#include <iterator>
#include <nlohmann/json.hpp>
#include <set>

namespace service {
namespace {

// A char iterator that records how far the parser has read, so that decoding errors found in SAX
// callbacks can name a position.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* p, const char* begin, std::size_t* furthest)
      : p_(p), begin_(begin), furthest_(furthest) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    if (furthest_ && static_cast<std::size_t>(p_ - begin_) > *furthest_) *furthest_ = p_ - begin_;
    return *this;
  }
  CountingIterator operator++(int) {
    auto copy = *this;
    ++*this;
    return copy;
  }
  bool operator==(const CountingIterator& other) const { return p_ == other.p_; }

 private:
  const char* p_ = nullptr;
  const char* begin_ = nullptr;
  std::size_t* furthest_ = nullptr;
};

using json = nlohmann::json;

class Decoder : public nlohmann::json_sax<json> {
 public:
  Decoder(std::string_view text, const std::size_t& offset) : text_(text), offset_(offset) {}

  std::expected<StartParams, std::string> Result() {
    if (!error_.empty()) return std::unexpected(error_);
    return std::move(params_);
  }
  void SetError(std::string message) { error_ = std::move(message); }

  bool null() override { return Scalar(std::nullopt, "null"); }
  bool boolean(bool) override { return Scalar(std::nullopt, "boolean"); }
  bool number_integer(number_integer_t) override { return Scalar(std::nullopt, "integer"); }
  bool number_unsigned(number_unsigned_t) override { return Scalar(std::nullopt, "integer"); }
  bool number_float(number_float_t, const string_t&) override {
    return Scalar(std::nullopt, "floating point");
  }
  bool string(string_t& value) override { return Scalar(std::move(value), "string"); }
  bool binary(binary_t&) override { return Scalar(std::nullopt, "binary"); }

  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      top_ = Top::kObject;
    } else if (depth_ == 1 && !Ignored()) {
      return Fail(fmt::format("invalid type: map, expected {}", Expected()));
    }
    ++depth_;
    return true;
  }
  bool key(string_t& name) override {
    if (depth_ != 1) return true;
    if (!keys_.insert(name).second) return Fail(fmt::format("duplicate field `{}`", name));
    if (name == "path") {
      field_ = Field::kPath;
    } else if (name == "arg") {
      field_ = Field::kArg;
    } else if (name == "home_dir") {
      field_ = Field::kHomeDir;
    } else {
      field_ = Field::kOther;
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    return depth_ == 0 ? Finish() : true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) {
      top_ = Top::kArray;
    } else if (depth_ == 1 && !Ignored()) {
      return Fail(fmt::format("invalid type: sequence, expected {}", Expected()));
    }
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    if (depth_ == 0) {
      if (elements_ < 3)
        return Fail(fmt::format("invalid length {}, expected an array of 3 elements", elements_));
      return Finish();
    }
    if (depth_ == 1) Next();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // The library's texts start with an identifier in brackets that says nothing to a client.
    std::string_view what = e.what();
    if (auto close = what.find("] "); what.starts_with('[') && close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
    if (error_.empty()) error_ = what;
    return false;
  }

 private:
  enum class Top { kNone, kObject, kArray };
  enum class Field { kPath, kArg, kHomeDir, kOther };

  bool Ignored() const { return top_ == Top::kObject && field_ == Field::kOther; }

  const char* Expected() const { return field_ == Field::kHomeDir ? "a string or null" : "a string"; }

  void Next() {
    if (top_ != Top::kArray) return;
    ++elements_;
    field_ = elements_ == 1 ? Field::kArg : Field::kHomeDir;
  }

  bool Scalar(std::optional<std::string> value, const char* kind) {
    if (depth_ == 0) return Fail(fmt::format("invalid type: {}, expected struct StartParams", kind));
    if (depth_ > 1) return true;
    if (top_ == Top::kArray && elements_ >= 3) {
      return Fail(fmt::format("invalid length {}, expected an array of 3 elements", elements_ + 1));
    }
    bool is_null = std::string_view(kind) == "null";
    switch (field_) {
      case Field::kOther:
        break;
      case Field::kPath:
      case Field::kArg:
        if (!value) return Fail(fmt::format("invalid type: {}, expected a string", kind));
        (field_ == Field::kPath ? params_.path : params_.arg) = std::move(*value);
        (field_ == Field::kPath ? has_path_ : has_arg_) = true;
        break;
      case Field::kHomeDir:
        if (!value && !is_null) return Fail(fmt::format("invalid type: {}, expected a string or null", kind));
        params_.home_dir = std::move(value);
        break;
    }
    Next();
    return true;
  }

  bool Finish() {
    if (top_ == Top::kObject) {
      if (!has_path_) return Fail("missing field `path`");
      if (!has_arg_) return Fail("missing field `arg`");
    }
    return true;
  }

  bool Fail(const std::string& problem) {
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < offset_ && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    error_ = fmt::format("{} at line {} column {}", problem, line, column);
    return false;
  }

  std::string_view text_;
  const std::size_t& offset_;
  std::string error_;
  StartParams params_;
  Top top_ = Top::kNone;
  Field field_ = Field::kPath;  // in an array the first element is the path
  std::size_t depth_ = 0;
  std::size_t elements_ = 0;
  bool has_path_ = false;
  bool has_arg_ = false;
  std::set<std::string> keys_;
};

}  // namespace

std::expected<StartParams, std::string> DecodeStartParams(std::string_view body) {
  std::size_t offset = 0;
  Decoder decoder(body, offset);
  CountingIterator first(body.data(), body.data(), &offset);
  CountingIterator last(body.data() + body.size(), body.data(), nullptr);
  json::sax_parse(first, last, &decoder, nlohmann::detail::input_format_t::json, true, false);
  return decoder.Result();
}

}  // namespace service
