// The clock helpers, the time-limited race, running on another strand and the bounded join, each on a
// multi-threaded runtime (run these under TSan too).
#include "base/async/lane.hpp"
#include "base/async/run_on.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/async/time.hpp"

#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <chrono>
#include <stdexcept>
#include <string>

namespace wardend::async {
namespace {

using namespace std::chrono_literals;

class AsyncTime : public ::testing::Test {
 protected:
  Runtime rt{4};
};

awaitable<int> answer_after(Clock::duration d, int value) {
  co_await sleep_for(d);
  co_return value;
}

awaitable<int> fail_after(Clock::duration d) {
  co_await sleep_for(d);
  throw std::runtime_error("the work failed");
}

awaitable<void> done_after(Clock::duration d, std::atomic<bool>& done) {
  co_await sleep_for(d);
  done = true;
}

TEST_F(AsyncTime, WithinGivesTheResultTheTimeoutOrTheFailureAtOnce) {
  rt.block_on([]() -> awaitable<void> {
    auto quick = co_await within(10s, answer_after(1ms, 7));
    EXPECT_EQ(quick, 7);

    auto slow = co_await within(20ms, answer_after(10s, 7));
    EXPECT_FALSE(slow);

    // A failure is not held until the limit: with an hour's limit, holding it would hang the test.
    std::string failure;
    try {
      co_await within(1h, fail_after(1ms));
    } catch (const std::runtime_error& e) {
      failure = e.what();
    }
    EXPECT_EQ(failure, "the work failed");

    std::atomic<bool> done{false};
    bool finished = co_await within(10s, done_after(1ms, done));
    EXPECT_TRUE(finished);
    EXPECT_TRUE(done);
    done = false;
    finished = co_await within(20ms, done_after(10s, done));
    EXPECT_FALSE(finished);  // and the work was cancelled with the race
    co_await sleep_for(30ms);
    EXPECT_FALSE(done);

    auto passed = co_await within_until(Clock::now() - 1s, answer_after(1s, 1));
    EXPECT_FALSE(passed);
  }());
}

TEST_F(AsyncTime, SleepsEndAtTheirTimeOrByCancellation) {
  rt.block_on([]() -> awaitable<void> {
    auto started = Clock::now();
    co_await sleep_for(20ms);
    EXPECT_GE(Clock::now() - started, 20ms);
    co_await sleep_for(-1s);  // at once
    co_await sleep_until(Clock::now() - 1s);
    auto forever = co_await within(20ms, sleep_forever());
    EXPECT_FALSE(forever);
  }());
  // A sleeping task that is released ends at its wait.
  std::atomic<bool> done{false};
  {
    auto task = Task::spawn(rt.executor(), done_after(10s, done));
  }
  rt.block_on(sleep_for(20ms));
  EXPECT_FALSE(done);
}

using Strand = asio::strand<asio::io_context::executor_type>;

awaitable<bool> on_strand(Strand strand) { co_return strand.running_in_this_thread(); }

awaitable<void> run_on_checks(Strand other) {
  bool here = co_await on_strand(other);
  EXPECT_FALSE(here);
  bool there = co_await run_on(other, on_strand(other));
  EXPECT_TRUE(there);
  int value = co_await run_on(other, answer_after(1ms, 5));
  EXPECT_EQ(value, 5);

  std::string failure;
  try {
    co_await run_on(other, fail_after(1ms));
  } catch (const std::runtime_error& e) {
    failure = e.what();
  }
  EXPECT_EQ(failure, "the work failed");

  // Cancelling the wait cancels the body on its strand; the wait ends once the body has (an hour otherwise).
  auto cancelled = co_await within(20ms, run_on(other, answer_after(1h, 1)));
  EXPECT_FALSE(cancelled);
}

TEST_F(AsyncTime, RunOnRunsTheBodyOnTheOtherStrandAndPassesCancellationOn) {
  rt.block_on(run_on_checks(asio::make_strand(rt.context())));
}

awaitable<std::thread::id> thread_after(Clock::duration d) {
  co_await sleep_for(d);
  co_return std::this_thread::get_id();
}

awaitable<void> hold_for_an_hour(std::shared_ptr<int> held) {
  co_await sleep_for(1h);
  (void)held;
}

// One lane per runtime, whichever executor of it asks; a thread none of the workers is; stopped with the
// runtime, its pending work destroyed with it.
TEST_F(AsyncTime, TheLaneIsOneThreadOfItsOwnAndStopsWithItsRuntime) {
  auto lane = lane_of(rt.executor());
  auto context_of = [](const asio::any_io_executor& ex) { return &asio::query(ex, asio::execution::context); };
  EXPECT_EQ(context_of(lane_of(asio::make_strand(rt.executor()))), context_of(lane));
  EXPECT_NE(context_of(lane), context_of(rt.executor()));

  auto first = rt.block_on(run_on(asio::make_strand(lane), thread_after(1ms)));
  auto second = rt.block_on(run_on(asio::make_strand(lane), thread_after(0ms)));
  EXPECT_EQ(first, second);
  for (int i = 0; i < 8; ++i) EXPECT_NE(rt.block_on(thread_after(0ms)), first);

  Runtime other{1};
  EXPECT_NE(context_of(lane_of(other.executor())), context_of(lane));

  auto held = std::make_shared<int>(0);
  {
    Runtime short_lived{1};
    auto task = Task::spawn(lane_of(short_lived.executor()), hold_for_an_hour(held));
    task.detach();
    short_lived.block_on(sleep_for(5ms));
    EXPECT_EQ(held.use_count(), 2);
  }
  EXPECT_EQ(held.use_count(), 1);
}

TEST_F(AsyncTime, TaskSetJoinWaitsForEveryTaskWithinItsBound) {
  std::atomic<bool> quick{false}, slow{false};
  TaskSet set;
  set.spawn(rt.executor(), done_after(1ms, quick));
  set.spawn(rt.executor(), done_after(20ms, quick));
  bool all = rt.block_on(set.join(10s));
  EXPECT_TRUE(all);
  EXPECT_TRUE(quick);
  EXPECT_EQ(set.live(), 0u);

  set.spawn(rt.executor(), done_after(1h, slow));
  all = rt.block_on(set.join(30ms));  // a join that ignored its bound would hang here
  EXPECT_FALSE(all);
  EXPECT_EQ(set.live(), 1u);  // left running by the join
  set.abort_all();
  EXPECT_FALSE(slow);

  // The join itself ends by cancellation, leaving the tasks alone.
  set.spawn(rt.executor(), done_after(10s, slow));
  auto joined = rt.block_on(within(20ms, set.join(10s)));
  EXPECT_FALSE(joined);
  EXPECT_EQ(set.live(), 1u);
  all = rt.block_on(set.join(0ms));
  EXPECT_FALSE(all);
}

}  // namespace
}  // namespace wardend::async
