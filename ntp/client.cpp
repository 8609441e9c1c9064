/*
 * Asks an NTP server for the time and works out how far the local clock is off. Query dials, sends
 * the packet from BuildRequest and passes each datagram it reads to ParseResponse with the local
 * send and receive times. Both must get the same t1, because the answer is matched by the echo of
 * it.
 */
#include "ntp/client.h"

#include <array>

#include "common/context_asio.h"

namespace ntp {

namespace {

using SysClock = std::chrono::system_clock;

// Seconds from the NTP epoch (1900) to the Unix epoch (1970).
constexpr int64_t kEpochDelta = 2208988800LL;

uint64_t ToNtp(SysClock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000 + kEpochDelta;
  int64_t frac_ns = ns % 1'000'000'000;
  // Division truncates towards zero, so a time before 1970 leaves a negative remainder. A quarter
  // second before the epoch gives -250'000'000, which becomes 750'000'000 with one second
  // borrowed.
  if (frac_ns < 0) {
    frac_ns += 1'000'000'000;
    secs -= 1;
  }
  // frac_ns is below 2^30, so the shift fits in 64 bits. Half a second gives 0x80000000.
  uint64_t frac = (static_cast<uint64_t>(frac_ns) << 32) / 1'000'000'000ULL;
  return (static_cast<uint64_t>(static_cast<uint32_t>(secs)) << 32) | frac;
}

// The era is chosen so that the result lies within 68 years of `near` (the local clock): timestamps
// keep working past the 2036 wrap of the 32-bit seconds.
SysClock::time_point FromNtp(uint64_t v, SysClock::time_point near) {
  const int64_t near_secs =
      std::chrono::duration_cast<std::chrono::seconds>(near.time_since_epoch()).count() + kEpochDelta;
  const int64_t base = near_secs & ~int64_t{0xFFFFFFFF};
  int64_t secs = base + static_cast<int64_t>(v >> 32);
  // With `near` 10 s past a wrap and 0xFFFFFFFE received, secs starts 2^32 - 12 ahead; taking off
  // one era leaves it 12 s behind `near`.
  if (secs - near_secs > (int64_t{1} << 31)) secs -= int64_t{1} << 32;
  if (near_secs - secs > (int64_t{1} << 31)) secs += int64_t{1} << 32;
  const uint64_t frac_ns = ((v & 0xFFFFFFFFULL) * 1'000'000'000ULL) >> 32;
  auto d = std::chrono::seconds(secs - kEpochDelta) + std::chrono::nanoseconds(frac_ns);
  return SysClock::time_point(std::chrono::duration_cast<SysClock::duration>(d));
}

// Big-endian, with no bounds check: the caller must ensure that at + 8 bytes exist.
uint64_t Load64(std::span<const uint8_t> b, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | b[at + i];
  return v;
}

void Store64(std::span<uint8_t> b, size_t at, uint64_t v) {
  for (size_t i = 0; i < 8; ++i) b[at + 7 - i] = static_cast<uint8_t>(v >> (8 * i));
}

constexpr size_t kOriginAt = 24, kReceiveAt = 32, kTransmitAt = 40;

template <typename F>
struct Defer {
  // Runs on every way out of the scope, each co_return included. A copy would run `f` a second
  // time.
  F f;
  ~Defer() { f(); }
};
template <typename F>
Defer(F) -> Defer<F>;

}  // namespace

void BuildRequest(SysClock::time_point t1, std::span<uint8_t, 48> out) {
  std::fill(out.begin(), out.end(), 0);
  out[0] = (0 << 6) | (4 << 3) | 3;  // no leap warning, version 4, client
  Store64(out, kTransmitAt, ToNtp(t1));
}

common::Result<Response> ParseResponse(std::span<const uint8_t> answer, SysClock::time_point t1,
                                       SysClock::time_point t4) {
  if (answer.size() < 48) return common::Fail("invalid NTP response: too short");
  const int leap = answer[0] >> 6;
  const int mode = answer[0] & 7;
  if (mode != 4 && mode != 5) return common::Fail(common::Errorf("invalid NTP response: mode {}", mode));
  const int stratum = answer[1];
  if (stratum == 0) return common::Fail("invalid NTP response: kiss of death");
  if (leap == 3) return common::Fail("invalid NTP response: server clock not synchronized");
  // Compared in wire form, since converting to NTP and back can lose a nanosecond. Query
  // recognises this failure by its exact text and reads on, so the message must stay the same in
  // both places.
  if (Load64(answer, kOriginAt) != ToNtp(t1))
    return common::Fail("invalid NTP response: origin time mismatch");
  const SysClock::time_point t2 = FromNtp(Load64(answer, kReceiveAt), t4);
  const SysClock::time_point t3 = FromNtp(Load64(answer, kTransmitAt), t4);
  Response r;
  // Example in ms: t1=0, t2=60, t3=61, t4=21 give an offset of (60 + 40) / 2 = 50 and an RTT of 21
  // - 1 = 20, the server's own 1 ms left out.
  r.ClockOffset = std::chrono::duration_cast<std::chrono::nanoseconds>(((t2 - t1) + (t3 - t4)) / 2);
  r.RTT = std::chrono::duration_cast<std::chrono::nanoseconds>((t4 - t1) - (t3 - t2));
  r.Time = t3;
  r.Stratum = stratum;
  return r;
}

common::net::Task<common::Result<Response>> Query(common::Context ctx, constant::Dialer& dialer,
                                                  const std::string& server) {
  auto [ectx, cancel] = common::Context::WithTimeout(ctx, kExchangeTimeout);
  Defer end{[c = cancel] { c(); }};
  auto conn = co_await dialer.DialContext(ectx, "udp", server);
  if (!conn) co_return common::Fail(conn.error());
  common::net::ConnPtr c = *conn;
  // Declared after `end`, so it runs first: the connection is closed before the context is
  // cancelled.
  Defer close{[&c] { (void)c->Close(); }};
  (void)c->SetDeadline(std::chrono::steady_clock::now() + kExchangeTimeout);

  std::array<uint8_t, 48> request{};
  // Read after dialing, so that the time spent connecting doesn't count towards the RTT.
  const SysClock::time_point t1 = SysClock::now();
  BuildRequest(t1, request);
  auto write = c->Write(request);
  auto w = co_await common::WithContext(ectx, std::move(write));
  if (!w) co_return common::Fail(w.error());
  std::array<uint8_t, 512> answer{};
  // All rounds share ectx and one deadline, so stray datagrams don't prolong the exchange; t4 is
  // read afresh for each.
  while (true) {
    auto read = c->Read(answer);
    auto n = co_await common::WithContext(ectx, std::move(read));
    if (!n) co_return common::Fail(n.error());
    const SysClock::time_point t4 = SysClock::now();
    auto r = ParseResponse(std::span<const uint8_t>(answer.data(), *n), t1, t4);
    // A stray datagram (an old answer, another request's) is not the answer; wait on for ours.
    if (!r && r.error().Text() == "invalid NTP response: origin time mismatch") continue;
    co_return r;
  }
}

}  // namespace ntp
