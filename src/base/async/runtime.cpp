/*
 * Chooses the worker count and runs one io_context on that many threads. Stopping stops the lane,
 * drops the work guard, stops the context and joins the workers; the destructor and `shutdown`
 * then wait for blocking work, `shutdown` for at most its grace.
 */
#include "base/async/runtime.hpp"

#include "base/async/blocking.hpp"
#include "base/async/lane.hpp"

#include <sched.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace wardend::async {

std::size_t worker_threads_for(const char* configured) {
  if (configured != nullptr) {
    std::string_view text(configured);
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // The whole text must parse as a number above zero: "12" gives 12, while "12x", "", "0" and
    // "-3" fall through to the CPUs this process may run on.
    if (ec == std::errc() && end == text.data() + text.size() && !text.empty() && n > 0) return n;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  // hardware_concurrency may return 0 when unknown, so at least one thread is kept.
  unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? hw : 1;
}

std::size_t worker_threads_from_env() { return worker_threads_for(std::getenv("WARDEND_WORKER_THREADS")); }

Runtime::Runtime(std::size_t threads) : guard_(context_.get_executor()) {
  if (threads == 0) threads = 1;
  workers_.reserve(threads);
  try {
    for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { context_.run(); });
  } catch (...) {
    // The threads already running must be joined before the failure leaves the constructor: a joinable
    // std::thread destroyed during unwinding terminates the process.
    stop();
    throw;
  }
}

Runtime::~Runtime() {
  stop();
  BlockingPool::shared().wait_idle();
}

std::size_t Runtime::shutdown(std::chrono::milliseconds grace) {
  stop();
  return BlockingPool::shared().wait_idle_for(grace);
}

void Runtime::run_to_end(awaitable<void> body) {
  // get blocks this thread until the body ends and rethrows whatever the body threw.
  asio::co_spawn(asio::make_strand(context_), std::move(body), asio::use_future).get();
}

void Runtime::stop() {
  stop_lane(context_);
  // Dropping the guard lets run return once work runs out; stop makes it return at once.
  guard_.reset();
  context_.stop();
  // The joinable check lets stop run again, as the destructor does after `shutdown`, without
  // joining a thread twice.
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
}

}  // namespace wardend::async
