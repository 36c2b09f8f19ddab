// The async primitives, each driven from real tasks on a multi-threaded runtime (run these under TSan too).
#include "base/async/blocking.hpp"
#include "base/async/broadcast.hpp"
#include "base/async/notify.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/pipe.hpp"
#include "base/async/queue.hpp"
#include "base/async/runtime.hpp"
#include "base/async/semaphore.hpp"
#include "base/async/socket.hpp"
#include "base/async/task.hpp"
#include "base/async/time.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <latch>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace wardend::async {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Returns the awaitable from sleep_for instead of awaiting it, so this wrapper is a plain function
// and adds no coroutine frame of its own.
awaitable<void> sleep(std::chrono::milliseconds d) { return sleep_for(d); }

// True when `op` is still pending after a short grace period (it is then cancelled).
template <class T>
awaitable<bool> still_blocked(awaitable<T> op) {
  // within yields a value that tests false when the 50 ms limit ran out before op completed, such
  // as an empty result for a value-returning op or false for a void one, so negating it reports a
  // wait that was still pending; a failure of op propagates instead of counting as blocked.
  auto finished = co_await within(50ms, std::move(op));
  co_return !finished;
}

class AsyncTest : public ::testing::Test {
 protected:
  // Four worker threads, so spawned tasks may run on threads other than the test body's, which is
  // why every flag and counter they share with it is std::atomic.
  Runtime rt{4};
};

TEST_F(AsyncTest, NotifyRemembersOneSignalAndWakesAcrossTasks) {
  rt.block_on([]() -> awaitable<void> {
    Notify n;
    n.notify_one();
    n.notify_one();  // still only one remembered
    co_await n.wait();
    // The first wait consumed the single stored signal, so this wait stays pending through the
    // grace period and is then cancelled.
    EXPECT_TRUE(co_await still_blocked(n.wait()));
    // A cancelled wait consumed nothing: the next signal is still delivered.
    n.notify_one();
    co_await n.wait();

    // A waiter on another strand is woken by a signal from this one.
    auto ex = co_await asio::this_coro::executor;
    std::atomic<bool> woke{false};
    // The lambda captures nothing and takes its state as parameters, because parameters are kept
    // in the coroutine frame while captures would live in the closure object that ends with this
    // full expression; n and woke stay alive because the waiter is joined before this scope ends.
    Task waiter = Task::spawn(ex, [](Notify& n, std::atomic<bool>& woke) -> awaitable<void> {
      co_await n.wait();
      woke = true;
    }(n, woke));
    // Even if the waiter has not reached its wait yet, the signal is remembered, so the join below
    // still completes.
    co_await sleep(10ms);
    n.notify_one();
    co_await waiter.join();
    EXPECT_TRUE(woke);
  }());
}

TEST_F(AsyncTest, BroadcastWakesEveryWaiterAndNeverMissesAChangeAfterTheTicket) {
  rt.block_on([]() -> awaitable<void> {
    Broadcast changed;
    // A current ticket waits; a cancelled wait leaves nothing behind.
    auto ticket = changed.prepare();
    bool blocked = co_await still_blocked(changed.wait(ticket));
    EXPECT_TRUE(blocked);
    // A change between taking the ticket and waiting on it (the check-then-wait window) is not missed,
    // and the ticket stays stale for every later wait.
    changed.notify_all();
    // The ticket predates the notify_all, so the wait returns at once; waiting on it again also
    // returns at once, which shows a stale ticket is not used up by a wait.
    bool stale_blocked = co_await still_blocked(changed.wait(ticket));
    EXPECT_FALSE(stale_blocked);
    stale_blocked = co_await still_blocked(changed.wait(ticket));
    EXPECT_FALSE(stale_blocked);
    // Nothing is remembered for a ticket taken after the change.
    auto fresh = changed.prepare();
    EXPECT_NE(fresh, ticket);
    bool fresh_blocked = co_await still_blocked(changed.wait(fresh));
    EXPECT_TRUE(fresh_blocked);

    // One notify wakes every waiter, on their own strands.
    auto ex = co_await asio::this_coro::executor;
    std::atomic<int> woke{0};
    std::vector<Task> waiters;
    // All eight waiters share one ticket taken before they are spawned, so a notify_all that lands
    // before a waiter actually suspends still wakes it.
    auto current = changed.prepare();
    for (int i = 0; i < 8; ++i) {
      waiters.push_back(Task::spawn(ex, [](Broadcast& b, Broadcast::Ticket t, std::atomic<int>& woke) -> awaitable<void> {
        co_await b.wait(t);
        ++woke;
      }(changed, current, woke)));
    }
    co_await sleep(20ms);
    EXPECT_EQ(woke.load(), 0);
    changed.notify_all();
    for (auto& w : waiters) co_await w.join();
    EXPECT_EQ(woke.load(), 8);
  }());
}

