// What a catch block of a coroutine may do, as g++ 12 compiles it (rule 6 of base/async/README.md): every form
// of throwing from inside a handler, each on a runtime of several threads, many times, the failure awaited from
// another coroutine. Each form must reach the awaiting coroutine as the exception it threw, and leave no
// exception object alive behind it (a double free or a leak shows as a count other than zero; ASan and TSan
// runs of this test see the rest).
#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/error.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace wardend::async {
namespace {

using namespace std::chrono_literals;

std::atomic<int> alive{0};

// An exception that counts its live copies.
template <int Kind>
struct Counted : std::runtime_error {
  explicit Counted(const std::string& m) : std::runtime_error(m) { ++alive; }
  Counted(const Counted& other) : std::runtime_error(other) { ++alive; }
  ~Counted() override { --alive; }
};
using Inner = Counted<0>;
using Outer = Counted<1>;

awaitable<void> hop() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

awaitable<int> fails_after_a_suspension() {
  co_await hop();
  throw Inner("inner");
}

awaitable<int> fails_before_any_suspension() {
  throw Inner("inner");
  co_return 0;
}

// The forms. Each awaits a failing coroutine inside a try block and throws from the handler.
awaitable<int> rethrow() {
  try {
    co_return co_await fails_after_a_suspension();
  } catch (...) {
    throw;
  }
}

awaitable<int> rethrow_a_failure_from_before_any_suspension() {
  try {
    co_return co_await fails_before_any_suspension();
  } catch (const Inner&) {
    throw;
  }
}

awaitable<int> rethrow_the_current_exception() {
  try {
    co_return co_await fails_after_a_suspension();
  } catch (...) {
    std::rethrow_exception(std::current_exception());
  }
}

awaitable<int> throw_a_new_exception_with_locals() {
  std::string context = "outer";
  try {
    co_await hop();
    int value = co_await fails_after_a_suspension();
    co_await hop();
    co_return value;
  } catch (const Inner& e) {
    std::vector<std::string> parts{context, e.what()};
    throw Outer(parts[0] + ": " + parts[1]);
  }
}

awaitable<int> throw_the_caught_object_again() {
  try {
    co_return co_await fails_after_a_suspension();
  } catch (const Inner& e) {
    throw e;
  }
}

awaitable<int> throw_an_error_with_the_cause() {
  try {
    co_return co_await fails_after_a_suspension();
  } catch (...) {
    throw Error("outer", std::current_exception());
  }
}

awaitable<int> throw_through_with_context() {
  try {
    co_return co_await fails_after_a_suspension();
  } catch (...) {
    wardend::throw_with_context("outer");
  }
}

awaitable<int> throw_with_nested() {
  try {
    co_return co_await fails_after_a_suspension();
  } catch (...) {
    std::throw_with_nested(Outer("outer"));
  }
}

awaitable<int> throw_from_a_nested_handler() {
  try {
    co_return co_await fails_after_a_suspension();
  } catch (...) {
    try {
      throw;
    } catch (const Inner& e) {
      throw Outer(std::string("outer: ") + e.what());
    }
  }
}

awaitable<int> rethrow_on_the_last_of_several_tries() {
  for (int i = 0;; ++i) {
    try {
      co_return co_await fails_after_a_suspension();
    } catch (const Inner&) {
      if (i == 2) throw;
    }
    co_await hop();  // the next try after a suspension outside the handler
  }
}

awaitable<void> rethrow_without_a_result() {
  try {
    co_await fails_after_a_suspension();
  } catch (...) {
    throw;
  }
}

awaitable<int> rethrow_a_cancellation() {
  try {
    co_await sleep_forever();
  } catch (...) {
    throw;
  }
  co_return 0;
}

TEST(CoroutineHandlerThrow, EveryFormReachesTheAwaiterAsThrownAndLeavesNothingAlive) {
  struct Case {
    const char* name;
    std::function<awaitable<int>()> form;
    std::string seen;  // what the awaiting coroutine catches: the chain of messages
  };
  const std::vector<Case> cases{
      {"throw;", rethrow, "inner"},
      {"throw; of a failure from before any suspension", rethrow_a_failure_from_before_any_suspension, "inner"},
      {"std::rethrow_exception(std::current_exception())", rethrow_the_current_exception, "inner"},
      {"throw of a new exception built from the caught one and locals", throw_a_new_exception_with_locals,
       "outer: inner"},
      {"throw e; of the caught object", throw_the_caught_object_again, "inner"},
      {"throw Error(..., std::current_exception())", throw_an_error_with_the_cause, "outer: inner"},
      {"throw_with_context", throw_through_with_context, "outer: inner"},
      {"std::throw_with_nested", throw_with_nested, "outer: inner"},
      {"throw from a handler nested in a handler", throw_from_a_nested_handler, "outer: inner"},
      {"throw; on the last of several tries", rethrow_on_the_last_of_several_tries, "inner"},
      {"throw; in a coroutine without a result",
       []() -> awaitable<int> {
         co_await rethrow_without_a_result();
         co_return 0;
       },
       "inner"},
  };
  Runtime rt{4};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    alive = 0;  // a case that failed before does not fail this one
    for (int round = 0; round < 200; ++round) {
      std::string seen = rt.block_on([](std::function<awaitable<int>()> form) -> awaitable<std::string> {
        std::exception_ptr caught;
        try {
          co_await form();
        } catch (...) {
          caught = std::current_exception();
        }
        co_return caught ? error_chain_text(caught) : std::string("no exception");
      }(c.form));
      EXPECT_EQ(seen, c.seen);
      EXPECT_EQ(alive.load(), 0);
      if (seen != c.seen || alive.load() != 0) break;
    }
  }
}

TEST(CoroutineHandlerThrow, ACancellationRethrownFromAHandlerEndsTheRaceThatCancelledIt) {
  Runtime rt{4};
  for (int round = 0; round < 200; ++round) {
    bool timed_out = rt.block_on([]() -> awaitable<bool> {
      auto finished = co_await within(1ms, rethrow_a_cancellation());
      co_return !finished;
    }());
    EXPECT_TRUE(timed_out);
  }
}

}  // namespace
}  // namespace wardend::async
