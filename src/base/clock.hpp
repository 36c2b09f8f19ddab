// Time arithmetic that cannot overflow. Durations come from the command line as whole seconds up to 2^64 - 1,
// while the steady clock counts signed nanoseconds since boot (about 292 years of range): an unchecked
// `now + d` wraps into the past and a timer set with it fires at once, for ever.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace wardend::clock {

using Steady = std::chrono::steady_clock;

// The longest wait any timer is given: half the steady clock's range, the other half being left for the
// clock's own reading. A configured duration longer than this never ends.
inline constexpr std::chrono::seconds longest_wait =
    std::chrono::duration_cast<std::chrono::seconds>(Steady::duration::max()) / 2;

// `t + d`, or the clock's last instant when the sum would not fit (a deadline that never comes).
template <class Rep, class Period>
Steady::time_point saturating_add(Steady::time_point t, std::chrono::duration<Rep, Period> d) {
  using D = std::chrono::duration<Rep, Period>;
  if (d <= D::zero()) return t;
  // Compared in the caller's unit: converting a huge `d` to nanoseconds would itself overflow.
  auto room = std::chrono::duration_cast<D>(Steady::time_point::max() - t);
  if (d >= room) return Steady::time_point::max();
  return t + std::chrono::duration_cast<Steady::duration>(d);
}

// Whole seconds from a setting: nullopt ("never") when longer than `longest_wait`.
inline std::optional<std::chrono::seconds> seconds_or_never(std::uint64_t secs) {
  if (secs > static_cast<std::uint64_t>(longest_wait.count())) return std::nullopt;
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(secs));
}

// Whole seconds since the Unix epoch, never negative (a clock set before 1970 reads 0).
std::int64_t unix_seconds_now();

// How many fraction digits an RFC 3339 time shows.
enum class Fraction : std::uint8_t {
  micros,        // always six: "2025-01-02T03:04:05.123456Z"
  trimmed_nanos  // nanoseconds without trailing zeros, none at all on a whole second: "...05.1Z", "...05Z"
};

// `t` in UTC as RFC 3339 text. A year outside 0000-9999 reads as the epoch.
std::string rfc3339_utc(std::chrono::system_clock::time_point t, Fraction fraction);

// A duration as a log field shows it: "60s", "1.5s", "250ms".
std::string duration_text(std::chrono::milliseconds d);

}  // namespace wardend::clock
