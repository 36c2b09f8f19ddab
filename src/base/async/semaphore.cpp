/*
 * Counts permits under a mutex in state that the semaphore and every permit keep alive. Waiters
 * queue a wait cell each; releasing a permit adds one back and wakes one waiter, which then
 * retries the count in acquire's loop.
 */
#include "base/async/semaphore.hpp"

namespace wardend::async {

struct Semaphore::State {
  std::mutex mutex;
  std::size_t available;
  std::deque<std::shared_ptr<detail::WaitCell>> waiters;
};

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<State>()) { state_->available = permits; }

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Semaphore::Permit::release() {
  if (!state_) return;
  // Taking the state first makes a second release, or the destructor after an explicit release, do
  // nothing.
  auto state = std::move(state_);
  state_.reset();
  std::lock_guard lock(state->mutex);
  ++state->available;
  detail::wake_one(state->waiters);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  std::lock_guard lock(state_->mutex);
  if (state_->available == 0) return std::nullopt;
  --state_->available;
  return Permit(state_);
}

awaitable<Semaphore::Permit> Semaphore::acquire() {
  // A woken waiter may find the permit already taken by try_acquire, so it checks the count again
  // and queues anew.
  for (;;) {
    auto cell = detail::WaitCell::make();
    {
      std::lock_guard lock(state_->mutex);
      if (state_->available > 0) {
        --state_->available;
        co_return Permit(state_);
      }
      state_->waiters.push_back(cell);
    }
    bool aborted = co_await detail::wait_in(state_->mutex, state_->waiters, cell);  // rule 1
    if (aborted) {
      // The wake-up was meant for a permit this task no longer wants: pass it on.
      std::lock_guard lock(state_->mutex);
      // Passed on only when a permit is still free to give.
      if (state_->available > 0) detail::wake_one(state_->waiters);
      detail::throw_aborted();
    }
  }
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

}  // namespace wardend::async
