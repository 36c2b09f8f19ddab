// Two names exchanged over and over (one rename that swaps them, so each always names something) on a thread of
// its own, for racing a path's check against its use.
#pragma once

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <thread>
#include <utility>

namespace wardend::testing {

// Runs from construction until destruction, which stops and joins it.
class NameExchanger {
 public:
  NameExchanger(std::filesystem::path a, std::filesystem::path b)
      : a_(std::move(a)), b_(std::move(b)), thread_([this] {
          while (!stop_) {
            if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0) ++swaps_;
            std::this_thread::yield();
          }
        }) {}
  NameExchanger(const NameExchanger&) = delete;
  NameExchanger& operator=(const NameExchanger&) = delete;
  ~NameExchanger() { stop(); }

  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::uint64_t swaps() const { return swaps_; }

 private:
  const std::filesystem::path a_;
  const std::filesystem::path b_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> swaps_{0};
  std::thread thread_;  // last: it starts once the rest is made
};

}  // namespace wardend::testing
