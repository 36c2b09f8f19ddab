/*
 * Reads the wall clock as non-negative Unix seconds, and turns times and durations into text for
 * RFC 3339 stamps and log fields.
 */
#include "base/clock.hpp"

#include <ctime>

#include <fmt/format.h>

namespace wardend::clock {

std::int64_t unix_seconds_now() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // A clock set before 1970 gives a negative count, which is clamped to 0.
  return secs.count() < 0 ? 0 : secs.count();
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t, Fraction fraction) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::time_t whole = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  // If gmtime_r fails or the year falls outside four digits, the epoch text is returned in the
  // chosen style.
  if (gmtime_r(&whole, &tm) == nullptr || tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999) {
    return fraction == Fraction::micros ? "1970-01-01T00:00:00.000000Z" : "1970-01-01T00:00:00Z";
  }
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (fraction == Fraction::micros) return out + fmt::format(".{:06}Z", nanos / 1000);
  if (nanos != 0) {
    std::string digits = fmt::format("{:09}", nanos);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "Z";
}

std::string duration_text(std::chrono::milliseconds d) {
  auto ms = d.count();
  // Whole seconds are checked first, so 0 ms reads "0s" and 2000 ms reads "2s"; 250 ms reads
  // "250ms"; 1500 ms reads "1.500s".
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  if (ms < 1000) return fmt::format("{}ms", ms);
  return fmt::format("{}.{:03}s", ms / 1000, ms % 1000);
}

}  // namespace wardend::clock
