// Waiting on the clock: sleeps, and the one way a piece of work is raced against a time limit.
//
// Boost 1.81's `||` ends at the first branch that *succeeds*: a branch that fails leaves the race waiting for
// the others, so `work || timer` turns a failure of the work into a wait for the whole limit. `within` carries
// the work's failure as a value through the race and rethrows it at once; hand-made races are not written.
#pragma once

#include "base/async/attempt.hpp"
#include "base/async/wait.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace wardend::async {

using Clock = std::chrono::steady_clock;

// Completes after `d` (at once for zero or less). Cancellable.
inline awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Completes at `t` (at once when it has passed). Cancellable.
inline awaitable<void> sleep_until(Clock::time_point t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  co_await timer.async_wait(asio::use_awaitable);
}

// Never completes; ends only by cancellation. The branch of a race that has nothing to wait for.
inline awaitable<void> sleep_forever() { return sleep_until(Clock::time_point::max()); }

namespace detail {

// Races `body` against a timer of `limit`: true when the body ended first; false when the limit passed first,
// the body then cancelled and waited for. The body must never fail (a failing branch leaves `||` waiting for
// the timer): it keeps its outcome where the caller reads it. Not a template: the race's machinery costs
// seconds to compile, once here instead of once for every result type in every unit that sets a limit.
awaitable<bool> ended_within(Clock::duration limit, awaitable<void> body);

template <class T>
awaitable<void> keep_outcome(awaitable<T> body, std::shared_ptr<std::optional<Outcome<T>>> kept) {
  auto outcome = co_await guarded(std::move(body));
  kept->emplace(std::move(outcome));
}

}  // namespace detail

// The body's result, or nullopt when `limit` passed first (the body is then cancelled). The body's own
// failure is rethrown as it came, at once. For a body without a result: true when it finished in time.
template <class T>
awaitable<std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>> within(Clock::duration limit,
                                                                                awaitable<T> body) {
  auto kept = std::make_shared<std::optional<Outcome<T>>>();
  bool ended = co_await detail::ended_within(limit, detail::keep_outcome(std::move(body), kept));
  if (!ended) co_return std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>{};
  auto& outcome = **kept;
  if (outcome.error) std::rethrow_exception(outcome.error);
  co_return std::move(outcome.value);
}

// The same with a deadline instead of a limit.
template <class T>
awaitable<std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>> within_until(Clock::time_point deadline,
                                                                                      awaitable<T> body) {
  auto now = Clock::now();
  return within(deadline > now ? deadline - now : Clock::duration::zero(), std::move(body));
}

}  // namespace wardend::async
