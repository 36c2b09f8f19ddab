/*
 * Races a body against a steady timer with Asio's `||` and reports which of the two finished
 * first.
 */
#include "base/async/time.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace wardend::async::detail {

awaitable<bool> ended_within(Clock::duration limit, awaitable<void> body) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto raced = co_await (std::move(body) || timer.async_wait(asio::use_awaitable));
  // Variant index 0 is the body's branch; index 1 is the timer's.
  co_return raced.index() == 0;
}

}  // namespace wardend::async::detail
