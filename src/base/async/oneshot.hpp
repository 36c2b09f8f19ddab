// OneShot<T>: one value from one Sender to one Receiver. The receiver gets nullopt when the sender is
// released without sending; `send` fails (returns false) when the receiver is already gone.
#pragma once

#include "base/async/wait.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace wardend::async {

template <class T>
class OneShot {
  struct State {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
    std::shared_ptr<detail::WaitCell> waiter;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender other) noexcept {
      std::swap(state_, other.state_);
      return *this;
    }
    ~Sender() { finish(std::nullopt); }

    // Hands the value over; the sender is spent either way.
    bool send(T value) { return finish(std::move(value)); }

   private:
    friend class OneShot;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}

    bool finish(std::optional<T> value) {
      if (!state_) return false;
      auto state = std::move(state_);
      state_.reset();
      std::lock_guard lock(state->mutex);
      state->sender_gone = true;
      if (state->receiver_gone) return false;
      state->value = std::move(value);
      if (state->waiter) state->waiter->wake();
      return state->value.has_value();
    }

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
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
    }

    // The value, or nullopt when the sender went away without one. A cancelled wait loses nothing: the
    // value stays for the next call.
    awaitable<std::optional<T>> recv() {
      auto cell = detail::WaitCell::make();
      {
        std::lock_guard lock(state_->mutex);
        if (state_->sender_gone) co_return std::exchange(state_->value, std::nullopt);
        state_->waiter = cell;
      }
      co_await cell->wait();
      bool cancelled = co_await detail::cancelled();  // rule 1
      if (cancelled) detail::throw_aborted();
      std::lock_guard lock(state_->mutex);
      co_return std::exchange(state_->value, std::nullopt);
    }

   private:
    friend class OneShot;
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> open() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace wardend::async
