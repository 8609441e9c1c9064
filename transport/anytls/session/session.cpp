/*
 * Runs many streams over one connection, for the client or the server end. After Run, a receive
 * loop reads headers and Dispatch acts on them, passing data into the pipe of the stream it
 * belongs to, from which Stream::Read takes it. Writes of all streams meet in WriteConn, where one
 * lock keeps frames whole and a client's early packets are shaped by the padding scheme. Streams
 * own the session, but the session refers to them weakly, so a stream its user drops can close
 * itself. Closing the session closes its streams and then the connection.
 */
#include "transport/anytls/session/session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <exception>

#include "lib/crypto/digest.h"
#include "log/log.h"
#include "transport/anytls/session/frame.h"
#include "transport/anytls/util/routine.h"

namespace transport::anytls::session {

namespace asio = boost::asio;
using common::Error;
using common::Fail;
using common::Result;
using common::net::Task;
namespace errors = common::errors;

const std::string_view kErrNoSettings = "client did not send its settings";
// The engine's version text (config's kVersion), which this layer cannot include.
const std::string_view kClientName = "korvex/1.10.0";

namespace {

constexpr auto kControlWriteTimeout = std::chrono::seconds(5);

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
std::string_view Text(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Accepts a leading plus, which from_chars does not, and requires the whole text to be the number:
// "+2" gives 2, while "2x", an empty text or an overflowing number gives nothing.
std::optional<int64_t> ParseInt(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Fills `b` completely, since one read may return fewer bytes than asked for. On an error the part
// already read is of no use to the caller.
Task<Result<void>> ReadFull(common::net::Conn& c, std::span<uint8_t> b) {
  while (!b.empty()) {
    auto n = co_await c.Read(b);
    if (!n) co_return Fail(n.error());
    b = b.subspan(*n);
  }
  co_return Result<void>{};
}

}  // namespace

// ---- Session ----

Session::Session(common::net::ConnPtr conn, bool is_client, std::shared_ptr<padding::Holder> padding)
    : conn_(std::move(conn)), is_client_(is_client), padding_(std::move(padding)), send_padding_(is_client) {}

// The watchdog refers to the session weakly, so it may still be armed when the last owner goes.
Session::~Session() { StopWatchdog(); }

SessionPtr Session::NewClientSession(common::net::ConnPtr conn, std::shared_ptr<padding::Holder> padding) {
  return SessionPtr(new Session(std::move(conn), true, std::move(padding)));
}

SessionPtr Session::NewServerSession(common::net::ConnPtr conn, NewStreamFunc on_new_stream,
                                     std::shared_ptr<padding::Holder> padding) {
  SessionPtr s(new Session(std::move(conn), false, std::move(padding)));
  s->on_new_stream_ = std::move(on_new_stream);
  return s;
}

// The hook must be set before Close, which takes it out and runs it once.
void Session::SetDieHook(std::function<void()> hook) {
  std::lock_guard l(hook_lock_);
  die_hook_ = std::move(hook);
}

// Keeps the executor first, because the watchdog, stream handlers and Finish frames are started on
// it. A server stays in here until the session ends; a client returns as soon as its settings are
// queued, with the receive loop running on its own.
Task<Result<void>> Session::Run() {
  ex_ = co_await asio::this_coro::executor;
  if (!is_client_) {
    auto r = co_await RecvLoop();
    (void)Close();
    co_return r;
  }
  padding::StringMap settings{{"v", "2"}, {"client", std::string(kClientName)}};
  settings["padding-md5"] = padding_->Load()->Md5();
  const std::string text = padding::ToBytes(settings);
  {
    // Buffering starts before the settings are written, so they wait in memory for the first
    // stream. The flag is read under this same lock.
    auto guard = co_await conn_lock_.ScopedLock();
    if (!guard) co_return Fail(guard.error());
    buffering_ = true;
  }
  auto w = co_await WriteControlFrame(Settings, 0, Bytes(text));
  if (!w) co_return w;
  auto self = shared_from_this();
  // The coroutine owns the session, so it lives at least until the loop ends and closes it.
  asio::co_spawn(
      ex_,
      [](SessionPtr s) -> Task<void> {
        (void)co_await s->RecvLoop();
        (void)s->Close();
      }(self),
      asio::detached);
  co_return Result<void>{};
}

// Sends Open without waiting for the peer's answer; a refusal arrives later as an OpenResult and
// closes the stream.
Task<Result<StreamPtr>> Session::OpenStream() {
  if (IsClosed()) co_return Fail(errors::ErrClosedPipe);
  auto self = shared_from_this();
  const uint32_t sid = ++stream_id_;
  auto stream = std::make_shared<Stream>(sid, self);
  // The peer's version comes from its answer to the settings, which are still unsent when stream 1
  // opens, so the watchdog starts with stream 2. If no OpenResult stops it within the timeout, the
  // whole session closes.
  if (sid >= 2 && peer_version_.load() >= 2) {
    std::weak_ptr<Session> weak = self;
    auto stop = util::NewDeadlineWatcher(ex_, open_timeout_, [weak] {
      if (auto s = weak.lock()) (void)s->Close();
    });
    std::function<void()> previous;
    {
      std::lock_guard l(syn_lock_);
      // One watchdog serves the session, so a new one replaces the last. The old one is stopped
      // after the lock is released.
      previous = std::exchange(syn_done_, std::move(stop));
    }
    if (previous) previous();
  }
  // For the first stream this Open joins the settings in the buffer. Buffering then ends without a
  // flush, and the next write sends settings, Open and its own bytes together.
  auto w = co_await WriteControlFrame(Open, sid);
  if (!w) co_return Fail(w.error());
  {
    auto guard = co_await conn_lock_.ScopedLock();
    if (!guard) co_return Fail(guard.error());
    buffering_ = false;
  }
  {
    std::lock_guard l(stream_lock_);
    // Close sets the closed flag before it empties the map under this lock. So a stream added here
    // is either seen by Close or refused by this check.
    if (IsClosed()) co_return Fail(errors::ErrClosedPipe);
    streams_[sid] = stream;
  }
  co_return stream;
}

// Takes the stop function out under the lock and calls it outside. Repeated calls, as from an
// OpenResult and then Close, find nothing left to stop.
void Session::StopWatchdog() {
  std::function<void()> stop;
  {
    std::lock_guard l(syn_lock_);
    stop = std::exchange(syn_done_, nullptr);
  }
  if (stop) stop();
}

// The exchange lets one caller through; later ones get the closed-pipe error. The hook and the
// streams are handled with no lock held, so their callbacks may call back into the session.
Result<void> Session::Close() {
  if (closed_.exchange(true)) return Fail(errors::ErrClosedPipe);
  StopWatchdog();
  std::function<void()> hook;
  {
    std::lock_guard l(hook_lock_);
    hook = std::exchange(die_hook_, nullptr);
  }
  if (hook) hook();
  std::map<uint32_t, std::weak_ptr<Stream>> streams;
  {
    std::lock_guard l(stream_lock_);
    streams.swap(streams_);
  }
  for (auto& [sid, weak] : streams) {
    // No Finish is sent for these streams, as the connection closes next.
    if (auto s = weak.lock()) s->CloseLocally();
  }
  return conn_->Close();
}

void Session::RemoveStream(uint32_t sid) {
  std::lock_guard l(stream_lock_);
  streams_.erase(sid);
}

// Closing a stream is synchronous and may happen in its destructor, so the frame is written by a
// separate coroutine that needs just the session and the id. Before Run there is no executor and
// nothing is sent.
void Session::SpawnFinish(uint32_t sid) {
  if (!ex_) return;
  asio::co_spawn(
      ex_,
      [](SessionPtr s, uint32_t sid) -> Task<void> { (void)co_await s->WriteControlFrame(Finish, sid); }(
                                         shared_from_this(), sid),
      asio::detached);
}

// Fills the buffer shared by all frames of the receive loop, so its content is valid only until
// the next call.
Task<Result<void>> Session::ReadPayload(size_t n) {
  payload_.resize(n);
  co_return co_await ReadFull(*conn_, payload_);
}

// Ends on a closed session, a failed read or write, or when Dispatch sets `end`. An exception is
// logged and counts as a normal end; whoever started the loop then closes the session.
Task<Result<void>> Session::RecvLoop() {
  auto self = shared_from_this();
  try {
    for (;;) {
      if (IsClosed()) co_return Fail(errors::ErrClosedPipe);
      std::array<uint8_t, kHeaderSize> hb{};
      auto r = co_await ReadFull(*conn_, hb);
      if (!r) co_return r;
      const rawHeader h(hb);
      bool end = false;
      auto d = co_await Dispatch(h.Cmd(), h.StreamID(), h.Length(), end);
      if (!d) co_return d;
      if (end) co_return Result<void>{};
    }
  } catch (const std::exception& e) {
    logging::Errorln("[BUG] {} {}", e.what(), "");
  }
  co_return Result<void>{};
}

// Handles one frame whose header has been read. A payload must be read in full even when this side
// ignores it, or the next header would be taken from the middle of it. Setting `end` stops the
// loop without an error.
Task<Result<void>> Session::Dispatch(uint8_t cmd, uint32_t sid, uint16_t length, bool& end) {
  switch (cmd) {
    case Discard:
    case Data: {
      if (length == 0) break;
      auto r = co_await ReadPayload(length);
      if (!r) co_return r;
      if (cmd == Discard) break;
      StreamPtr s;
      {
        std::lock_guard l(stream_lock_);
        auto it = streams_.find(sid);
        if (it != streams_.end()) s = it->second.lock();
      }
      // Data for an unknown or dropped stream has been read by now and is discarded.
      if (!s) break;
      // Only the pipe is held while the reader takes the bytes: a stream its user drops closes.
      std::shared_ptr<pipe::PipeWriter> w = s->pipe_w_;
      // Without this reference the stream can be destroyed during the write below, which closes
      // the pipe and releases the loop. Until the write returns, no further frame of the session
      // is read.
      s.reset();
      (void)co_await w->Write(payload_);
      break;
    }
    case Open: {
      // A server accepts streams only after the client's settings; otherwise it sends an alert and
      // ends the session.
      if (!is_client_ && !received_settings_) {
        (void)co_await WriteControlFrame(Alert, 0, Bytes(kErrNoSettings));
        end = true;
        break;
      }
      StreamPtr s;
      {
        std::lock_guard l(stream_lock_);
        // A second Open for an id still in the map is ignored.
        if (!streams_.contains(sid)) {
          s = std::make_shared<Stream>(sid, shared_from_this());
          streams_[sid] = s;
        }
      }
      if (!s) break;
      // The handler runs in its own coroutine, so the loop can go on to read the data the handler
      // waits for.
      asio::co_spawn(
          ex_,
          [](StreamPtr s, NewStreamFunc f) -> Task<void> {
            if (f) {
              co_await f(std::move(s));
            } else {
              (void)s->Close();
            }
          }(std::move(s), on_new_stream_),
          asio::detached);
      break;
    }
    // The peer has finished the stream, so it is closed without sending a Finish back. The entry
    // is removed under the lock and the stream closed outside it, since closing runs a hook.
    case Finish: {
      StreamPtr s;
      {
        std::lock_guard l(stream_lock_);
        auto it = streams_.find(sid);
        if (it != streams_.end()) {
          s = it->second.lock();
          streams_.erase(it);
        }
      }
      if (s) s->CloseLocally();
      break;
    }
    case Settings: {
      if (length == 0) break;
      auto r = co_await ReadPayload(length);
      if (!r) co_return r;
      if (is_client_) break;
      const padding::StringMap m = padding::StringMapFromBytes(payload_);
      auto current = padding_->Load();
      auto md5 = m.find("padding-md5");
      // A missing or different digest means the client uses another scheme, so the server sends
      // its own.
      if (md5 == m.end() || md5->second != current->Md5()) {
        auto w = co_await WriteControlFrame(PaddingUpdate, 0, Bytes(current->RawScheme()));
        if (!w) co_return w;
      }
      auto v = m.find("v");
      std::optional<int64_t> version;
      if (v != m.end()) version = ParseInt(v->second);
      // A client with no readable version, or one below 2, gets no answer to its settings.
      if (version && *version >= 2) {
        peer_version_ = static_cast<uint8_t>(*version);
        const std::string text = padding::ToBytes({{"v", "2"}});
        auto w = co_await WriteControlFrame(ServerSettings, 0, Bytes(text));
        if (!w) co_return w;
      }
      // Set only after the replies went out; from here on Open is accepted.
      received_settings_ = true;
      break;
    }
    case Alert: {
      if (length == 0) break;
      auto r = co_await ReadPayload(length);
      if (!r) co_return r;
      // Either side ends the session on an alert, but only the client logs its text.
      if (is_client_) logging::Errorln("[Alert from server] {}", Text(payload_));
      end = true;
      break;
    }
    case PaddingUpdate: {
      if (length == 0) break;
      std::vector<uint8_t> raw(length);
      auto r = co_await ReadFull(*conn_, raw);
      if (!r) co_return r;
      if (!is_client_) break;
      const auto digest = lib::crypto::Md5(raw);
      // WriteShaped loads the scheme anew for each packet, so an update applies from the next
      // packet on.
      if (padding::UpdatePaddingScheme(raw, *padding_)) {
        logging::Debugln("[Update padding succeed] {:02x}", fmt::join(digest, ""));
      } else {
        logging::Warnln("[Update padding failed] {:02x}", fmt::join(digest, ""));
      }
      break;
    }
    case OpenResult: {
      // Any OpenResult shows that the peer answers, so the watchdog stops whichever stream it
      // names. An empty one means success; a payload is the failure text, so "no route" closes the
      // stream with "remote: no route".
      StopWatchdog();
      if (length == 0) break;
      auto r = co_await ReadPayload(length);
      if (!r) co_return r;
      StreamPtr s;
      {
        std::lock_guard l(stream_lock_);
        auto it = streams_.find(sid);
        if (it != streams_.end()) s = it->second.lock();
      }
      if (s) (void)s->CloseWithError(Error(fmt::format("remote: {}", Text(payload_))));
      break;
    }
    case Ping: {
      auto w = co_await WriteControlFrame(Pong, sid);
      if (!w) co_return w;
      break;
    }
    case ServerSettings: {
      if (length == 0) break;
      auto r = co_await ReadPayload(length);
      if (!r) co_return r;
      if (!is_client_) break;
      const padding::StringMap m = padding::StringMapFromBytes(payload_);
      auto v = m.find("v");
      std::optional<int64_t> version;
      if (v != m.end()) version = ParseInt(v->second);
      // From now on OpenStream arms the watchdog if the version is at least 2.
      if (version) peer_version_ = static_cast<uint8_t>(*version);
      break;
    }
    default:  // Pong and unknown commands: header only
      break;
  }
  co_return Result<void>{};
}

// Writes one frame with a deadline of its own. A failure closes the whole session, because a frame
// may have been cut off midway and the peer could not find the next header.
Task<Result<void>> Session::WriteControlFrame(uint8_t cmd, uint32_t sid, std::span<const uint8_t> payload) {
  std::vector<uint8_t> frame;
  frame.reserve(kHeaderSize + payload.size());
  AppendFrame(frame, cmd, sid, payload);
  (void)conn_->SetWriteDeadline(std::chrono::steady_clock::now() + kControlWriteTimeout);
  auto r = co_await WriteConn(std::move(frame));
  (void)conn_->SetWriteDeadline({});
  if (!r) {
    (void)Close();
    co_return r;
  }
  co_return Result<void>{};
}

// Reports the size of the data without the headers, as a stream's writer expects.
Task<Result<size_t>> Session::WriteDataFrame(uint32_t sid, std::span<const uint8_t> data) {
  std::vector<uint8_t> frames;
  // Enough for every header: 65536 bytes make two frames and reserve two headers.
  frames.reserve(data.size() + kHeaderSize * (1 + data.size() / kMaxPayload));
  AppendData(frames, sid, data);
  auto r = co_await WriteConn(std::move(frames));
  if (!r) co_return Fail(r.error());
  co_return data.size();
}

// The lock is held until the write is done, so frames of different streams never mix. While
// buffering, bytes are only stored and success is returned at once.
Task<Result<void>> Session::WriteConn(std::vector<uint8_t> bytes) {
  auto guard = co_await conn_lock_.ScopedLock();
  if (!guard) co_return Fail(guard.error());
  if (buffering_) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    co_return Result<void>{};
  }
  if (!buffer_.empty()) {
    // The stored frames go in front, so the peer sees the settings and Open before the data.
    bytes.insert(bytes.begin(), buffer_.begin(), buffer_.end());
    buffer_.clear();
    buffer_.shrink_to_fit();
  }
  if (send_padding_) co_return co_await WriteShaped(bytes);
  auto w = co_await conn_->Write(bytes);
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

// Under conn_lock_.
Task<Result<void>> Session::WriteShaped(std::span<const uint8_t> rest) {
  // One call from WriteConn counts as one packet, however many writes it is split into.
  const uint32_t pkt = ++pkt_counter_;
  auto scheme = padding_->Load();
  // From this packet on, padding stays off for the rest of the session.
  if (pkt >= scheme->Stop()) {
    send_padding_ = false;
    auto w = co_await conn_->Write(rest);
    if (!w) co_return Fail(w.error());
    co_return Result<void>{};
  }
  // Each size is one write. With sizes 100, check mark, 300, 50 and 250 bytes to send, 100 go
  // first, the mark lets the remaining 150 pass, the next write holds them and 150 bytes of
  // Discard frame, and the last is a Discard frame with 50 bytes of filler.
  for (int64_t l : scheme->GenerateRecordPayloadSizes(pkt)) {
    const size_t r = rest.size();
    // The mark ends the packet when all data is out, so the sizes after it add no pure filler.
    if (l == padding::kCheckMark) {
      if (r == 0) break;
      continue;
    }
    const auto size = static_cast<size_t>(l);
    if (r > size) {
      auto w = co_await conn_->Write(rest.first(size));
      if (!w) co_return Fail(w.error());
      rest = rest.subspan(size);
    } else if (r > 0) {
      // Filler needs more than a header's room: 95 bytes for a size of 100 leave only 5, so they
      // go out unpadded.
      if (size > r + kHeaderSize) {
        std::vector<uint8_t> record(rest.begin(), rest.end());
        AppendDiscard(record, size - r);
        auto w = co_await conn_->Write(record);
        if (!w) co_return Fail(w.error());
      } else {
        auto w = co_await conn_->Write(rest);
        if (!w) co_return Fail(w.error());
      }
      rest = {};
    } else {
      std::vector<uint8_t> record;
      AppendDiscard(record, size + kHeaderSize);
      auto w = co_await conn_->Write(record);
      if (!w) co_return Fail(w.error());
    }
  }
  // Data beyond the listed sizes leaves in one last write.
  if (!rest.empty()) {
    auto w = co_await conn_->Write(rest);
    if (!w) co_return Fail(w.error());
  }
  co_return Result<void>{};
}

// ---- Stream ----

Stream::Stream(uint32_t id, SessionPtr sess) : id_(id), sess_(std::move(sess)) {
  // The receive loop writes into this pipe and Read takes from it.
  std::tie(pipe_r_, pipe_w_) = pipe::Pipe();
}

// A stream dropped without Close still leaves the session's map and has its Finish sent.
Stream::~Stream() { (void)CloseWithError(errors::ErrClosedPipe); }

void Stream::SetDieHook(std::function<void()> hook) {
  std::lock_guard l(mu_);
  die_hook_ = std::move(hook);
}

std::optional<Error> Stream::Reason() const {
  std::lock_guard l(mu_);
  return die_err_;
}

// The hook is taken out under the lock and called outside it, so it runs once and may use the
// stream.
void Stream::RunDieHook() {
  std::function<void()> hook;
  {
    std::lock_guard l(mu_);
    hook = std::exchange(die_hook_, nullptr);
  }
  if (hook) hook();
}

// Holds the stream alive while waiting. If the stream was closed, its stored reason replaces the
// pipe's error, so the reader learns why; a timeout on an open stream passes through unchanged.
Task<Result<size_t>> Stream::Read(std::span<uint8_t> buf) {
  auto self = shared_from_this();
  auto r = co_await pipe_r_->Read(buf);
  if (!r) {
    if (auto reason = Reason()) co_return Fail(*reason);
  }
  co_return r;
}

Task<Result<size_t>> Stream::Write(std::span<const uint8_t> buf) {
  auto self = shared_from_this();
  if (write_deadline_.Passed()) co_return Fail(errors::ErrTimeout);
  if (auto reason = Reason()) co_return Fail(*reason);
  co_return co_await sess_->WriteDataFrame(id_, buf);
}

Result<void> Stream::Close() { return CloseWithError(errors::ErrClosedPipe); }

// The first close decides the reason, and later calls return it as their error. The reason is
// stored before the pipe closes, so a reader woken by that finds it.
Result<void> Stream::CloseWithError(Error reason) {
  if (die_once_.exchange(true)) return Fail(Reason().value_or(reason));
  {
    std::lock_guard l(mu_);
    die_err_ = std::move(reason);
  }
  (void)pipe_r_->Close();
  RunDieHook();
  // A closed session can send nothing, so the Finish is skipped.
  if (sess_->IsClosed()) return Fail(errors::ErrClosedPipe);
  sess_->RemoveStream(id_);
  sess_->SpawnFinish(id_);
  return {};
}

// For a stream the peer finished or whose session is closing: the caller has already taken it off
// the map and no Finish is due. It shares the once flag with CloseWithError, so a later Close
// sends nothing either.
void Stream::CloseLocally() {
  if (die_once_.exchange(true)) return;
  {
    std::lock_guard l(mu_);
    die_err_ = errors::ErrClosed;
  }
  (void)pipe_r_->Close();
  RunDieHook();
}

common::net::Addr Stream::LocalAddr() const { return sess_->conn_->LocalAddr(); }
common::net::Addr Stream::RemoteAddr() const { return sess_->conn_->RemoteAddr(); }

Result<void> Stream::SetDeadline(common::net::Deadline t) {
  (void)SetWriteDeadline(t);
  return SetReadDeadline(t);
}
Result<void> Stream::SetReadDeadline(common::net::Deadline t) { return pipe_r_->SetReadDeadline(t); }
Result<void> Stream::SetWriteDeadline(common::net::Deadline t) {
  // Kept in the stream and not set on the connection, which other streams share.
  write_deadline_.Set(t);
  return {};
}

// The first report, success or failure, is the only one sent. Success is an OpenResult without
// payload, and peers below version 2 get none.
Task<Result<void>> Stream::HandshakeSuccess() {
  if (report_once_.exchange(true)) co_return Result<void>{};
  if (sess_->PeerVersion() < 2) co_return Result<void>{};
  co_return co_await sess_->WriteControlFrame(OpenResult, id_);
}

// Without a reason nothing is sent, but the one report is used up all the same.
Task<Result<void>> Stream::HandshakeFailure(std::optional<Error> reason) {
  if (report_once_.exchange(true)) co_return Result<void>{};
  if (!reason || sess_->PeerVersion() < 2) co_return Result<void>{};
  const std::string text = reason->Text();
  co_return co_await sess_->WriteControlFrame(OpenResult, id_, Bytes(text));
}

}  // namespace transport::anytls::session
