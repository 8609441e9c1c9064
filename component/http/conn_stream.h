// An engine stream seen as an Asio AsyncReadStream and AsyncWriteStream, so that Beast's parsers and
// serializers run over it. Private to component/http: include it from .cpp files only.
//
// Operations complete on the stream's executor. The engine error that failed the last operation is
// kept (LastError) since an error_code cannot carry it; end of stream maps to asio::error::eof.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <optional>
#include <vector>

#include "common/net/conn.h"

namespace component::http {

class ConnStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  ConnStream(common::net::ConnPtr conn, executor_type ex) : conn_(std::move(conn)), ex_(std::move(ex)) {}

  executor_type get_executor() const { return ex_; }
  const common::net::ConnPtr& Conn() const { return conn_; }
  const std::optional<common::Error>& LastError() const { return last_error_; }
  size_t BytesRead() const { return bytes_read_; }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, const MutableBuffers& bufs) {
          boost::asio::mutable_buffer b;
          for (auto it = boost::asio::buffer_sequence_begin(bufs);
               it != boost::asio::buffer_sequence_end(bufs); ++it) {
            if (boost::asio::mutable_buffer(*it).size() > 0) {
              b = *it;
              break;
            }
          }
          if (b.size() == 0) {
            boost::asio::post(ex_, [h = std::move(handler)]() mutable {
              std::move(h)(boost::system::error_code{}, size_t{0});
            });
            return;
          }
          std::span<uint8_t> span(static_cast<uint8_t*>(b.data()), b.size());
          boost::asio::co_spawn(
              ex_, ReadOn(conn_, span),
              [this, h = std::move(handler)](std::exception_ptr, common::Result<size_t> r) mutable {
                auto [ec, n] = Complete(r);
                bytes_read_ += n;
                std::move(h)(ec, n);
              });
        },
        token, buffers);
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, const ConstBuffers& bufs) {
          // Small pieces (a header and a body chunk) go out as one write.
          std::vector<uint8_t> data;
          for (auto it = boost::asio::buffer_sequence_begin(bufs);
               it != boost::asio::buffer_sequence_end(bufs); ++it) {
            boost::asio::const_buffer b = *it;
            size_t take = std::min(b.size(), kMaxGather - data.size());
            auto* p = static_cast<const uint8_t*>(b.data());
            data.insert(data.end(), p, p + take);
            if (data.size() >= kMaxGather) break;
          }
          if (data.empty()) {
            boost::asio::post(ex_, [h = std::move(handler)]() mutable {
              std::move(h)(boost::system::error_code{}, size_t{0});
            });
            return;
          }
          boost::asio::co_spawn(
              ex_, WriteOn(conn_, std::move(data)),
              [this, h = std::move(handler)](std::exception_ptr, common::Result<size_t> r) mutable {
                auto [ec, n] = Complete(r);
                std::move(h)(ec, n);
              });
        },
        token, buffers);
  }

 private:
  static constexpr size_t kMaxGather = 64 * 1024;

  static common::net::Task<common::Result<size_t>> ReadOn(common::net::ConnPtr c, std::span<uint8_t> b) {
    co_return co_await c->Read(b);
  }
  static common::net::Task<common::Result<size_t>> WriteOn(common::net::ConnPtr c, std::vector<uint8_t> d) {
    co_return co_await c->Write(d);
  }

  std::pair<boost::system::error_code, size_t> Complete(const common::Result<size_t>& r) {
    if (r) return {{}, *r};
    last_error_ = r.error();
    if (r.error().Is(common::errors::ErrEOF)) return {boost::asio::error::eof, 0};
    if (r.error().Timeout()) return {boost::asio::error::timed_out, 0};
    if (r.error().Is(common::errors::ErrClosed)) return {boost::asio::error::operation_aborted, 0};
    return {boost::asio::error::connection_reset, 0};
  }

  common::net::ConnPtr conn_;
  executor_type ex_;
  std::optional<common::Error> last_error_;
  size_t bytes_read_ = 0;
};

}  // namespace component::http
