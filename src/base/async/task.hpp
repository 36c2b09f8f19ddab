// Task: a coroutine running on a strand of its own. Releasing (or `abort`ing) the handle cancels it with
// terminal cancellation, so it ends at its next wait; every primitive in base/async honours that. An exception
// that escapes a task other than the abort itself is a crash: it is logged as an error and the process aborts.
// TaskSet: a group of tasks aborted together when the set is released, and joined with a bound.
#pragma once

#include "base/async/wait.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

namespace wardend::async {

namespace detail {
struct TaskState;
}

class Task {
 public:
  Task() = default;
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept;
  ~Task() { abort(); }

  // Starts `body` on a new strand of `executor`'s io_context (never nested in the caller's strand).
  static Task spawn(const asio::any_io_executor& executor, awaitable<void> body);

  // Asks the task to stop; it ends at its next wait. Harmless once it has finished.
  void abort();

  // Lets the task run on with no owner; its failures are still crash reports.
  void detach() { state_.reset(); }

  bool finished() const;

  // Completes once the task has ended, however it ended.
  awaitable<void> join() const { return join_state(state_); }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  static awaitable<void> join_state(std::shared_ptr<detail::TaskState> state);
  static bool finished_state(const std::shared_ptr<detail::TaskState>& state);
  std::shared_ptr<detail::TaskState> state_;
};

class TaskSet {
 public:
  TaskSet() = default;
  TaskSet(TaskSet&&) noexcept = default;
  TaskSet& operator=(TaskSet&&) noexcept = default;
  ~TaskSet() = default;  // releasing the tasks aborts them

  void spawn(const asio::any_io_executor& executor, awaitable<void> body);
  void abort_all();
  std::size_t live();  // tasks that have not finished

  // Waits for every task spawned so far to end, for at most `limit`: true when all ended in time. The tasks
  // still running then are left running (abort_all ends them). The set must outlive the wait.
  awaitable<bool> join(std::chrono::steady_clock::duration limit);

 private:
  void prune();
  std::vector<Task> tasks_;
};

}  // namespace wardend::async
