/*
 * Hands out streams over pooled sessions. CreateStream takes an idle session or dials a new one,
 * and when the stream dies its hook puts the session back among the idle ones. A periodic routine
 * closes sessions idle for too long, and a session's own hook removes it from both maps when it
 * dies. Those hooks take the client's locks, so sessions are closed with neither lock held.
 */
#include "transport/anytls/session/client.h"

#include <boost/asio/post.hpp>
#include <vector>

#include "transport/anytls/util/routine.h"

namespace transport::anytls::session {

namespace asio = boost::asio;
using common::Fail;
using common::Result;
using common::net::Task;
namespace errors = common::errors;

namespace {

constexpr auto kMinPeriod = std::chrono::seconds(5);
constexpr auto kDefaultPeriod = std::chrono::seconds(30);

// Periods of 5 seconds or less, zero and negative ones included, become 30 seconds; 6 seconds
// stays as it is.
Client::Duration Normalize(Client::Duration d) { return d <= kMinPeriod ? kDefaultPeriod : d; }

}  // namespace

std::shared_ptr<Client> Client::NewClient(common::Context ctx, DialOutFunc dial_out,
                                          std::shared_ptr<padding::Holder> padding, Duration check_interval,
                                          Duration idle_timeout, int64_t min_idle_session,
                                          const asio::any_io_executor& ex, common::SteadyClock clock) {
  std::shared_ptr<Client> c(new Client());
  std::tie(c->die_, c->die_cancel_) = common::Context::WithCancel(ctx);
  c->dial_out_ = std::move(dial_out);
  c->padding_ = std::move(padding);
  c->check_interval_ = Normalize(check_interval);
  c->idle_timeout_ = Normalize(idle_timeout);
  c->min_idle_session_ = min_idle_session;
  c->ex_ = ex;
  c->clock_ = std::move(clock);
  // A strong pointer in the routine would keep the client alive, and its destructor, which stops
  // the routine, would not run.
  std::weak_ptr<Client> weak = c;
  util::StartRoutine(c->die_, ex, c->check_interval_, [weak] {
    if (auto c = weak.lock()) c->CleanupIdle();
  });
  return c;
}

Client::~Client() {
  if (die_cancel_) (void)Close();
}

SessionPtr Client::TakeIdle() {
  std::lock_guard l(idle_lock_);
  if (idle_.empty()) return nullptr;
  // Taken out under the lock, so two callers cannot get the same session. Keys are ~seq, which
  // puts the newest session first: ~3 is less than ~2.
  SessionPtr s = std::move(idle_.begin()->second);
  idle_.erase(idle_.begin());
  return s;
}

Task<Result<SessionPtr>> Client::CreateSession(common::Context ctx) {
  auto conn = co_await dial_out_(std::move(ctx));
  if (!conn) co_return Fail(conn.error());
  SessionPtr s = Session::NewClientSession(*conn, padding_);
  s->seq = ++session_counter_;
  std::weak_ptr<Client> weak = weak_from_this();
  const uint64_t seq = s->seq;
  // Captures the number rather than the session, which would otherwise own itself through its
  // hook.
  s->SetDieHook([weak, seq] {
    auto c = weak.lock();
    if (!c) return;
    {
      std::lock_guard l(c->idle_lock_);
      c->idle_.erase(~seq);
    }
    std::lock_guard l(c->sessions_lock_);
    c->sessions_.erase(seq);
  });
  {
    std::lock_guard l(sessions_lock_);
    // Entered before Run, so Close can reach a session that is still starting.
    sessions_[seq] = s;
  }
  auto r = co_await s->Run();
  if (!r) {
    (void)s->Close();
    co_return Fail(r.error());
  }
  co_return s;
}

Task<Result<StreamPtr>> Client::CreateStream(common::Context ctx) {
  // Keeps the client alive while the dial and the stream opening are awaited.
  auto self = shared_from_this();
  if (die_.Done()) co_return Fail(errors::ErrClosedPipe);
  SessionPtr s = TakeIdle();
  if (!s) {
    auto created = co_await CreateSession(std::move(ctx));
    if (!created)
      co_return Fail(common::Wrapf(created.error(), "failed to create session: {}", created.error().Text()));
    s = std::move(*created);
  }
  auto stream = co_await s->OpenStream();
  // A reused session that fails here is closed and the error returned; no new one is dialled in
  // its place.
  if (!stream) {
    (void)s->Close();
    co_return Fail(common::Wrapf(stream.error(), "failed to create stream: {}", stream.error().Text()));
  }
  std::weak_ptr<Client> weak = weak_from_this();
  std::weak_ptr<Session> weak_session = s;
  (*stream)->SetDieHook([weak, weak_session] {
    auto s = weak_session.lock();
    if (!s || s->IsClosed()) return;
    auto c = weak.lock();
    if (!c || c->die_.Done()) {
      // Not from inside the stream's close.
      if (c) {
        asio::post(c->ex_, [s] { (void)s->Close(); });
      } else {
        (void)s->Close();
      }
      return;
    }
    c->ReturnIdle(s);
  });
  co_return std::move(*stream);
}

void Client::ReturnIdle(const SessionPtr& s) {
  std::lock_guard l(idle_lock_);
  s->idleSince = Now();
  idle_[~s->seq] = s;
}

void Client::CleanupIdle() {
  const auto now = Now();
  // With a timeout of 30 and now at 100 the limit is 70: a session idle since 70 stays, one idle
  // since 69 has expired.
  const auto expiry = now - idle_timeout_;
  std::vector<SessionPtr> expired;
  {
    std::lock_guard l(idle_lock_);
    int64_t kept = 0;
    for (auto it = idle_.begin(); it != idle_.end();) {
      SessionPtr& s = it->second;
      if (s->idleSince >= expiry) {
        ++kept;
        ++it;
      } else if (kept < min_idle_session_) {
        // An expired session kept to meet the minimum starts a new idle period. The walk goes from
        // newest to oldest, so with a minimum of 1 and sessions 3 and 2 both expired, 3 is kept
        // and 2 is closed.
        s->idleSince = now;
        ++kept;
        ++it;
      } else {
        expired.push_back(std::move(s));
        it = idle_.erase(it);
      }
    }
  }
  for (auto& s : expired) (void)s->Close();
}

Result<void> Client::Close() {
  // Cancelled first, so new streams are refused and a dying stream's hook does not return its
  // session to the idle map.
  die_cancel_();
  std::map<uint64_t, SessionPtr> sessions;
  {
    std::lock_guard l(sessions_lock_);
    // Swapped out so the closing runs without the lock; a second Close finds an empty map.
    sessions.swap(sessions_);
  }
  for (auto& [seq, s] : sessions) (void)s->Close();
  return {};
}

std::vector<uint64_t> Client::IdleSeqs() const {
  std::lock_guard l(idle_lock_);
  std::vector<uint64_t> out;
  for (const auto& [key, s] : idle_) out.push_back(s->seq);
  return out;
}

size_t Client::SessionCount() const {
  std::lock_guard l(sessions_lock_);
  // Counts sessions in use, idle and still starting.
  return sessions_.size();
}

}  // namespace transport::anytls::session
