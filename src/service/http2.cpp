/*
 * Runs one HTTP/2 connection as a single coroutine around an nghttp2 session. Bytes from the
 * socket go into the session, whose callbacks fill one Stream per request, refuse early what they
 * can and queue complete requests. The coroutine then runs the queued routes and writes what the
 * session produces, which pulls reply bodies through ReadReply. The callbacks run inside the
 * session's receive and send calls, so the shared Connection needs no lock. Its two byte counters
 * must follow each body that is stored, sent or dropped, since the limits rest on them.
 */
#include "src/service/http2.h"

#include <nghttp2/nghttp2.h>

#include <boost/asio.hpp>
#include <charconv>
#include <cstring>
#include <deque>
#include <map>
#include <memory>

#include "src/service/access.h"
#include "src/service/idle_timer.h"
#include "src/service/routes.h"
#include "src/service/server.h"

namespace service {
namespace {

namespace asio = boost::asio;

constexpr std::uint32_t kMaxConcurrentStreams = 100;
// Request bodies held at once on one connection, in units of the largest body.
constexpr std::size_t kBufferedBodies = 4;
// Replies are made only while less than this of earlier replies waits for the peer to take it.
constexpr std::size_t kMaxUnsentReplies = 1024 * 1024;

// One request and its reply. The session keeps a pointer to it while the reply is sent, so it must
// not move; the map in Connection leaves its nodes in place when others are added or erased.
struct Stream {
  std::string method;
  std::string path;
  std::optional<std::string> content_type;
  std::size_t header_bytes = 0;
  bool too_large = false;      // the announced body is larger than the limit
  std::optional<Route> route;  // set once the headers are in and a route takes the request
  bool request_done = false;
  std::string body;  // kept only for the start route
  // The reply being sent.
  bool answered = false;
  std::string status;
  std::string length;
  Reply reply;
  std::size_t sent = 0;
};

struct Connection {
  Hub& hub;
  bool allowed;
  const ServerLimits& limits;
  std::map<std::int32_t, Stream> streams;
  std::deque<std::int32_t> ready;  // complete requests waiting for their reply, oldest first
  std::size_t buffered = 0;        // request body bytes held over all streams
  std::size_t unsent = 0;          // reply body bytes not yet taken by the session
  std::size_t answers = 0;         // replies submitted so far
};

std::string_view View(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// nghttp2 takes non-const pointers but does not write through them. Without the no-copy flags it
// copies name and value on submit, so the views need to live only until then.
nghttp2_nv Header(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

// Called by the session when it has room for body data. With a length of 16384 per call, a body of
// 40000 bytes goes out as 16384, 16384 and 7232, and the last call sets the end flag. An empty
// body sets it at once with 0 bytes.
ssize_t ReadReply(nghttp2_session*, std::int32_t, std::uint8_t* out, std::size_t length, std::uint32_t* flags,
                  nghttp2_data_source* source, void* user) {
  auto* stream = static_cast<Stream*>(source->ptr);
  std::size_t n = std::min(length, stream->reply.body.size() - stream->sent);
  std::memcpy(out, stream->reply.body.data() + stream->sent, n);
  stream->sent += n;
  static_cast<Connection*>(user)->unsent -= n;
  if (stream->sent == stream->reply.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

void DropBody(Connection& connection, Stream& stream) {
  connection.buffered -= stream.body.size();
  // Swapping with a temporary frees the memory, which clear() would keep. The body is empty
  // afterwards, so a second call subtracts nothing.
  std::string().swap(stream.body);
}

// Queues the one reply of a stream in the session and returns the nghttp2 error code, 0 on
// success. The send loop in ServeHttp2 does the writing.
int Respond(nghttp2_session* session, Connection& connection, std::int32_t id, Stream& stream, Reply reply) {
  DropBody(connection, stream);
  stream.answered = true;
  stream.reply = std::move(reply);
  stream.status = std::to_string(stream.reply.status);
  stream.length = std::to_string(stream.reply.body.size());
  connection.unsent += stream.reply.body.size();
  ++connection.answers;
  std::vector<nghttp2_nv> headers{Header(":status", stream.status), Header("content-length", stream.length)};
  if (!stream.reply.content_type.empty())
    headers.push_back(Header("content-type", stream.reply.content_type));
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = ReadReply;
  return nghttp2_submit_response(session, id, headers.data(), headers.size(), &provider);
}

// Runs the routes of complete requests while the replies already made have mostly gone out, so
// that a peer that does not read cannot make the connection hold many large replies.
bool AnswerReady(nghttp2_session* session, Connection& connection) {
  while (!connection.ready.empty() && connection.unsent < kMaxUnsentReplies) {
    std::int32_t id = connection.ready.front();
    connection.ready.pop_front();
    // The peer may have reset the stream while it waited; OnStreamClose does not take its id out
    // of the queue.
    auto it = connection.streams.find(id);
    if (it == connection.streams.end() || it->second.answered) continue;
    Stream& stream = it->second;
    // The count is lowered before the move and the moved-from body is cleared, so DropBody in
    // Respond subtracts 0 and not the same bytes again.
    connection.buffered -= stream.body.size();
    std::string body = std::move(stream.body);
    stream.body.clear();
    // The route is set by now: OnFrame queues a stream only if OnRequestHeaders chose a route and
    // did not answer.
    auto reply = Serve(connection.hub, *stream.route, body);
    if (Respond(session, connection, id, stream, std::move(reply)) != 0) return false;
  }
  return true;
}

// The headers are in: everything that can be decided without the body is decided here.
int OnRequestHeaders(nghttp2_session* session, Connection& connection, std::int32_t id, Stream& stream) {
  if (!connection.allowed)
    return Respond(session, connection, id, stream, Reply{403, std::string(kForbiddenText)});
  // A missing content type stays distinct from an empty one: for the start route Choose accepts
  // the first and refuses the second with 415.
  std::optional<std::string_view> content_type;
  if (stream.content_type) content_type = *stream.content_type;
  auto choice = Choose(stream.method, stream.path, content_type);
  if (auto* refusal = std::get_if<Reply>(&choice)) return Respond(session, connection, id, stream, *refusal);
  stream.route = std::get<Route>(choice);
  if (stream.route == Route::kStart && stream.too_large)
    return Respond(session, connection, id, stream, TooLarge());
  return 0;
}

int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    static_cast<Connection*>(user)->streams[frame->hd.stream_id];
  }
  return 0;
}

int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
             const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user) {
  auto& connection = *static_cast<Connection*>(user);
  auto it = connection.streams.find(frame->hd.stream_id);
  if (it == connection.streams.end()) return 0;
  Stream& stream = it->second;
  // Trailers count too, as they are skipped only further down. The field content-type with the
  // value text/plain adds 12 + 10 = 22 bytes.
  stream.header_bytes += name_length + value_length;
  // Resets this stream only.
  if (stream.header_bytes > connection.limits.max_header) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  if (stream.route || stream.answered) return 0;  // trailers
  std::string_view key = View(name, name_length);
  std::string text(View(value, value_length));
  if (key == ":method") {
    stream.method = std::move(text);
  } else if (key == ":path") {
    stream.path = std::move(text);
  } else if (key == "content-type") {
    stream.content_type = std::move(text);
  } else if (key == "content-length") {
    // Checked by the session against the data that follows; here only against the limit.
    std::uint64_t length = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
    // from_chars leaves length at 0 when the number does not fit, so 99999999999999999999 has to
    // be caught by its error code. Text that does not start with a number leaves the flag false.
    stream.too_large = error == std::errc::result_out_of_range ||
                       (error == std::errc{} && length > connection.limits.max_body);
  }
  return 0;
}

int OnData(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
           std::size_t length, void* user) {
  auto& connection = *static_cast<Connection*>(user);
  auto it = connection.streams.find(id);
  if (it == connection.streams.end()) return 0;
  Stream& stream = it->second;
  // Bodies of refused requests and of the routes that ignore them are not kept.
  if (stream.answered || stream.route != Route::kStart) return 0;
  // With max_body 1000 the budget is 4000. If four streams hold 900 bytes each, 500 more for a
  // fifth would make 4100, and that stream is refused although its own body is within the limit.
  // Checking before the append keeps both sums within their limits.
  std::size_t budget = kBufferedBodies * connection.limits.max_body;
  if (stream.body.size() + length > connection.limits.max_body || connection.buffered + length > budget) {
    return Respond(session, connection, id, stream, TooLarge()) == 0 ? 0 : NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  stream.body.append(View(data, length));
  connection.buffered += length;
  return 0;
}

int OnFrame(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto& connection = *static_cast<Connection*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto it = connection.streams.find(frame->hd.stream_id);
  if (it == connection.streams.end()) return 0;
  Stream& stream = it->second;
  int rv = 0;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    rv = OnRequestHeaders(session, connection, frame->hd.stream_id, stream);
  }
  // A request without a body ends with its HEADERS frame, so the route is chosen above and the
  // stream queued here in the same call. A stream refused above must not be queued.
  if (rv == 0 && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    stream.request_done = true;
    if (!stream.answered) connection.ready.push_back(frame->hd.stream_id);
  }
  return rv == 0 ? 0 : NGHTTP2_ERR_CALLBACK_FAILURE;
}

int OnFrameSent(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto& connection = *static_cast<Connection*>(user);
  // Waiting until the last frame of the reply is out lets the whole reply go before the session or
  // the stream is ended.
  bool reply_end = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                   (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
  if (!reply_end) return 0;
  // A caller that is not allowed gets nothing else on this connection.
  if (!connection.allowed) return nghttp2_session_terminate_session(session, NGHTTP2_NO_ERROR);
  // Answered before the request ended: the peer need not send the rest.
  auto it = connection.streams.find(frame->hd.stream_id);
  if (it != connection.streams.end() && !it->second.request_done) {
    return nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

int OnStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
  auto& connection = *static_cast<Connection*>(user);
  auto it = connection.streams.find(id);
  if (it == connection.streams.end()) return 0;
  Stream& stream = it->second;
  DropBody(connection, stream);
  // Takes off the part that will not be read any more: 2000 for a reply of 5000 bytes with 3000
  // sent. Otherwise unsent would stay too high and in the end stop AnswerReady.
  if (stream.answered) connection.unsent -= stream.reply.body.size() - stream.sent;
  connection.streams.erase(it);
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
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, OnFrameSent);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, OnStreamClose);
  nghttp2_session* session = nullptr;
  int rv = nghttp2_session_server_new(&session, callbacks, &connection);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) return {nullptr, nghttp2_session_del};
  return {session, nghttp2_session_del};
}

}  // namespace

asio::awaitable<void> ServeHttp2(asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer,
                                 IdleTimer& idle, Hub& hub, bool allowed, const ServerLimits& limits) {
  using asio::as_tuple, asio::use_awaitable;
  // Declared before the session, which holds a pointer to it, so that it is destroyed after the
  // session.
  Connection connection{hub, allowed, limits, {}, {}};
  SessionPtr session = NewSession(connection);
  if (!session) co_return;
  // Queued before any input is handled, because SETTINGS has to be the first frame a server sends.
  // The header limit is only advice to the peer; OnHeader enforces it.
  std::array<nghttp2_settings_entry, 2> settings{{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(limits.max_header)},
  }};
  if (nghttp2_submit_settings(session.get(), NGHTTP2_FLAG_NONE, settings.data(), settings.size()) != 0)
    co_return;

