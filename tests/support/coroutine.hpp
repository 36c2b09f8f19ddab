// Runs coroutines for tests: on a fresh single-threaded io_context (`run_coroutine`), or on a test's runtime
// with a limit, so that a body that hangs fails the test after a minute instead of holding the run forever.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"

namespace wardend::testing {

// Spawned without a result: spawning with a future for each result type cost over a second to compile.
inline void run_coroutine_to_end(boost::asio::awaitable<void> body) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(body), boost::asio::use_future);
  io.run();
  future.get();
}

template <class T>
T run_coroutine(boost::asio::awaitable<T> body) {
  if constexpr (std::is_void_v<T>) {
    run_coroutine_to_end(std::move(body));
  } else {
    auto kept = std::make_shared<std::optional<T>>();
    run_coroutine_to_end(async::detail::keep_value(std::move(body), kept));
    return std::move(**kept);
  }
}

template <class T>
T run(async::Runtime& rt, boost::asio::awaitable<T> body, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto outcome = rt.block_on(async::within(limit, std::move(body)));
  if (!outcome) throw std::runtime_error("test body timed out");
  if constexpr (!std::is_void_v<T>) return std::move(*outcome);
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
