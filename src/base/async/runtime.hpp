// The runtime: one io_context run by N worker threads (and, once something asks for it, a lane: see lane.hpp). N is WARDEND_WORKER_THREADS when that is a positive
// whole number, else the CPUs this process may run on (affinity included), at least 1. Tasks are spawned with
// Task::spawn, each on a strand of its own. Releasing the runtime stops it: pending tasks are destroyed
// (cancelled) and running blocking work is waited for (`shutdown` bounds that wait). Failing to start a
// worker thread throws std::system_error with the threads already started stopped again.
#pragma once

#include "base/async/wait.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace wardend::async {

namespace detail {

// Awaits `body` and keeps its result where the caller reads it.
template <class T>
awaitable<void> keep_value(awaitable<T> body, std::shared_ptr<std::optional<T>> kept) {
  auto value = co_await std::move(body);
  kept->emplace(std::move(value));
}

}  // namespace detail

// The worker count for a value of WARDEND_WORKER_THREADS (nullptr when unset).
std::size_t worker_threads_for(const char* configured);
std::size_t worker_threads_from_env();

class Runtime {
 public:
  explicit Runtime(std::size_t threads = worker_threads_from_env());
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return context_.get_executor(); }
  asio::io_context& context() { return context_; }
  std::size_t threads() const { return workers_.size(); }

  // Runs `body` on a strand of its own and waits for its result. Call from outside the runtime's threads.
  template <class T>
  T block_on(awaitable<T> body) {
    if constexpr (std::is_void_v<T>) {
      run_to_end(std::move(body));
    } else {
      auto kept = std::make_shared<std::optional<T>>();
      run_to_end(detail::keep_value(std::move(body), kept));
      return std::move(**kept);
    }
  }

  void stop();

  // Stops the runtime, then waits at most `grace` for running blocking work. Returns how many blocking jobs
  // were still queued or running when it gave up (0: all finished). A job stuck in the kernel (a write to a
  // FIFO nobody reads, a hung network file system) must not keep the process alive for ever.
  std::size_t shutdown(std::chrono::milliseconds grace);

 private:
  // `block_on` without a result, compiled once: spawning with a future cost over a second to compile for each
  // result type in every unit that blocked on one. Whatever the body throws is thrown here.
  void run_to_end(awaitable<void> body);

  asio::io_context context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> workers_;
};

}  // namespace wardend::async
