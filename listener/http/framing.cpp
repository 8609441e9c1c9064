/*
 * Makes a forwarded head frame its body just as the proxy reads it, and checks chunked bodies as
 * they pass. PrepareForward drops hop-by-hop fields, then writes a length or chunked framing back.
 * ChunkedScanner is a state machine: Feed moves through size line, data and line end until a zero
 * size leads to the trailers, and EndLine judges each finished line. Its state carries over
 * between calls, so a body may be cut anywhere.
 */
#include "listener/http/framing.h"

#include <algorithm>
#include <vector>

namespace listener::http {

using common::Result;
using transport::http::ErrMalformed;
using transport::http::Framing;
using transport::http::kMaxHeaderFields;
using transport::http::kMaxLineBytes;
using transport::http::ParseChunkSize;

namespace {

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<std::string> SplitComma(std::string_view v) {
  std::vector<std::string> out;
  while (true) {
    size_t c = v.find(',');
    auto part = TrimOWS(v.substr(0, c));
    if (!part.empty()) out.emplace_back(part);
    if (c == std::string_view::npos) return out;
    v.remove_prefix(c + 1);
  }
}

bool IsToken(char c) {
  static constexpr std::string_view kSpecial = "!#$%&'*+-.^_`|~";
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         kSpecial.find(c) != std::string_view::npos;
}

bool IsControl(char c) {
  auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t') || u == 0x7f;
}

}  // namespace

void PrepareForward(component::http::Header& h, const Framing& f) {
  for (const char* n : {"Proxy-Connection", "Proxy-Authenticate", "Proxy-Authorization"}) h.Del(n);
  // Gathered before the fields are deleted below. Values spread over several fields are joined in
  // order: "gzip" and "chunked" become "gzip, chunked".
  std::string codings;
  for (auto v : h.Values("Transfer-Encoding")) {
    for (auto& c : SplitComma(v)) codings += (codings.empty() ? "" : ", ") + c;
  }
  std::vector<std::string> named;
  for (auto v : h.Values("Connection")) {
    for (auto& n : SplitComma(v)) named.push_back(std::move(n));
  }
  for (const char* n : {"TE", "Trailers", "Transfer-Encoding", "Upgrade", "Connection"}) h.Del(n);
  for (const auto& n : named) {
    // The exception for Content-Length matters with kNone and kUntilClose, where the switch below
    // does not write it back and it stays as sent.
    if (!component::http::EqualFold(n, "Host") && !component::http::EqualFold(n, "Content-Length")) h.Del(n);
  }
  switch (f.kind) {
    case Framing::kChunked:
      // The codings stay as sent (chunked is the last of them); a length beside them is void.
      h.Del("Content-Length");
      h.Set("Transfer-Encoding", codings.empty() ? "chunked" : codings);
      break;
    case Framing::kLength:
      h.Set("Content-Length", std::to_string(f.length));
      break;
    case Framing::kNone:
    case Framing::kUntilClose:
      break;
  }
}

Result<size_t> ChunkedScanner::Feed(std::string_view data) {
  size_t i = 0;
  while (i < data.size() && state_ != kDone) {
    switch (state_) {
      case kData: {
        // Takes what the chunk still needs or what is at hand, whichever is less: with left_ at 10
        // and 4 bytes here, n is 4 and 6 remain for the next call. left_ is above zero on entry,
        // since EndLine sends size 0 to the trailers.
        size_t n = static_cast<size_t>(std::min<uint64_t>(left_, data.size() - i));
        i += n;
        left_ -= n;
        if (left_ == 0) state_ = kDataCR;
        break;
      }
      case kDataCR: {
        char c = data[i++];
        if (c == '\r') {
          state_ = kDataLF;
        } else if (c == '\n' && !strict_) {
          state_ = kSizeLine;
        } else {
          return common::Fail(ErrMalformed);
        }
        break;
      }
      case kDataLF:
        if (data[i++] != '\n') return common::Fail(ErrMalformed);
        state_ = kSizeLine;
        break;
      case kSizeLine:
      case kTrailerLine: {
        size_t nl = data.find('\n', i);
        size_t end = nl == std::string_view::npos ? data.size() : nl;
        line_.append(data.substr(i, end - i));
        // Tested whether or not the line end has arrived, so a line without end fails here instead
        // of growing line_ across calls.
        if (line_.size() > kMaxLineBytes) return common::Fail(ErrMalformed);
        if (nl == std::string_view::npos) {
          i = data.size();
          break;
        }
        i = nl + 1;
        if (auto r = EndLine(); !r) return common::Fail(r.error());
        break;
      }
      case kDone:
        break;
    }
  }
  // Less than data.size() only if the body ended inside data: "0\r\n\r\nGET" gives 5 and leaves
  // "GET" to the caller.
  return i;
}

Result<void> ChunkedScanner::EndLine() {
  if (!line_.empty() && line_.back() == '\r') {
    line_.pop_back();
  } else if (strict_) {
    return common::Fail(ErrMalformed);
  }
  // Runs after the one CR of the line end is removed, so a CR left anywhere in the line is
  // refused.
  if (std::any_of(line_.begin(), line_.end(), IsControl)) return common::Fail(ErrMalformed);
  if (state_ == kSizeLine) {
    auto size = ParseChunkSize(line_);
    if (!size) return common::Fail(ErrMalformed);
    left_ = *size;
    // "1a" sets left_ to 26 and goes on to data; "0" goes to the trailers, where an empty line
    // ends the body.
    state_ = *size == 0 ? kTrailerLine : kData;
  } else if (line_.empty()) {
    state_ = kDone;
  } else {
    size_t colon = line_.find(':');
    // A trailer needs a non-empty name made of token characters, so "a : b" fails on the space
    // before the colon.
    if (++trailers_ > kMaxHeaderFields || colon == 0 || colon == std::string::npos ||
        !std::all_of(line_.begin(), line_.begin() + static_cast<std::ptrdiff_t>(colon), IsToken))
      return common::Fail(ErrMalformed);
  }
  line_.clear();
  return {};
}

}  // namespace listener::http