TEST_F(AsyncTest, ACancelledBroadcastWaitThrowsAbortedAndTheOthersStillWake) {
  rt.block_on([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Broadcast changed;
    auto ticket = changed.prepare();
    std::atomic<bool> aborted{false};
    std::atomic<bool> woke{false};
    Task cancelled = Task::spawn(ex, [](Broadcast& b, Broadcast::Ticket t, std::atomic<bool>& aborted) -> awaitable<void> {
      try {
        co_await b.wait(t);
      } catch (const boost::system::system_error& e) {
        // The wait is ended by the task's release rather than by a notify, and is_cancellation
        // classifies the thrown error.
        aborted = is_cancellation(e);
      }
    }(changed, ticket, aborted));
    Task kept = Task::spawn(ex, [](Broadcast& b, Broadcast::Ticket t, std::atomic<bool>& woke) -> awaitable<void> {
      co_await b.wait(t);
      woke = true;
    }(changed, ticket, woke));
    co_await sleep(20ms);
    { auto gone = std::move(cancelled); }  // releasing the task cancels its wait
    // Cancellation completes on another worker thread, so this polls for up to 200 × 5 ms = 1 s
    // before checking the flag.
    for (int i = 0; i < 200 && !aborted; ++i) co_await sleep(5ms);
    EXPECT_TRUE(aborted);
    // Cancelling one waiter must not wake the other that holds the same ticket; only the
    // notify_all below does.
    EXPECT_FALSE(woke);
    changed.notify_all();
    co_await kept.join();
    EXPECT_TRUE(woke);
  }());
}

TEST_F(AsyncTest, QueueBlocksWhenFullDrainsAfterSendersGoAndFailsAfterClose) {
  rt.block_on([]() -> awaitable<void> {
    auto [tx, rx] = BoundedQueue<int>::open(2);
    EXPECT_TRUE(co_await tx.send(1));
    EXPECT_TRUE(co_await tx.send(2));
    // The send of 3 is cancelled after the grace period and leaves nothing queued: the receives
    // below get 1, 2, the 3 sent through tx2, and then the end, with no second 3.
    EXPECT_TRUE(co_await still_blocked(tx.send(3)));
    int item = 3;
    EXPECT_EQ(tx.try_send(item), BoundedQueue<int>::TrySend::full);

    auto tx2 = tx;  // the end comes only after every sender is gone
    tx.reset();
    // Receiving 1 frees a slot, so the send through tx2 below completes without blocking.
    EXPECT_EQ(co_await rx.recv(), 1);
    EXPECT_TRUE(co_await tx2.send(3));
    tx2.reset();
    EXPECT_EQ(co_await rx.recv(), 2);
    EXPECT_EQ(co_await rx.recv(), 3);
    // Every sender is reset and the queue is drained, so recv reports the end as nullopt instead
    // of waiting.
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
  }());

  rt.block_on([]() -> awaitable<void> {
    auto [tx, rx] = BoundedQueue<std::string>::open(1);
    EXPECT_TRUE(co_await tx.send("a"));
    // A sender waiting for room fails as soon as the receiver closes.
    auto ex = co_await asio::this_coro::executor;
    std::atomic<int> outcome{-1};
    // The task takes the sender by value, so it holds its own copy while it waits for room.
    Task pending = Task::spawn(ex, [](BoundedQueue<std::string>::Sender tx, std::atomic<int>& out) -> awaitable<void> {
      bool sent = co_await tx.send("b");  // named first: rule 2 of base/async/README.md
      out = sent ? 1 : 0;
    }(tx, outcome));
    co_await sleep(10ms);
    // Closing the receiver wakes the pending sender, whose send then yields false, so outcome
    // becomes 0.
    rx.close();
    co_await pending.join();
    EXPECT_EQ(outcome, 0);
    EXPECT_FALSE(co_await tx.send("c"));
    EXPECT_EQ(co_await rx.recv(), "a");  // what was queued before the close is still received
  }());
}

