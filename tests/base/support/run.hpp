// Runs one coroutine to its end on a fresh single-threaded io_context, for tests of async code.
#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace wardend::testing {

template <class T>
T run_coroutine(boost::asio::awaitable<T> body) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(body), boost::asio::use_future);
  io.run();
  return future.get();
}

}  // namespace wardend::testing
