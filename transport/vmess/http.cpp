#include "transport/vmess/http.h"

#include <algorithm>
#include <random>
#include <vector>

#include "common/net/conn_wrappers.h"
#include "component/http/header.h"
#include "transport/http/codec.h"

namespace transport::vmess {

using common::Result;
using common::net::ConnPtr;
using common::net::Task;

namespace {

template <typename T>
const T& Pick(const std::vector<T>& v) {
  thread_local std::mt19937 rng{std::random_device{}()};
  return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)];
}

// Title case per dash-separated word, as header names are written.
std::string Canonical(std::string_view name) {
  std::string out(name);
  bool up = true;
  for (char& c : out) {
    if (up && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!up && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    up = c == '-';
  }
  return out;
}

class HTTPConn final : public common::net::ForwardingConn {
 public:
  HTTPConn(ConnPtr conn, HTTPConfig cfg)
      : common::net::ForwardingConn(std::move(conn)), cfg_(std::move(cfg)) {}

  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    if (sent_) co_return co_await conn_->Write(buf);
    auto head = BuildHTTPRequest(cfg_, buf.size());
    if (!head) co_return common::Fail(head.error());
    std::vector<uint8_t> out(head->begin(), head->end());
    out.insert(out.end(), buf.begin(), buf.end());
    auto w = co_await conn_->Write(out);
    if (!w) co_return common::Fail(w.error());
    sent_ = true;
    co_return buf.size();
  }
  Task<Result<void>> WriteBuffer(common::buf::Buffer& buffer) override {
    return common::net::Conn::WriteBuffer(buffer);
  }
  Task<Result<void>> ReadBuffer(common::buf::Buffer& buffer) override {
    return common::net::Conn::ReadBuffer(buffer);
  }

  Task<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) co_return size_t{0};
    if (!received_) {
      // Read until the head is complete; what follows it is the stream's first bytes.
      std::vector<uint8_t> chunk(4096);
      for (;;) {
        auto end = ParseHTTPResponseHead(
            std::string_view(reinterpret_cast<const char*>(pending_.data()), pending_.size()));
        if (!end) co_return common::Fail(end.error());
        if (*end) {
          pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(**end));
          received_ = true;
          break;
        }
        auto r = co_await conn_->Read(chunk);
        if (!r) {
          if (r.error().Is(common::errors::ErrEOF)) co_return common::Fail(common::errors::ErrUnexpectedEOF);
          co_return common::Fail(r.error());
        }
        pending_.insert(pending_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*r));
      }
    }
    if (pos_ < pending_.size()) {
      size_t n = std::min(buf.size(), pending_.size() - pos_);
      std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
      pos_ += n;
      if (pos_ == pending_.size()) {
        pending_.clear();
        pos_ = 0;
      }
      co_return n;
    }
    co_return co_await conn_->Read(buf);
  }

  bool ReaderReplaceable() const override { return received_ && pending_.empty(); }
  bool WriterReplaceable() const override { return sent_; }
  bool NeedHandshake() const override { return !sent_; }

 private:
  HTTPConfig cfg_;
  bool sent_ = false;
  bool received_ = false;
  std::vector<uint8_t> pending_;
  size_t pos_ = 0;
};

}  // namespace

Result<std::string> BuildHTTPRequest(const HTTPConfig& cfg, size_t body_len) {
  std::string path = cfg.Path.empty() ? "/" : Pick(cfg.Path);
  std::string host = cfg.Host;
  if (auto it = cfg.Headers.find("Host"); it != cfg.Headers.end() && !it->second.empty())
    host = Pick(it->second);
  std::string method = cfg.Method.empty() ? "GET" : cfg.Method;
  if (path.empty() || path[0] != '/') path.insert(0, "/");
  std::string host_port = host.find(':') != std::string::npos ? "[" + host + "]:80" : host + ":80";
  component::http::Header header;
  for (const auto& [name, values] : cfg.Headers) {
    if (name == "Host" || values.empty()) continue;
    header.Set(Canonical(name), Pick(values));
  }
  if (!header.Has("User-Agent")) header.Set("User-Agent", "Go-http-client/1.1");
  header.Set("Content-Length", std::to_string(body_len));
  auto bad = [](std::string_view s) { return transport::http::BreaksHeaderLine(s); };
  if (bad(method) || method.find(' ') != std::string::npos || bad(path) ||
      path.find(' ') != std::string::npos || bad(host_port)) {
    return common::Fail("http: invalid method, path or host");
  }
  std::string out = method + " " + path + " HTTP/1.1\r\nHost: " + host_port + "\r\n";
  for (const auto& [name, value] : header.Fields()) {
    if (bad(name) || bad(value)) return common::Fail(common::Errorf("http: invalid header field {}", name));
    out += name + ": " + value + "\r\n";
  }
  out += "\r\n";
  return out;
}

Result<std::optional<size_t>> ParseHTTPResponseHead(std::string_view data) {
  auto end = transport::http::FindHeadEnd(data.substr(0, std::min(data.size(), kMaxHTTPResponseHeader)));
  if (!end) {
    if (data.size() >= kMaxHTTPResponseHeader) return common::Fail("http: response header too large");
    return std::nullopt;
  }
  auto head = transport::http::ParseResponseHead(data.substr(0, *end));
  if (!head) return common::Fail(head.error());
  return std::optional<size_t>(*end);
}

ConnPtr NewHTTPConn(ConnPtr conn, HTTPConfig config) {
  return std::make_shared<HTTPConn>(std::move(conn), std::move(config));
}

}  // namespace transport::vmess
