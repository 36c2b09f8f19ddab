// The one parking mechanism behind every async primitive here: a cell that one coroutine (or any Asio
// operation) waits on and that any thread wakes at most once. Waking before the wait starts is remembered.
// Completion is always posted to the waiter's own executor, never run inline on the waking thread, and the
// wait ends with operation_aborted when the waiting operation is cancelled through its cancellation slot.
//
// Every coroutine here keeps the rules of base/async/README.md.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <memory>
#include <mutex>
#include <exception>
#include <optional>
#include <unordered_map>
#include <utility>

namespace wardend::async {

namespace asio = boost::asio;
using boost::system::error_code;
template <class T = void>
using awaitable = asio::awaitable<T>;

namespace detail {

class WaitCell;

// Knows the cells parked on one execution context, so that shutting the context down destroys their handlers
// (and with them the coroutines waiting there), as it does for its own pending operations.
class ParkedCells : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit ParkedCells(asio::execution_context& context) : service(context) {}

  void add(const std::shared_ptr<WaitCell>& cell) {
    std::lock_guard lock(mutex_);
    cells_.emplace(cell.get(), cell);
  }
  void remove(WaitCell* cell) {
    std::lock_guard lock(mutex_);
    cells_.erase(cell);
  }

 private:
  void shutdown() override;

  std::mutex mutex_;
  std::unordered_map<WaitCell*, std::weak_ptr<WaitCell>> cells_;
};

class WaitCell : public std::enable_shared_from_this<WaitCell> {
 public:
  using Handler = asio::any_completion_handler<void(error_code)>;

  static std::shared_ptr<WaitCell> make() { return std::make_shared<WaitCell>(); }

  // Wakes the waiter, now or as soon as it waits. False when it was already woken or has given up (cancelled),
  // so that the caller can hand the wake-up to someone else.
  bool wake() { return finish(error_code{}, State::woken); }

  // Gives up on behalf of the waiter: a pending wait ends with operation_aborted, a later wake is refused.
  bool abandon() { return finish(asio::error::operation_aborted, State::aborted); }

  // Destroys a pending handler without running it (its context is shutting down).
  void drop() {
    std::unique_lock lock(mutex_);
    if (state_ != State::waiting) return;
    state_ = State::aborted;
    Handler handler;
    handler.swap(handler_);
    executor_ = nullptr;
    parked_ = nullptr;
    lock.unlock();
  }

  template <class Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [self = shared_from_this()](auto handler) {
          // Taken before type erasure: the erased executor type cannot be posted to.
          asio::any_io_executor ex = asio::prefer(asio::get_associated_executor(handler, asio::system_executor()),
                                                  asio::execution::outstanding_work.tracked);
          self->park(Handler(std::move(handler)), std::move(ex));
        },
        token);
  }

  awaitable<void> wait() { co_await async_wait(asio::use_awaitable); }

 private:
  enum class State { idle, waiting, woken, aborted };

  void park(Handler handler, asio::any_io_executor ex) {
    std::unique_lock lock(mutex_);
    if (state_ == State::woken || state_ == State::aborted) {
      error_code ec = state_ == State::woken ? error_code{} : error_code(asio::error::operation_aborted);
      lock.unlock();
      post_completion(std::move(handler), std::move(ex), ec);
      return;
    }
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      // The slot is emitted on the waiter's own executor, which is also where the completion runs.
      slot.assign([weak = weak_from_this()](asio::cancellation_type) {
        if (auto self = weak.lock()) self->abandon();
      });
    }
    parked_ = &asio::use_service<ParkedCells>(asio::query(ex, asio::execution::context));
    parked_->add(shared_from_this());
    executor_ = std::move(ex);
    handler_.swap(handler);  // (Boost 1.81's move assignment of any_completion_handler recurses forever)
    state_ = State::waiting;
  }

  bool finish(error_code ec, State to) {
    std::unique_lock lock(mutex_);
    if (state_ == State::woken || state_ == State::aborted) return false;
    bool was_waiting = state_ == State::waiting;
    state_ = to;
    if (!was_waiting) return true;
    Handler handler;
    handler.swap(handler_);
    if (parked_) parked_->remove(this);
    parked_ = nullptr;
    auto ex = std::move(executor_);
    executor_ = nullptr;
    lock.unlock();
    post_completion(std::move(handler), std::move(ex), ec);
    return true;
  }

  static void post_completion(Handler handler, asio::any_io_executor ex, error_code ec) {
    asio::post(ex, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
  }

  std::mutex mutex_;
  State state_ = State::idle;
  Handler handler_;
  asio::any_io_executor executor_;  // the waiter's, tracking work while it waits
  ParkedCells* parked_ = nullptr;
};

// Wakes the first waiter of `list` that still accepts a wake-up, removing every waiter it passes.
// Returns false when nobody took it. Call with the owner's lock held.
template <class List>
bool wake_one(List& list) {
  while (!list.empty()) {
    auto cell = std::move(list.front());
    list.pop_front();
    if (cell->wake()) return true;
  }
  return false;
}

template <class List>
void wake_all(List& list) {
  while (!list.empty()) {
    list.front()->wake();
    list.pop_front();
  }
}

template <class List>
void forget(List& list, const std::shared_ptr<WaitCell>& cell) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (*it == cell) {
      list.erase(it);
      return;
    }
  }
}

// Waits on `cell`, which the caller has queued in `list` under `mutex`. A cancelled wait takes the cell out of
// the list and throws operation_aborted. Returns true when the cell was woken but the waiting coroutine has
// been cancelled meanwhile: the caller must then hand the wake-up on and throw (see `cancelled`).
inline awaitable<bool> cancelled();

template <class List>
awaitable<bool> wait_in(std::mutex& mutex, List& list, std::shared_ptr<WaitCell> cell) {
  try {
    co_await cell->wait();
  } catch (...) {
    std::lock_guard lock(mutex);
    forget(list, cell);
    throw;
  }
  co_return co_await cancelled();
}

inline void ParkedCells::shutdown() {
  std::unordered_map<WaitCell*, std::weak_ptr<WaitCell>> cells;
  {
    std::lock_guard lock(mutex_);
    cells.swap(cells_);
  }
  for (auto& [raw, weak] : cells) {
    if (auto cell = weak.lock()) cell->drop();
  }
}

// True when the calling coroutine has been asked to stop. A waiter that was woken but has also been
// cancelled hands its wake-up back instead of consuming it, so that a `||` race never loses one.
inline awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace detail

// The failure behind a `||` race of awaitables that no branch won: Asio reports it as multiple_exceptions
// around the first branch's exception (a nested race wraps it once more). Any other failure as it is.
inline std::exception_ptr first_failure(std::exception_ptr error) {
  for (;;) {
    try {
      std::rethrow_exception(error);
    } catch (const asio::multiple_exceptions& e) {
      auto first = e.first_exception();
      if (!first) return error;
      error = std::move(first);
    } catch (...) {
      return error;
    }
  }
}

// True for the error a cancelled wait ends with, also when a race whose branches were all cancelled
// reports it.
inline bool is_cancellation(const error_code& ec) { return ec == asio::error::operation_aborted; }
inline bool is_cancellation(const boost::system::system_error& e) { return is_cancellation(e.code()); }
inline bool is_cancellation(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(first_failure(error));
  } catch (const boost::system::system_error& e) {
    return is_cancellation(e);
  } catch (...) {
    return false;
  }
}

namespace detail {

[[noreturn]] inline void throw_aborted() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace detail
}  // namespace wardend::async
