// A failure kept as a value (`attempt`) and the context added around an awaited piece of work.
#include "base/async/attempt.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/async/time.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace wardend::async {
namespace {

using namespace std::chrono_literals;
using boost::system::system_error;

awaitable<int> answer() {
  co_await sleep_for(1ms);
  co_return 42;
}

awaitable<int> failing(std::exception_ptr error) {
  co_await sleep_for(1ms);
  std::rethrow_exception(error);
}

// The cases below treat an operation_aborted system_error as a cancellation: `is_cancellation`
// must report it so, and `attempt` lets it through instead of keeping it.
std::exception_ptr aborted() { return std::make_exception_ptr(system_error(asio::error::operation_aborted)); }

class AttemptTest : public ::testing::Test {
 protected:
  Runtime rt{2};
};

TEST_F(AttemptTest, KeepsTheResultOrTheFailureAndLetsACancellationThrough) {
  struct Case {
    const char* name;
    std::exception_ptr thrown;  // null: the body returns 42
    bool passes_through;        // the failure reaches the caller instead of the outcome
  };
  // A connection_refused error is a system_error too, yet it is kept as an outcome; only
  // cancellations pass, including one wrapped in `multiple_exceptions` as a race reports it.
  const std::vector<Case> cases{
      {"a result", nullptr, false},
      {"a failure of the work", std::make_exception_ptr(std::runtime_error("disk full")), false},
      {"an error code that is no cancellation", std::make_exception_ptr(system_error(asio::error::connection_refused)),
       false},
      {"a cancellation", aborted(), true},
      {"a cancellation reported by a race", std::make_exception_ptr(asio::multiple_exceptions(aborted())), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt.block_on([](Case c) -> awaitable<void> {
      // A null `thrown` picks `answer`, so the same loop covers the success case with its 42.
      auto body = c.thrown ? failing(c.thrown) : answer();
      std::exception_ptr escaped;
      Outcome<int> outcome;
      try {
        // Only a failure that escapes `attempt` lands in the catch; every other failure must come
        // back inside the outcome.
        outcome = co_await attempt(std::move(body));
      } catch (...) {
        escaped = std::current_exception();
      }
      if (c.passes_through) {
        EXPECT_TRUE(escaped);
        EXPECT_TRUE(is_cancellation(escaped));
        co_return;
      }
      EXPECT_FALSE(escaped);
      EXPECT_EQ(outcome.failed(), c.thrown != nullptr);
      // The kept error must be the very exception thrown, compared as an exception_ptr, not a
      // wrapped or rebuilt one.
      EXPECT_EQ(outcome.error, c.thrown);
      if (!c.thrown) {
        EXPECT_EQ(std::move(outcome).get(), 42);
      }
    }(c));
  }
}

TEST_F(AttemptTest, AWorkWithoutResultSaysItFinished) {
  rt.block_on([]() -> awaitable<void> {
    auto outcome = co_await attempt(sleep_for(1ms));
    EXPECT_FALSE(outcome.failed());
    // For work without a result, `value` still converts to true, which is how finishing is told
    // apart.
    EXPECT_TRUE(outcome.value);
  }());
}

TEST_F(AttemptTest, ACancelledCallerStopsInsteadOfGettingAnOutcome) {
  rt.block_on([]() -> awaitable<void> {
    std::atomic<int> outcomes{0};
    std::atomic<bool> aborted{false};
    auto ex = co_await asio::this_coro::executor;
    // The task takes both atomics by reference; they outlive it because this coroutine stays until
    // `aborted` is set or the poll below gives up.
    Task waiting = Task::spawn(ex, [](std::atomic<int>& outcomes, std::atomic<bool>& aborted) -> awaitable<void> {
      try {
        co_await attempt(sleep_forever());
        ++outcomes;
      } catch (const system_error& e) {
        aborted = is_cancellation(e);
      }
    }(outcomes, aborted));
    // The 10ms gives the task time to be suspended in `sleep_forever` before it is released.
    co_await sleep_for(10ms);
    { auto gone = std::move(waiting); }  // releasing the task cancels it
    // Polls up to 2000 times 5ms, about 10 seconds, for the cancellation to reach the task.
    for (int i = 0; i < 2000 && !aborted; ++i) co_await sleep_for(5ms);
    EXPECT_TRUE(aborted);
    // Zero shows `attempt` threw into the cancelled caller rather than handing it an outcome.
    EXPECT_EQ(outcomes.load(), 0);
  }());
}

TEST_F(AttemptTest, WithContextNamesWhatWasBeingDoneAroundAnyFailure) {
  rt.block_on([]() -> awaitable<void> {
    int value = co_await with_context_async("failed to ask", answer());
    EXPECT_EQ(value, 42);

    // Unlike `attempt`, the context wraps a cancellation as well as a plain failure: both arrive
    // as Error.
    for (auto thrown : {std::make_exception_ptr(std::runtime_error("refused")), aborted()}) {
      std::exception_ptr caught;
      int line = 0;
      try {
        // `line` is the co_await below, so `where()` must name the caller's line.
        line = __LINE__ + 1;
        co_await with_context_async("failed to ask", failing(thrown));
      } catch (const Error&) {
        caught = std::current_exception();
      }
      EXPECT_TRUE(caught);
      if (!caught) continue;
      EXPECT_EQ(error_message(caught), "failed to ask");
      try {
        std::rethrow_exception(caught);
      } catch (const Error& e) {
        EXPECT_EQ(e.cause(), thrown);
        EXPECT_EQ(e.where().line(), static_cast<unsigned>(line));  // the caller's place, not the helper's
      }
    }
  }());
}

}  // namespace
}  // namespace wardend::async
