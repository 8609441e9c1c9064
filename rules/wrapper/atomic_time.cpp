/*
 * Keeps an instant as one atomic count of nanoseconds since the Unix epoch and converts it to and
 * from RFC 3339 text. Text is written in the local time zone, while parsing accepts any offset and
 * reduces it to UTC with calendar arithmetic of its own. Parsing stores only after every check has
 * passed, so a refused text leaves the old value in place. Accesses are relaxed: they order no
 * other data between threads.
 */
#include "rules/wrapper/atomic_time.h"

#include <fmt/format.h>

#include <ctime>

#include "common/quote.h"

namespace rules::wrapper {
namespace {

using std::chrono::nanoseconds;

// Days from 1970-01-01 to the given date, negative before it. Years are counted from March, which
// puts the leap day last: 1970-01-01 becomes year 1969, era 4, day of era 135080, and 584388 +
// 135080 - 719468 = 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down; January of
  // year 0 arrives here as -1 and belongs to era -1.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, as it indexes the table; UnmarshalText checks the month before calling.
int DaysIn(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && LeapYear(y) ? 29 : kDays[m - 1];
}

// Reads exactly `n` decimal digits at `pos`.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

void AtomicTime::Store(TimePoint t) {
  i_.store(std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count(), std::memory_order_relaxed);
}

AtomicTime::TimePoint AtomicTime::Load() const {
  return TimePoint(
      std::chrono::duration_cast<TimePoint::duration>(nanoseconds(i_.load(std::memory_order_relaxed))));
}

std::string AtomicTime::MarshalText() const {
  const int64_t ns = i_.load(std::memory_order_relaxed);
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Before 1970 the remainder is negative; borrowing a second makes the fraction positive, so -1
  // ns becomes second -1 plus 999999999 ns.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  const auto t = static_cast<time_t>(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Padding to nine digits keeps leading zeros: 5000000 ns gives "005000000", trimmed to "005".
    std::string digits = fmt::format("{:09}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  const long offset = tm.tm_gmtoff;
  if (offset == 0) return out + "Z";
  // The sign is split off first so that hours and minutes divide cleanly: -12600 gives "-03:30".
  const long abs = offset < 0 ? -offset : offset;
  return out + fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', abs / 3600, abs / 60 % 60);
}

common::Result<void> AtomicTime::UnmarshalText(std::string_view s) {
  auto fail = [&](std::string_view why) {
    return common::Fail(fmt::format("parsing time {}: {}", common::Quote(s), why));
  };
  int year, month, day, hour, minute, second;
  // The 20 characters are 19 of date and time plus at least one of zone. This length test precedes
  // the fixed indexes and also covers s[pos] at 19 below.
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) || s[13] != ':' ||
      !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return fail("not in RFC 3339 form");
  }
  if (month < 1 || month > 12) return fail("month out of range");
  if (day < 1 || day > DaysIn(year, month)) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  if (second > 59) return fail("second out of range");
  size_t pos = 19;
  int64_t frac = 0;
  if (s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    const size_t n = pos - start;
    if (n == 0 || n > 9) return fail("bad fraction of a second");
    // Missing digits count as zeros, so ".25" becomes 250000000 ns.
    for (size_t i = 0; i < 9; ++i) frac = frac * 10 + (i < n ? s[start + i] - '0' : 0);
  }
  int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om)) {
      return fail("bad time zone offset");
    }
    if (oh > 23 || om > 59) return fail("time zone offset out of range");
    // East of UTC is positive and is subtracted below: 12:00+02:00 is stored as 10:00 UTC.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return fail("missing time zone");
  }
  if (pos != s.size()) return fail("extra text after the time");
  const int64_t secs = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                       hour * 3600 + minute * 60 + second - offset;
  // 64-bit nanoseconds reach from about 1678 to 2262; refuse other instants rather than wrap.
  constexpr int64_t kMaxSecs = INT64_MAX / 1'000'000'000 - 1;
  // The limit stays a second short of the range, leaving room for the fraction added next.
  if (secs > kMaxSecs || secs < -kMaxSecs) return fail("time out of range");
  i_.store(secs * 1'000'000'000 + frac, std::memory_order_relaxed);
  return {};
}

}  // namespace rules::wrapper
