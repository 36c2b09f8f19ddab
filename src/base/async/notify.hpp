// A wake-up signal between tasks. `notify_one` wakes one waiting task; when nobody waits, the signal is
// remembered (at most one) and the next `wait` completes at once. Safe to signal from any thread.
#pragma once

#include "base/async/wait.hpp"

#include <deque>
#include <memory>
#include <mutex>

namespace wardend::async {

class Notify {
 public:
  void notify_one();

  // Completes at the next signal, or at once when a signal is remembered. Throws operation_aborted
  // (boost::system::system_error) when cancelled; a cancelled wait consumes no signal.
  awaitable<void> wait();

 private:
  std::mutex mutex_;
  bool permit_ = false;
  std::deque<std::shared_ptr<detail::WaitCell>> waiters_;
};

}  // namespace wardend::async
