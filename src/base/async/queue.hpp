// BoundedQueue<T>: a multi-sender, single-receiver queue of at most `capacity` items. Senders wait while it is
// full. When every Sender is gone, the receiver still drains what is queued and then sees the end (nullopt).
// When the Receiver closes (or is released), every pending and later send fails (returns false).
#pragma once

#include "base/async/wait.hpp"

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace wardend::async {

template <class T>
class BoundedQueue {
  struct State {
    std::mutex mutex;
    std::deque<T> items;
    std::size_t capacity = 1;
    std::size_t senders = 1;
    bool closed = false;  // by the receiver
    std::deque<std::shared_ptr<detail::WaitCell>> send_waiters;
    std::deque<std::shared_ptr<detail::WaitCell>> recv_waiters;
  };

 public:
  enum class TrySend { sent, full, closed };

  class Sender {
   public:
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) {
      if (state_) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
      }
    }
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender other) noexcept {
      std::swap(state_, other.state_);
      return *this;
    }
    ~Sender() { reset(); }

    // Queues `item`, waiting for room. False when the receiver has closed. Throws operation_aborted when
    // cancelled, with nothing queued.
    awaitable<bool> send(T item) {
      for (;;) {
        auto cell = detail::WaitCell::make();
        {
          std::lock_guard lock(state_->mutex);
          if (state_->closed) co_return false;
          if (state_->items.size() < state_->capacity) {
            state_->items.push_back(std::move(item));
            detail::wake_one(state_->recv_waiters);
            co_return true;
          }
          state_->send_waiters.push_back(cell);
        }
        co_await park(state_, cell, &State::send_waiters);
      }
    }

    TrySend try_send(T& item) {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) return TrySend::closed;
      if (state_->items.size() >= state_->capacity) return TrySend::full;
      state_->items.push_back(std::move(item));
      detail::wake_one(state_->recv_waiters);
      return TrySend::sent;
    }

    bool is_closed() const {
      std::lock_guard lock(state_->mutex);
      return state_->closed;
    }

    void reset() {
      if (!state_) return;
      auto state = std::move(state_);
      state_.reset();
      std::lock_guard lock(state->mutex);
      if (--state->senders == 0) detail::wake_all(state->recv_waiters);
    }

   private:
    friend class BoundedQueue;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver other) noexcept {
      std::swap(state_, other.state_);
      return *this;
    }
    ~Receiver() {
      if (state_) close();
    }

    // The next item; nullopt once every sender is gone and the queue is drained.
    awaitable<std::optional<T>> recv() {
      for (;;) {
        auto cell = detail::WaitCell::make();
        {
          std::lock_guard lock(state_->mutex);
          if (auto item = take_locked()) co_return item;
          if (state_->senders == 0) co_return std::nullopt;
          state_->recv_waiters.push_back(cell);
        }
        co_await park(state_, cell, &State::recv_waiters);
      }
    }

    std::optional<T> try_recv() {
      std::lock_guard lock(state_->mutex);
      return take_locked();
    }

    // Refuses further sends; what is queued can still be received.
    void close() {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      detail::wake_all(state_->send_waiters);
    }

   private:
    friend class BoundedQueue;
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}

    std::optional<T> take_locked() {
      if (state_->items.empty()) return std::nullopt;
      std::optional<T> item(std::move(state_->items.front()));
      state_->items.pop_front();
      detail::wake_one(state_->send_waiters);
      return item;
    }

    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> open(std::size_t capacity) {
    auto state = std::make_shared<State>();
    state->capacity = capacity == 0 ? 1 : capacity;
    return {Sender(state), Receiver(state)};
  }

 private:
  using WaitList = std::deque<std::shared_ptr<detail::WaitCell>>;

  // Waits on `cell`; a wake-up that arrives for a cancelled waiter goes to the next one in the list.
  static awaitable<void> park(std::shared_ptr<State> state, std::shared_ptr<detail::WaitCell> cell,
                              WaitList State::*list) {
    bool aborted = co_await detail::wait_in(state->mutex, (*state).*list, cell);  // rule 1
    if (aborted) {
      std::lock_guard lock(state->mutex);
      detail::wake_one((*state).*list);
      detail::throw_aborted();
    }
  }
};

}  // namespace wardend::async