TEST_F(AsyncTest, QueueCarriesEveryItemFromManyProducers) {
  constexpr int producers = 8, per_producer = 2000;
  long long total = rt.block_on([]() -> awaitable<long long> {
    auto ex = co_await asio::this_coro::executor;
    // A capacity of 16 against 16000 items keeps producers blocking on a full queue throughout the
    // run.
    auto [tx, rx] = BoundedQueue<int>::open(16);
    TaskSet tasks;
    for (int p = 0; p < producers; ++p) {
      tasks.spawn(ex, [](BoundedQueue<int>::Sender tx, int p) -> awaitable<void> {
        for (int i = 0; i < per_producer; ++i) co_await tx.send(p * per_producer + i);
      }(tx, p));
    }
    // Producers hold their own copies of the sender, so once this one is reset recv returns
    // nullopt only after every producer has finished.
    tx.reset();
    long long sum = 0;
    for (;;) {
      auto v = co_await rx.recv();  // named first: rule 1 of base/async/README.md
      if (!v) break;
      sum += *v;
    }
    co_return sum;
  }());
  long long n = producers * per_producer;
  // The values 0 through 15999 are each sent once, so n = 16000 gives 16000 × 15999 / 2 =
  // 127992000; a lost or duplicated item changes the sum.
  EXPECT_EQ(total, n * (n - 1) / 2);
}

TEST_F(AsyncTest, OneShotDeliversOnceReportsADroppedSenderAndSurvivesACancelledWait) {
  rt.block_on([]() -> awaitable<void> {
    {
      auto [tx, rx] = OneShot<int>::open();
      // The cancelled receive must not close the channel: the send that follows still succeeds and
      // a new recv gets the value.
      EXPECT_TRUE(co_await still_blocked(rx.recv()));
      EXPECT_TRUE(tx.send(7));
      EXPECT_EQ(co_await rx.recv(), 7);
    }
    {
      auto [tx, rx] = OneShot<int>::open();
      { auto gone = std::move(tx); }
      // A sender destroyed without sending makes recv yield nullopt instead of waiting forever.
      EXPECT_EQ(co_await rx.recv(), std::nullopt);
    }
    {
      auto [tx, rx] = OneShot<int>::open();
      { auto gone = std::move(rx); }
      // With the receiver gone, send reports false.
      EXPECT_FALSE(tx.send(1));
    }
  }());
}

