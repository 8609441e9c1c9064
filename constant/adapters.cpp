/*
 * Writes the calendar fields with gmtime_r from a time already shifted by the offset, so the local
 * form only has to look up the offset in force at that moment.
 */
#include "constant/adapters.h"

#include <ctime>

namespace constant {

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return FormatRFC3339Nano(t, tm.tm_gmtoff);
}

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t, long utc_offset) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  // Division truncates towards zero: 1 ns before the epoch gives secs 0 and frac -1, corrected
  // here to -1 and 999999999.
  if (frac < 0) frac += 1'000'000'000, --secs;
  secs += utc_offset;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  long off = utc_offset;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is already kept, so both parts print positive: -12600 gives "-03:30".
  off = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, off / 60 % 60);
}

}  // namespace constant
