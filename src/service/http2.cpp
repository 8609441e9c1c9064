#include "src/service/http2.h"

#include <nghttp2/nghttp2.h>

#include <boost/asio.hpp>
#include <cstring>
#include <map>
#include <memory>

#include "src/service/access.h"
#include "src/service/routes.h"

namespace service {
namespace {

namespace asio = boost::asio;

struct Stream {
  std::string method;
  std::string path;
  std::optional<std::string> content_type;
  std::string body;
  // The reply being sent.
  std::string status;
  std::string length;
  Reply reply;
  std::size_t sent = 0;
};

struct Connection {
  Hub& hub;
  bool allowed;
  std::map<std::int32_t, Stream> streams;
};

std::string_view View(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

nghttp2_nv Header(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

ssize_t ReadReply(nghttp2_session*, std::int32_t, std::uint8_t* out, std::size_t length, std::uint32_t* flags,
                  nghttp2_data_source* source, void*) {
  auto* stream = static_cast<Stream*>(source->ptr);
  std::size_t n = std::min(length, stream->reply.body.size() - stream->sent);
  std::memcpy(out, stream->reply.body.data() + stream->sent, n);
  stream->sent += n;
  if (stream->sent == stream->reply.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

Reply Answer(Connection& connection, const Stream& stream) {
  if (!connection.allowed) return Reply{403, std::string(kForbiddenText)};
  std::optional<std::string_view> content_type;
  if (stream.content_type) content_type = *stream.content_type;
  auto choice = Choose(stream.method, stream.path, content_type);
  if (auto* refusal = std::get_if<Reply>(&choice)) return std::move(*refusal);
  return Serve(connection.hub, std::get<Route>(choice), stream.body);
}

int Respond(nghttp2_session* session, Connection& connection, std::int32_t id) {
  auto it = connection.streams.find(id);
  if (it == connection.streams.end()) return 0;
  Stream& stream = it->second;
  stream.reply = Answer(connection, stream);
  stream.status = std::to_string(stream.reply.status);
  stream.length = std::to_string(stream.reply.body.size());
  std::vector<nghttp2_nv> headers{Header(":status", stream.status), Header("content-length", stream.length)};
  if (!stream.reply.content_type.empty())
    headers.push_back(Header("content-type", stream.reply.content_type));
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = ReadReply;
  return nghttp2_submit_response(session, id, headers.data(), headers.size(), &provider);
}

int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    static_cast<Connection*>(user)->streams[frame->hd.stream_id];
  }
  return 0;
}

int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
             const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user) {
  auto& streams = static_cast<Connection*>(user)->streams;
  auto it = streams.find(frame->hd.stream_id);
  if (it == streams.end()) return 0;
  std::string_view key = View(name, name_length);
  std::string text(View(value, value_length));
  if (key == ":method") {
    it->second.method = std::move(text);
  } else if (key == ":path") {
    it->second.path = std::move(text);
  } else if (key == "content-type") {
    it->second.content_type = std::move(text);
  }
  return 0;
}

int OnData(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t length,
           void* user) {
  auto& streams = static_cast<Connection*>(user)->streams;
  if (auto it = streams.find(id); it != streams.end()) it->second.body.append(View(data, length));
  return 0;
}

int OnFrame(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  bool request_end = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                     (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
  if (!request_end) return 0;
  return Respond(session, *static_cast<Connection*>(user), frame->hd.stream_id) == 0
             ? 0
             : NGHTTP2_ERR_CALLBACK_FAILURE;
}

int OnStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
  static_cast<Connection*>(user)->streams.erase(id);
  return 0;
}

using SessionPtr = std::unique_ptr<nghttp2_session, decltype(&nghttp2_session_del)>;

SessionPtr NewSession(Connection& connection) {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return {nullptr, nghttp2_session_del};
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, OnData);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, OnFrame);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, OnStreamClose);
  nghttp2_session* session = nullptr;
  int rv = nghttp2_session_server_new(&session, callbacks, &connection);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) return {nullptr, nghttp2_session_del};
  return {session, nghttp2_session_del};
}

}  // namespace

asio::awaitable<void> ServeHttp2(asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer, Hub& hub,
                                 bool allowed) {
  using asio::as_tuple, asio::use_awaitable;
  Connection connection{hub, allowed, {}};
  SessionPtr session = NewSession(connection);
  if (!session) co_return;
  nghttp2_settings_entry settings{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100};
  if (nghttp2_submit_settings(session.get(), NGHTTP2_FLAG_NONE, &settings, 1) != 0) co_return;

  std::array<std::uint8_t, 16384> input;
  for (;;) {
    if (buffer.size() > 0) {
      auto data = buffer.cdata();
      if (nghttp2_session_mem_recv(session.get(), static_cast<const std::uint8_t*>(data.data()),
                                   data.size()) < 0) {
        co_return;
      }
      buffer.consume(buffer.size());
    }
    for (;;) {
      const std::uint8_t* out = nullptr;
      ssize_t n = nghttp2_session_mem_send(session.get(), &out);
      if (n < 0) co_return;
      if (n == 0) break;
      auto [ec, _] = co_await asio::async_write(socket, asio::buffer(out, static_cast<std::size_t>(n)),
                                                as_tuple(use_awaitable));
      if (ec) co_return;
    }
    if (!nghttp2_session_want_read(session.get()) && !nghttp2_session_want_write(session.get())) co_return;
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(input), as_tuple(use_awaitable));
    if (ec) co_return;
    if (nghttp2_session_mem_recv(session.get(), input.data(), n) < 0) co_return;
  }
}

}  // namespace service