  std::array<std::uint8_t, 16384> input;
  std::size_t answers = 0;
  for (;;) {
    // Only the first pass finds bytes here, as later reads go into input. No callback pauses the
    // session, so it takes the whole buffer.
    if (buffer.size() > 0) {
      auto data = buffer.cdata();
      if (nghttp2_session_mem_recv(session.get(), static_cast<const std::uint8_t*>(data.data()),
                                   data.size()) < 0) {
        co_return;
      }
      buffer.consume(buffer.size());
    }
    // Replies are made as the earlier ones go out.
    for (;;) {
      if (!AnswerReady(session.get(), connection)) co_return;
      // Before the replies are written: a route may have run for longer than the time-out.
      if (connection.answers != answers) {
        answers = connection.answers;
        idle.Restart();
      }
      std::size_t unsent = connection.unsent;
      for (;;) {
        const std::uint8_t* out = nullptr;
        // The output stays valid only until the next call into the session, so each piece is
        // written in full before the next is asked for. 0 also comes back when body data waits for
        // the peer's flow-control window.
        ssize_t n = nghttp2_session_mem_send(session.get(), &out);
        if (n < 0) co_return;
        if (n == 0) break;
        auto [ec, _] = co_await asio::async_write(socket, asio::buffer(out, static_cast<std::size_t>(n)),
                                                  as_tuple(use_awaitable));
        if (ec) co_return;
      }
      // With replies of 600 KiB, two are made, as 1200 KiB is over the bound of 1024 KiB, and a
      // third waits. If some of their bytes went out, another round may make it. If none did, only
      // input from the peer can open the window, so the loop goes on to read.
      if (connection.ready.empty() || connection.unsent == unsent) break;
    }
    if (!nghttp2_session_want_read(session.get()) && !nghttp2_session_want_write(session.get())) co_return;
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(input), as_tuple(use_awaitable));
    if (ec) co_return;
    if (nghttp2_session_mem_recv(session.get(), input.data(), n) < 0) co_return;
  }
}

}  // namespace service