TEST_F(AsyncTest, SemaphoreLimitsHoldersAndACancelledAcquireTakesNothing) {
  rt.block_on([]() -> awaitable<void> {
    Semaphore sem(2);
    auto a = sem.try_acquire();
    auto b = co_await sem.acquire();
    EXPECT_TRUE(a && b);
    EXPECT_FALSE(sem.try_acquire());
    // The acquire is cancelled after the grace period; available() reaching 1 once a is released
    // shows the cancelled acquire kept no permit.
    EXPECT_TRUE(co_await still_blocked(sem.acquire()));
    a.reset();  // gives the permit back
    EXPECT_EQ(sem.available(), 1u);
    auto c = co_await sem.acquire();
    EXPECT_EQ(sem.available(), 0u);
  }());

  int peak = rt.block_on([]() -> awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    Semaphore sem(3);
    std::atomic<int> inside{0}, peak{0};
    TaskSet tasks;
    std::vector<Task> joined;
    for (int i = 0; i < 16; ++i) {
      // Each task gets a copy of sem; the limit of three across all sixteen tasks and the final
      // available() check on the original both rely on copies sharing one count.
      joined.push_back(Task::spawn(ex, [](Semaphore sem, std::atomic<int>& inside, std::atomic<int>& peak) -> awaitable<void> {
        for (int k = 0; k < 100; ++k) {
          auto permit = co_await sem.acquire();
          int now = ++inside;
          int seen = peak.load();
          // Raises peak to now unless a higher value is already recorded; on failure
          // compare_exchange_weak reloads seen, so with seen 2 and now 3 the loop stores 3, and it
          // stops if another task has stored 3 first.
          while (now > seen && !peak.compare_exchange_weak(seen, now)) {
          }
          // Yields while holding the permit so other tasks get a chance to enter, which is what
          // lets more than one task be inside at a time.
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          --inside;
        }
      }(sem, inside, peak)));
    }
    for (auto& t : joined) co_await t.join();
    EXPECT_EQ(sem.available(), 3u);
    co_return peak.load();
  }());
  EXPECT_LE(peak, 3);
  // A peak below one would mean no task was ever counted inside.
  EXPECT_GE(peak, 1);
}

TEST_F(AsyncTest, ReleasingATaskAbortsItAtItsWait) {
  rt.block_on([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Notify never;
    std::atomic<bool> aborted{false};
    Task t = Task::spawn(ex, [](Notify& n, std::atomic<bool>& aborted) -> awaitable<void> {
      try {
        co_await n.wait();
      } catch (const boost::system::system_error& e) {
        // The wait is ended by abort, which reaches the coroutine as operation_aborted; it
        // rethrows so the task still ends in failure.
        aborted = e.code() == asio::error::operation_aborted;
        throw;
      }
    }(never, aborted));
    co_await sleep(10ms);
    EXPECT_FALSE(t.finished());
    // Moving the task does not abort it; only the explicit abort below does.
    Task observer = std::move(t);
    // join on a copy of the state: abort, then wait for the end
    auto join = observer.join();
    observer.abort();
    co_await std::move(join);
    EXPECT_TRUE(aborted);

    // A set aborts all its tasks when released.
    std::atomic<int> ended{0};
    {
      TaskSet set;
      for (int i = 0; i < 5; ++i) {
        set.spawn(ex, [](Notify& n, std::atomic<int>& ended) -> awaitable<void> {
          struct Count {
            std::atomic<int>& e;
            // Runs when the coroutine frame is destroyed, whether the body completed or was
            // aborted at its wait, so ended counts the frames that are gone.
            ~Count() { ++e; }
          } count{ended};
          co_await n.wait();
        }(never, ended));
      }
      co_await sleep(10ms);
      // All five tasks are still parked on a Notify that is never signalled; leaving this block
      // releases the set, and the loop below waits until all five frames are destroyed.
      EXPECT_EQ(set.live(), 5u);
    }
    while (ended < 5) co_await sleep(1ms);
  }());
}

TEST_F(AsyncTest, ATaskThatFinishesOnItsOwnIsFinished) {
  rt.block_on([]() -> awaitable<void> {
    Task t = Task::spawn(co_await asio::this_coro::executor, []() -> awaitable<void> { co_return; }());
    co_await t.join();
    EXPECT_TRUE(t.finished());
  }());
}

TEST(AsyncDeathTest, AnExceptionEscapingATaskAbortsTheProcess) {
  // The threadsafe style runs the statement in a freshly started process, which is needed because
  // the runtime starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Runtime rt(1);
        rt.block_on([]() -> awaitable<void> {
          Task t = Task::spawn(co_await asio::this_coro::executor,
                               []() -> awaitable<void> {
                                 // The post puts the throw after a suspension, so it happens while
                                 // the task runs on the runtime and not during spawn.
                                 co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                                 throw std::runtime_error("boom");
                               }());
          co_await t.join();
        }());
      },
      "boom");
}

