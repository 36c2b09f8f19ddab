// Runs a coroutine on a test's runtime and hands back its result; a body that hangs fails after a minute
// instead of holding the test run forever.
#pragma once

#include "base/async/runtime.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <span>
#include <vector>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace wardend::testing {

template <class T>
T run(async::Runtime& rt, boost::asio::awaitable<T> body, std::chrono::seconds limit = std::chrono::seconds(60)) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  struct Outcome {  // `||` ends at the first success, so a failure travels as a value
    std::optional<Value> value;
    std::exception_ptr error;
  };
  auto caught = [](asio::awaitable<T> b) -> asio::awaitable<Outcome> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(b);
        co_return Outcome{std::monostate{}, nullptr};
      } else {
        // (the value is taken before the braces: g++ 12 mishandles co_await inside an initializer list)
        auto value = co_await std::move(b);
        co_return Outcome{std::move(value), nullptr};
      }
    } catch (...) {
      co_return Outcome{std::nullopt, std::current_exception()};
    }
  };
  auto guarded = [&](asio::awaitable<T> b) -> asio::awaitable<Outcome> {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto result = co_await (caught(std::move(b)) || timer.async_wait(asio::use_awaitable));
    if (result.index() == 1) throw std::runtime_error("test body timed out");
    co_return std::get<0>(std::move(result));
  };
  auto outcome = rt.block_on(guarded(std::move(body)));
  if (outcome.error) std::rethrow_exception(outcome.error);
  if constexpr (!std::is_void_v<T>) return std::move(*outcome.value);
}

// Reads a byte stream (anything with an awaitable read_some over a span of bytes) to its end.
template <class Stream>
boost::asio::awaitable<std::vector<std::byte>> read_to_end(Stream& stream) {
  std::vector<std::byte> out;
  std::vector<std::byte> buf(16384);
  for (;;) {
    auto n = co_await stream.read_some(std::span<std::byte>(buf));
    if (n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

}  // namespace wardend::testing
