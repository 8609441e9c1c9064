/*
 * Builds the HTTP/1.1 response text and reads message bodies from a connection without losing
 * bytes that arrived early. What was read past a head has to be handed to BodyReader or
 * ReplayConn, or the start of the body disappears. BodyReader pulls raw bytes through Fill into
 * one buffer, and the framing kind decides how much of that buffer belongs to the body. ReplayConn
 * serves its saved bytes first and then reads from the wrapped connection.
 */
#include "transport/sudoku/tunnel_http.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "common/convert/base64.h"

namespace transport::sudoku::tunnel {

using common::net::Task;

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

}  // namespace

// A new status passed to the server's Answer or Reject needs a case here, or its status line reads
// "Unknown".
std::string ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 410:
      return "Gone";
    case 413:
      return "Request Entity Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

// Empty text falls back to the reason phrase, so status 200 with no text sends the body "OK".
// Content-Length is taken after trailing line ends are removed.
std::string SimpleResponse(int status, std::string_view text) {
  std::string body(text.empty() ? ReasonPhrase(status) : std::string(text));
  while (!body.empty() && (body.back() == '\r' || body.back() == '\n')) body.pop_back();
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, ReasonPhrase(status), body.size(), body);
}

// The body is a "token=" line, followed by an "ed=" line only when early is not empty.
std::string TokenResponse(std::string_view token, std::span<const uint8_t> early) {
  std::string body = "token=" + std::string(token);
  while (!body.empty() && (body.back() == '\r' || body.back() == '\n')) body.pop_back();
  if (!early.empty()) {
    body += "\ned=" + common::convert::EncodeBase64(
                          std::string_view(reinterpret_cast<const char*>(early.data()), early.size()),
                          common::convert::Base64Alphabet::RawURL);
  }
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: no-store\r\nPragma: "
      "no-cache\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      body.size(), body);
}

// Whatever follows this head must be framed with Chunk and finished with a zero-size chunk. The
// last header asks an nginx front to pass the data on without buffering.
const std::string_view kStreamingHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: "
    "chunked\r\nCache-Control: "
    "no-store\r\nPragma: no-cache\r\nConnection: keep-alive\r\nX-Accel-Buffering: no\r\n\r\n";

// The size is in hexadecimal, so 26 bytes start with "1a". Empty data produces the zero-size chunk
// that ends the body, so callers must not pass it as ordinary output.
std::string Chunk(std::span<const uint8_t> data) {
  std::string out = fmt::format("{:x}\r\n", data.size());
  out.append(reinterpret_cast<const char*>(data.data()), data.size());
  out += "\r\n";
  return out;
}

// Chunked coding takes precedence when both framing headers are present, and with neither the body
// runs to the end of the stream.
common::Result<std::shared_ptr<BodyReader>> BodyReader::For(common::net::ConnPtr conn, std::string buffered,
                                                            const Head& head) {
  if (Lower(head.Get("transfer-encoding")).find("chunked") != std::string::npos) {
    return std::make_shared<BodyReader>(std::move(conn), std::move(buffered), Kind::kChunked);
  }
  const std::string cl(Trim(head.Get("content-length")));
  if (cl.empty()) return std::make_shared<BodyReader>(std::move(conn), std::move(buffered), Kind::kUntilEnd);
  int64_t n = -1;
  auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
  // The entire value must be one number: "12abc" leaves p short of the end, an overflow sets ec,
  // and "-1" parses but is negative.
  if (ec != std::errc() || p != cl.data() + cl.size() || n < 0) {
    return std::unexpected(common::Error("invalid content-length"));
  }
  return std::make_shared<BodyReader>(std::move(conn), std::move(buffered), Kind::kLength,
                                      static_cast<uint64_t>(n));
}

// Returns true if in_ has unread bytes, reading from the connection only when it has none, and
// false once the stream has ended.
Task<common::Result<bool>> BodyReader::Fill() {
  if (in_off_ < in_.size()) co_return true;
  if (eof_) co_return false;
  in_.resize(32768);
  in_off_ = 0;
  auto n = co_await conn_->Read(std::span(reinterpret_cast<uint8_t*>(in_.data()), in_.size()));
  if (!n) {
    // The buffer was enlarged for the read, so without this its 32768 filler bytes would pass for
    // unread body.
    in_.clear();
    if (n.error().Is(common::errors::ErrEOF)) {
      eof_ = true;
      co_return false;
    }
    co_return std::unexpected(n.error());
  }
  in_.resize(*n);
  co_return true;
}

