#include "base/async/task.hpp"

#include "base/async/time.hpp"

#include "base/error.hpp"
#include "base/log.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>

namespace wardend::async {

namespace detail {

struct TaskState {
  explicit TaskState(asio::any_io_executor ex) : strand(std::move(ex)) {}
  asio::any_io_executor strand;
  asio::cancellation_signal signal;  // touched only on the strand
  std::mutex mutex;
  bool finished = false;
  std::deque<std::shared_ptr<WaitCell>> joiners;
};

namespace {

// Rethrowing where no exception may pass ends in std::terminate with the exception active, so the process's
// terminate handler (the crash report) sees it.
[[noreturn]] void crash(const std::exception_ptr& error) noexcept { std::rethrow_exception(error); }

void on_finished(const std::shared_ptr<TaskState>& state, const std::exception_ptr& error) {
  if (error && !is_cancellation(error)) {
    std::string chain;
    for (const auto& m : error_chain(error)) chain += (chain.empty() ? "" : ": ") + m;
    log::error("wardend::async", "a task failed with an uncaught exception; aborting",
               {{"error", chain}, {"report_name", "daemon.task_panicked"}, {"report_severity", "fatal"}});
    crash(error);
  }
  std::lock_guard lock(state->mutex);
  state->finished = true;
  wake_all(state->joiners);
}

}  // namespace
}  // namespace detail

Task& Task::operator=(Task&& other) noexcept {
  if (this != &other) {
    abort();
    state_ = std::move(other.state_);
  }
  return *this;
}

namespace {

// The io_context's own executor when `ex` runs on one (it may be another task's strand): a strand made on top
// of a strand would run every task spawned from one task one at a time.
asio::any_io_executor base_executor(const asio::any_io_executor& ex) {
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return base_executor(s->get_inner_executor());
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
  return ex;
}

}  // namespace

Task Task::spawn(const asio::any_io_executor& executor, awaitable<void> body) {
  Task task;
  task.state_ = std::make_shared<detail::TaskState>(asio::make_strand(base_executor(executor)));
  auto state = task.state_;
  asio::co_spawn(state->strand, std::move(body),
                 asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr error) {
                   detail::on_finished(state, error);
                 }));
  return task;
}

void Task::abort() {
  if (!state_) return;
  auto state = std::move(state_);
  state_.reset();
  if (finished_state(state)) return;
  asio::post(state->strand, [state] { state->signal.emit(asio::cancellation_type::terminal); });
}

bool Task::finished_state(const std::shared_ptr<detail::TaskState>& state) {
  std::lock_guard lock(state->mutex);
  return state->finished;
}

bool Task::finished() const { return !state_ || finished_state(state_); }

awaitable<void> Task::join_state(std::shared_ptr<detail::TaskState> state) {
  if (!state) co_return;
  auto cell = detail::WaitCell::make();
  {
    std::lock_guard lock(state->mutex);
    if (state->finished) co_return;
    state->joiners.push_back(cell);
  }
  bool aborted = co_await detail::wait_in(state->mutex, state->joiners, cell);  // rule 1
  if (aborted) detail::throw_aborted();
}

void TaskSet::spawn(const asio::any_io_executor& executor, awaitable<void> body) {
  prune();
  tasks_.push_back(Task::spawn(executor, std::move(body)));
}

void TaskSet::abort_all() { tasks_.clear(); }

awaitable<bool> TaskSet::join(std::chrono::steady_clock::duration limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Taken before the first wait: a task spawned while this waits is not waited for.
  std::vector<awaitable<void>> joins;
  joins.reserve(tasks_.size());
  for (const auto& task : tasks_) joins.push_back(task.join());
  for (auto& join : joins) {
    bool ended = co_await within_until(deadline, std::move(join));
    if (!ended) co_return false;
  }
  co_return true;
}

std::size_t TaskSet::live() {
  prune();
  return tasks_.size();
}

void TaskSet::prune() {
  std::erase_if(tasks_, [](const Task& t) { return t.finished(); });
}

}  // namespace wardend::async
