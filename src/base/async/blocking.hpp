// The blocking pool: threads for work that would stall a runtime thread (tree copies, audit appends, name
// lookups). It grows on demand up to 512 threads and lets a thread go after it has been idle for a while.
// `run_blocking(fn)` awaits fn's result from a coroutine; cancelling the await ends it at once with
// operation_aborted while fn runs to completion in the background.
#pragma once

#include "base/async/attempt.hpp"
#include "base/async/wait.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <list>
#include <thread>
#include <type_traits>
#include <vector>

namespace wardend::async {

class BlockingPool {
 public:
  static constexpr std::size_t max_threads = 512;

  explicit BlockingPool(std::size_t limit = max_threads,
                        std::chrono::milliseconds keep_idle = std::chrono::seconds(10));
  ~BlockingPool();  // waits for queued and running jobs
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // The process-wide pool.
  static BlockingPool& shared();

  void submit(std::function<void()> job);

  // Waits until no job is queued or running.
  void wait_idle();
  // The same, for at most `limit`; returns how many jobs were still queued or running then (0: idle).
  std::size_t wait_idle_for(std::chrono::milliseconds limit);

  std::size_t threads();  // live threads, for tests

  // Submits `fn` at once and returns the wait for its result. Deliberately not a coroutine, so that the lambda
  // never becomes a coroutine parameter (rule 5 of base/async/README.md).
  template <class F>
  awaitable<std::invoke_result_t<F>> run(F fn) {
    auto [outcome, cell] = start(std::move(fn));
    return await_outcome(std::move(outcome), std::move(cell));
  }

  // The same, except that a cancelled await still waits for `fn` to end: for work whose caller cleans up after
  // it (a layer written into a staging tree that the cancelled pull then removes). The cancellation is seen at
  // the caller's next suspension.
  template <class F>
  awaitable<std::invoke_result_t<F>> run_to_end(F fn) {
    auto [outcome, cell] = start(std::move(fn));
    return await_outcome_uncancelled(std::move(outcome), std::move(cell));
  }

 private:
  // Submits `fn`; its result or failure lands in the outcome, and the cell is woken when it has.
  template <class F>
  auto start(F fn) {
    using R = std::invoke_result_t<F>;
    auto outcome = std::make_shared<Outcome<R>>();
    auto cell = detail::WaitCell::make();
    submit([outcome, cell, fn = std::move(fn)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
        } else {
          outcome->value.emplace(fn());
        }
      } catch (...) {
        outcome->error = std::current_exception();
      }
      cell->wake();
    });
    return std::pair{std::move(outcome), std::move(cell)};
  }

  template <class R>
  static awaitable<R> await_outcome(std::shared_ptr<Outcome<R>> outcome, std::shared_ptr<detail::WaitCell> cell) {
    co_await cell->wait();
    co_return std::move(*outcome).get();
  }

  template <class R>
  static awaitable<R> await_outcome_uncancelled(std::shared_ptr<Outcome<R>> outcome,
                                                std::shared_ptr<detail::WaitCell> cell) {
    co_await cell->async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    co_return std::move(*outcome).get();
  }

  void worker(std::list<std::thread>::iterator self);
  void reap_finished();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  std::size_t limit_;
  std::chrono::milliseconds keep_idle_;
  std::list<std::thread> workers_;
  std::vector<std::thread> finished_;  // threads that let themselves go, to be joined
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
};

template <class F>
awaitable<std::invoke_result_t<F>> run_blocking_to_end(F fn) {  // (see BlockingPool::run_to_end)
  return BlockingPool::shared().run_to_end(std::move(fn));
}

// Runs `fn` on the process-wide blocking pool.
template <class F>
awaitable<std::invoke_result_t<F>> run_blocking(F fn) {  // not a coroutine either (see BlockingPool::run)
  return BlockingPool::shared().run(std::move(fn));
}

}  // namespace wardend::async