Task<common::Result<size_t>> BodyReader::Read(std::span<uint8_t> buf) {
  if (buf.empty()) co_return size_t{0};
  switch (kind_) {
    case Kind::kLength: {
      // Returns without touching the connection, since a peer that keeps it open would leave a
      // further read waiting.
      if (remain_ == 0) co_return size_t{0};
      auto more = co_await Fill();
      if (!more) co_return std::unexpected(more.error());
      if (!*more) co_return std::unexpected(common::errors::ErrUnexpectedEOF);
      // With 100 bytes buffered, 40 remaining and room for 64, n is 40; the other 60 stay in in_
      // and make Complete return false.
      const size_t n = std::min<uint64_t>({buf.size(), remain_, in_.size() - in_off_});
      std::copy_n(in_.data() + in_off_, n, buf.begin());
      in_off_ += n;
      remain_ -= n;
      co_return n;
    }
    case Kind::kUntilEnd: {
      auto more = co_await Fill();
      if (!more) co_return std::unexpected(more.error());
      if (!*more) co_return size_t{0};
      const size_t n = std::min(buf.size(), in_.size() - in_off_);
      std::copy_n(in_.data() + in_off_, n, buf.begin());
      in_off_ += n;
      co_return n;
    }
    case Kind::kChunked:
      break;
  }
  // One fill may bring only framing, such as a size line, so this repeats until there is decoded
  // data. Done is tested before Fill so that a finished body does not wait for more input.
  while (decoded_off_ == decoded_.size()) {
    decoded_.clear();
    decoded_off_ = 0;
    if (chunked_.Done()) co_return size_t{0};
    auto more = co_await Fill();
    if (!more) co_return std::unexpected(more.error());
    if (!*more) co_return std::unexpected(common::errors::ErrUnexpectedEOF);
    auto used = chunked_.Feed(std::string_view(in_).substr(in_off_), decoded_);
    if (!used) co_return std::unexpected(used.error());
    in_off_ += *used;
  }
  const size_t n = std::min(buf.size(), decoded_.size() - decoded_off_);
  std::copy_n(decoded_.data() + decoded_off_, n, buf.begin());
  decoded_off_ += n;
  co_return n;
}

// Bytes left in in_ lie beyond the body, so they rule out reuse. A body that runs to the end of
// the stream is not reusable either, as its end is the end of the connection.
bool BodyReader::Complete() const {
  if (in_off_ != in_.size()) return false;
  switch (kind_) {
    case Kind::kLength:
      return remain_ == 0;
    case Kind::kChunked:
      return chunked_.Done() && decoded_off_ == decoded_.size();
    case Kind::kUntilEnd:
      break;
  }
  return false;
}

Task<common::Result<std::string>> BodyReader::ReadAll(size_t limit) {
  std::string out;
  std::vector<uint8_t> buf(32768);
  for (;;) {
    auto n = co_await Read(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
    // Exactly limit bytes pass. Push compares this message text to choose status 413, so the two
    // must change together.
    if (out.size() > limit) co_return std::unexpected(common::Error("body too large"));
  }
}

// On entry rest holds bytes already read, and on success the bytes after the head. On failure it
// is left empty.
Task<common::Result<Head>> ReadHead(common::net::Conn& conn, std::string& rest, size_t max_bytes,
                                    bool response) {
  std::string in = std::move(rest);
  rest.clear();
  std::vector<uint8_t> chunk(4096);
  for (;;) {
    auto scan =
        ScanHead(std::span(reinterpret_cast<const uint8_t*>(in.data()), in.size()), max_bytes, response);
    if (scan.error) co_return std::unexpected(*scan.error);
    if (scan.length > 0) {
      rest = in.substr(scan.length);
      co_return std::move(scan.head);
    }
    auto n = co_await conn.Read(chunk);
    if (!n) co_return std::unexpected(n.error());
    in.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
}

// Replayed and fresh bytes are not mixed in one read: a short replay returns at once instead of
// waiting for the stream.
Task<common::Result<size_t>> ReplayConn::Read(std::span<uint8_t> buf) {
  if (off_ < buf_.size()) {
    const size_t n = std::min(buf.size(), buf_.size() - off_);
    std::copy_n(buf_.data() + off_, n, buf.begin());
    off_ += n;
    if (off_ == buf_.size()) {
      // Swapping releases the memory, which clear() need not do; recorded_ is a separate copy and
      // stays intact.
      std::string().swap(buf_);
      off_ = 0;
    }
    co_return n;
  }
  // The local pointer keeps the wrapped connection alive while suspended, even if this object is
  // destroyed meanwhile.
  auto c = conn_;
  auto n = co_await c->Read(buf);
  co_return n;
}

Task<common::Result<size_t>> ReplayConn::Write(std::span<const uint8_t> buf) {
  auto c = conn_;
  auto n = co_await c->Write(buf);
  co_return n;
}

// A failed half-close is reported as success, so a caller cannot learn from the result whether the
// peer will see an end.
Task<common::Result<void>> ReplayConn::CloseWrite() {
  auto c = conn_;
  auto r = co_await c->CloseWrite();
  if (!r) co_return common::Result<void>{};
  co_return r;
}

// Relies on Write either sending the whole span or failing, as the count is not compared.
Task<common::Result<void>> WriteAll(common::net::Conn& conn, std::string_view data) {
  auto n = co_await conn.Write(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  if (!n) co_return std::unexpected(n.error());
  co_return common::Result<void>{};
}

}  // namespace transport::sudoku::tunnel
