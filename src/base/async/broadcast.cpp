#include "base/async/broadcast.hpp"

namespace wardend::async {

Broadcast::Ticket Broadcast::prepare() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

void Broadcast::notify_all() {
  std::lock_guard lock(mutex_);
  ++generation_;
  detail::wake_all(waiters_);
}

awaitable<void> Broadcast::wait(Ticket ticket) {
  auto cell = detail::WaitCell::make();
  {
    std::lock_guard lock(mutex_);
    if (generation_ != ticket) co_return;
    waiters_.push_back(cell);
  }
  // Every waiter is woken by a notify, so a cancelled one has no wake-up to hand on.
  bool aborted = co_await detail::wait_in(mutex_, waiters_, cell);  // rule 1
  if (aborted) detail::throw_aborted();
}

}  // namespace wardend::async
