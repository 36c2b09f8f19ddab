#include "wardend/backoff.hpp"

#include <gtest/gtest.h>

namespace wardend {
namespace {

using namespace std::chrono_literals;

TEST(ReconnectBackoff, DoublesToTheCapAndResetsAfterALongAttempt) {
  ReconnectBackoff b;
  auto t0 = ReconnectBackoff::clock::time_point{};
  std::vector<long> waits;
  for (int i = 0; i < 9; ++i) waits.push_back(b.next_wait(t0, t0 + 1s, 0).count());
  EXPECT_EQ(waits, (std::vector<long>{500, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));

  // Jitter adds 0 to 499 ms.
  ReconnectBackoff j;
  EXPECT_EQ(j.next_wait(t0, t0, 499).count(), 999);
  EXPECT_EQ(j.next_wait(t0, t0, 500).count(), 1000);

  // 59 s keeps the doubled base; 60 s resets it, counted from the attempt start.
  ReconnectBackoff r;
  r.next_wait(t0, t0, 0);
  r.next_wait(t0, t0, 0);
  EXPECT_EQ(r.next_wait(t0, t0 + 59s, 0).count(), 2000);
  EXPECT_EQ(r.next_wait(t0, t0 + 60s, 0).count(), 500);
}

}  // namespace
}  // namespace wardend