TEST_F(AsyncTest, DuplexPipeCarriesBytesBothWaysWithBackPressureAndEnds) {
  rt.block_on([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = DuplexPipe::make(ex, 4096);
    // 1 << 20 is 1048576 bytes, far more than the 4096-byte buffer, so both writers block on a
    // full buffer many times.
    std::string payload(1 << 20, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 + 7);

    // A writes 1 MiB through a 4 KiB buffer while B echoes it back; both directions bounded.
    Task echo = Task::spawn(ex, [](DuplexPipe& b) -> awaitable<void> {
      // A 3000-byte chunk does not divide 4096, so chunk borders fall at different places in the
      // ring on each pass.
      std::vector<char> buf(3000);
      for (;;) {
        auto [ec, n] = co_await b.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        co_await asio::async_write(b, asio::buffer(buf.data(), n), asio::use_awaitable);
      }
      // Shutting down b's write side after a's end of stream is what makes this coroutine's reads
      // end with eof.
      b.shutdown_write();
    }(b));
    Task writer = Task::spawn(ex, [](DuplexPipe& a, const std::string& p) -> awaitable<void> {
      co_await asio::async_write(a, asio::buffer(p), asio::use_awaitable);
      a.shutdown_write();
    }(a, payload));
    // This coroutine must drain the echoed bytes while the writer is still writing; otherwise the
    // echo would block on a full return buffer, stop reading, and the writer would block as well.
    std::string back;
    std::vector<char> buf(5000);
    for (;;) {
      auto [ec, n] = co_await a.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        EXPECT_EQ(ec, asio::error::eof);
        break;
      }
      back.append(buf.data(), n);
    }
    // EXPECT_TRUE on the comparison avoids having gtest print both 1 MiB strings when they differ.
    EXPECT_TRUE(back == payload);
    co_await writer.join();
    co_await echo.join();
  }());

  rt.block_on([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = DuplexPipe::make(ex, 16);
    char byte = 0;
    // Nothing has been written yet, so the read stays pending and is cancelled.
    EXPECT_TRUE(co_await still_blocked(a.async_read_some(asio::buffer(&byte, 1), asio::use_awaitable)));
    co_await asio::async_write(b, asio::buffer("0123456789abcdef", 16), asio::use_awaitable);
    // The 16 bytes above fill the 16-byte buffer, so even a one-byte write waits for room.
    EXPECT_TRUE(co_await still_blocked(b.async_write_some(asio::buffer("x", 1), asio::use_awaitable)));
    b.close();  // what was sent is still readable, then the end
    std::string got(16, '\0');
    co_await asio::async_read(a, asio::buffer(got), asio::use_awaitable);
    EXPECT_EQ(got, "0123456789abcdef");
    auto [ec, n] = co_await a.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(ec, asio::error::eof);
    // b is closed, so writing toward it fails with broken_pipe.
    auto [wec, wn] = co_await a.async_write_some(asio::buffer("y", 1), asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(wec, asio::error::broken_pipe);
    (void)n;
    (void)wn;
  }());
}

