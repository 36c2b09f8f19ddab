// Races a piece of work against a time limit: the loser is cancelled.
#pragma once

#include "base/async/wait.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

namespace wardend::tunnel {

// The body's result, or nullopt when `limit` passed first. The body's own failure is rethrown as it came;
// `||` would otherwise wait on for the timer after a failure, since it ends at the first success.
template <class T>
async::awaitable<std::optional<T>> within(std::chrono::steady_clock::duration limit, async::awaitable<T> body) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  struct Outcome {  // not a variant: `||` would flatten it into its own
    std::optional<T> value;
    std::exception_ptr error;
  };
  auto guarded = [](async::awaitable<T> b) -> async::awaitable<Outcome> {
    try {
      // (the value is taken before the braces: g++ 12 mishandles co_await inside an initializer list)
      auto value = co_await std::move(b);
      co_return Outcome{std::move(value), nullptr};
    } catch (...) {
      co_return Outcome{std::nullopt, std::current_exception()};
    }
  };
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto raced = co_await (guarded(std::move(body)) || timer.async_wait(asio::use_awaitable));
  if (raced.index() == 1) co_return std::nullopt;
  auto& outcome = std::get<0>(raced);
  if (outcome.error) std::rethrow_exception(outcome.error);
  co_return std::move(outcome.value);
}

}  // namespace wardend::tunnel
