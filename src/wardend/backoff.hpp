// The reconnect back-off of the run loop: 500 ms doubling to 30 s, back to 500 ms after an attempt that
// lasted a minute, and 0 to 499 ms of jitter on every wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>

namespace wardend {

class ReconnectBackoff {
 public:
  using clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds initial{500};
  static constexpr std::chrono::milliseconds cap{30000};
  static constexpr std::chrono::seconds reset_after{60};

  // The wait before the next attempt, for an attempt that started at `attempt_start` and ended at `now`;
  // advances the base for the attempt after.
  std::chrono::milliseconds next_wait(clock::time_point attempt_start, clock::time_point now, std::uint64_t random) {
    if (now - attempt_start >= reset_after) base_ = initial;
    auto wait = base_ + std::chrono::milliseconds(random % 500);
    base_ = std::min(base_ * 2, cap);
    return wait;
  }
  std::chrono::milliseconds next_wait(clock::time_point attempt_start) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return next_wait(attempt_start, clock::now(), rng());
  }
  std::chrono::milliseconds base() const { return base_; }

 private:
  std::chrono::milliseconds base_ = initial;
};

}  // namespace wardend
