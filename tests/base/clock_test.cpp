#include "base/clock.hpp"

#include <gtest/gtest.h>

namespace wardend::clock {
namespace {

using namespace std::chrono_literals;

TEST(Clock, SaturatingAddNeverWrapsIntoThePast) {
  const auto now = Steady::now();
  const auto max = Steady::time_point::max();
  EXPECT_EQ(saturating_add(now, 0s), now);
  EXPECT_EQ(saturating_add(now, -5s), now);
  EXPECT_EQ(saturating_add(now, 15s), now + 15s);
  EXPECT_EQ(saturating_add(now, longest_wait), now + longest_wait);
  EXPECT_EQ(saturating_add(now, std::chrono::seconds::max()), max);
  EXPECT_EQ(saturating_add(now, std::chrono::hours::max()), max);
  EXPECT_EQ(saturating_add(now, std::chrono::nanoseconds::max()), max);
  EXPECT_EQ(saturating_add(max, 1ns), max);
  EXPECT_EQ(saturating_add(max - 1s, 2s), max);
}

TEST(Clock, SecondsOrNever) {
  EXPECT_EQ(seconds_or_never(0), 0s);
  EXPECT_EQ(seconds_or_never(15), 15s);
  const auto limit = static_cast<std::uint64_t>(longest_wait.count());
  EXPECT_EQ(seconds_or_never(limit), longest_wait);
  EXPECT_EQ(seconds_or_never(limit + 1), std::nullopt);
  EXPECT_EQ(seconds_or_never(18446744073709551615ull), std::nullopt);
}

TEST(Clock, Rfc3339Utc) {
  using std::chrono::system_clock;
  const auto second = system_clock::time_point(std::chrono::seconds(1735787045));  // 2025-01-02T03:04:05Z
  struct Case {
    system_clock::time_point t;
    Fraction fraction;
    const char* text;
  };
  const Case cases[] = {
      {second, Fraction::micros, "2025-01-02T03:04:05.000000Z"},
      {second + 123456789ns, Fraction::micros, "2025-01-02T03:04:05.123456Z"},
      {second, Fraction::trimmed_nanos, "2025-01-02T03:04:05Z"},
      {second + 100ms, Fraction::trimmed_nanos, "2025-01-02T03:04:05.1Z"},
      {second + 123456789ns, Fraction::trimmed_nanos, "2025-01-02T03:04:05.123456789Z"},
      {system_clock::time_point(std::chrono::seconds(0)), Fraction::micros, "1970-01-01T00:00:00.000000Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rfc3339_utc(c.t, c.fraction), c.text);
  }
  EXPECT_GT(unix_seconds_now(), 1700000000);
}

}  // namespace
}  // namespace wardend::clock