// In-place access: a filler writes into the ring's room and a drainer sends from its buffered bytes, with a
// ring small and odd-sized enough that both pieces wrap many times; what arrives is what was sent, in order.
TEST_F(AsyncTest, DuplexPipeInPlaceAccessWrapsWaitsAndEnds) {
  rt.block_on([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // With 37 bytes of room and writes of at most 11 and reads of at most 13, the read and write
    // offsets drift and wrap the ring at changing positions.
    auto [a, b] = DuplexPipe::make(ex, 37);
    std::string payload(100000, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 + 7);

    Task filler = Task::spawn(ex, [](DuplexPipe& a, const std::string& p) -> awaitable<void> {
      std::size_t sent = 0;
      while (sent < p.size()) {
        boost::system::error_code ec;
        auto room = a.writable(ec);
        EXPECT_FALSE(ec);
        // No room means the reader has not consumed yet; the writer waits for writability and asks
        // for room again instead of committing.
        if (room.size() == 0) {
          auto [wec, ignored] = co_await a.async_wait_writable(asio::as_tuple(asio::use_awaitable));
          EXPECT_FALSE(wec);
          (void)ignored;
          continue;
        }
        // Takes the smallest of the room, what is left to send and 11, so with 5 bytes left and 30
        // free it copies 5.
        std::size_t n = std::min({room.size(), p.size() - sent, std::size_t{11}});
        std::memcpy(room.data(), p.data() + sent, n);
        // commit makes the n copied bytes available to the other end; nothing in room counts as
        // sent until then.
        a.commit(n);
        sent += n;
      }
      a.shutdown_write();
    }(a, payload));

    std::string got;
    for (;;) {
      boost::system::error_code ec;
      auto pending = b.readable(ec);
      // readable reports eof only once the filler has shut down and every committed byte has been
      // consumed.
      if (ec) {
        EXPECT_EQ(ec, asio::error::eof);
        break;
      }
      if (pending.size() == 0) {
        // An empty ring with the writer still open is waited on; the wait can itself end with eof
        // when the writer shuts down meanwhile.
        auto [wec, ignored] = co_await b.async_wait_readable(asio::as_tuple(asio::use_awaitable));
        (void)ignored;
        if (wec) {
          EXPECT_EQ(wec, asio::error::eof);
          break;
        }
        continue;
      }
      std::size_t n = std::min<std::size_t>(pending.size(), 13);
      got.append(static_cast<const char*>(pending.data()), n);
      // consume frees the bytes just copied, which is what gives the filler room again.
      b.consume(n);
    }
    EXPECT_TRUE(got == payload);
    co_await filler.join();

    // A reader that goes away: the writer's room is refused and bytes committed meanwhile are dropped.
    auto [c, d] = DuplexPipe::make(ex, 8);
    boost::system::error_code ec;
    auto room = c.writable(ec);
    // An empty 8-byte ring offers all 8 bytes of room.
    EXPECT_EQ(room.size(), 8u);
    d.close();
    c.commit(4);
    c.writable(ec);
    EXPECT_EQ(ec, asio::error::broken_pipe);
    auto [wec, ignored] = co_await c.async_wait_writable(asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(wec, asio::error::broken_pipe);
    (void)ignored;
    // A wait with nothing to come is cancellable.
    auto [e, f] = DuplexPipe::make(ex, 8);
    // Nothing was written to e and f is still open, so the wait has nothing to end it and is
    // cancelled.
    EXPECT_TRUE(co_await still_blocked(e.async_wait_readable(asio::use_awaitable)));
  }());
}

// A cancelled run_to_end still waits for its job: whenever the race against the limit ends, the job has ended
// too. A plain run gives up at once and leaves the job running.
TEST_F(AsyncTest, BlockingRunToEndOutlastsItsCancellation) {
  rt.block_on([]() -> awaitable<void> {
    for (bool to_end : {true, false}) {
      // (no SCOPED_TRACE: its record is per thread, and the coroutine moves between threads)
      auto done = std::make_shared<std::atomic<bool>>(false);
      auto job = [done] {
        // 200 ms against a 1 ms limit makes the race time out long before the job ends.
        std::this_thread::sleep_for(200ms);
        done->store(true);
      };
      bool finished = false;
      if (to_end) {
        // run_blocking_to_end lets the race end only after the job has ended, so done is already
        // set here.
        finished = co_await within(1ms, run_blocking_to_end(job));
        EXPECT_TRUE(done->load()) << "the race ended before the job";
      } else {
        finished = co_await within(1ms, run_blocking(job));
        // If the plain run timed out, it returned without the job, which still has most of its 200
        // ms to go.
        if (!finished) {
          EXPECT_FALSE(done->load()) << "a plain run waited for its job";
        }
      }
      // Waits for the shared pool to finish the job, so done is set in both modes before the next
      // check.
      BlockingPool::shared().wait_idle();
      EXPECT_TRUE(done->load()) << to_end;
    }
  }());
}

TEST_F(AsyncTest, BlockingPoolRunsJobsConcurrentlyPropagatesFailuresAndLetsIdleThreadsGo) {
  BlockingPool pool(BlockingPool::max_threads, 20ms);
  rt.block_on([](BlockingPool& pool) -> awaitable<void> {
    auto answer = [] { return 42; };
    EXPECT_EQ(co_await pool.run(answer), 42);
    auto fail = []() -> int { throw std::runtime_error("no"); };
    EXPECT_THROW(co_await pool.run(fail), std::runtime_error);

    // Twelve jobs that can only finish together: the pool must grow to run them at once.
    auto ex = co_await asio::this_coro::executor;
    // Each job blocks in arrive_and_wait until all twelve have arrived, so they finish only if the
    // pool runs all twelve at once.
    std::latch all(12);
    std::vector<Task> jobs;
    for (int i = 0; i < 12; ++i) {
      jobs.push_back(Task::spawn(ex, [](BlockingPool& pool, std::latch& all) -> awaitable<void> {
        auto job = [&all] { all.arrive_and_wait(); };
        co_await pool.run(std::move(job));
      }(pool, all)));
    }
    for (auto& j : jobs) co_await j.join();

    // An abandoned wait ends at once; the job itself finishes in the background.
    auto release = std::make_shared<std::latch>(1);
    auto job = [release] { release->wait(); };  // named: rule 5 of base/async/README.md
    EXPECT_TRUE(co_await still_blocked(pool.run(std::move(job))));
    // Lets the abandoned job finish, so the pool can become idle below.
    release->count_down();
  }(pool));
  pool.wait_idle();
  // Polls for up to 2000 × 5 ms = 10 s for the idle threads to exit.
  for (int i = 0; i < 2000 && pool.threads() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pool.threads(), 0u);
}

TEST(AsyncRuntime, WorkerCountComesFromTheVariableWhenPositiveElseFromTheCpus) {
  // With no value, the count comes from the CPUs and is at least one.
  std::size_t cpus = worker_threads_for(nullptr);
  EXPECT_GE(cpus, 1u);
  struct Case {
    const char* value;
    std::size_t want;
  };
  // Only a plain positive decimal is taken; zero, a negative, empty text, trailing or leading
  // characters, a plus sign and a value too large to fit all fall back to the CPU count.
  for (const Case& c : {Case{"3", 3}, Case{"1", 1}, Case{"0", cpus}, Case{"-2", cpus}, Case{"", cpus},
                        Case{"4x", cpus}, Case{" 4", cpus}, Case{"+4", cpus}, Case{"99999999999999999999999", cpus}}) {
    EXPECT_EQ(worker_threads_for(c.value), c.want) << c.value;
  }
}

TEST_F(AsyncTest, SocketsAreCloseOnExec) {
  rt.block_on([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Port 0 lets the system pick a free port, which local_endpoint then reports to the client.
    auto listener = listen_tcp(ex, {asio::ip::make_address("127.0.0.1"), 0});
    auto client = co_await connect_tcp(listener.local_endpoint());
    auto server = co_await accept<asio::ip::tcp>(listener);
    for (int fd : {listener.native_handle(), client.native_handle(), server.native_handle()}) {
      // Each descriptor must carry FD_CLOEXEC, the flag that closes it across exec.
      EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    // A short exchange shows the accepted pair is connected to each other.
    co_await asio::async_write(client, asio::buffer("ping", 4), asio::use_awaitable);
    char got[4];
    co_await asio::async_read(server, asio::buffer(got), asio::use_awaitable);
    EXPECT_EQ(std::string(got, 4), "ping");
  }());
}

}  // namespace
}  // namespace wardend::async
