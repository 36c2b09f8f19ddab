/*
 * notify_one hands the signal to a queued waiter, or keeps it as the single permit when nobody is
 * queued.
 */
#include "base/async/notify.hpp"

namespace wardend::async {

void Notify::notify_one() {
  std::lock_guard lock(mutex_);
  if (!detail::wake_one(waiters_)) permit_ = true;
}

awaitable<void> Notify::wait() {
  auto cell = detail::WaitCell::make();
  {
    std::lock_guard lock(mutex_);
    if (permit_) {
      permit_ = false;
      co_return;
    }
    waiters_.push_back(cell);
  }
  bool aborted = co_await detail::wait_in(mutex_, waiters_, cell);  // rule 1
  if (aborted) {
    // A cancelled waiter passes a signal on instead of keeping it.
    notify_one();
    detail::throw_aborted();
  }
}

}  // namespace wardend::async
