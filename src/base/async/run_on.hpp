// Runs a coroutine on another strand and waits for it from the caller's.
//
// Asio's own form, co_spawn(strand, body, use_awaitable), forwards the caller's cancellation by dispatching to
// the strand with a pointer into its completion handler; when the body completes first, that pointer dangles.
// Here the forwarded cancellation holds the shared state, is emitted on the strand itself (so it can never
// race the completion), and the caller always waits for the body to finish: the body may be using the
// caller's buffers until then.
#pragma once

#include "base/async/wait.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace wardend::async {

template <class T>
awaitable<T> run_on(boost::asio::any_io_executor strand, async::awaitable<T> body) {
  namespace asio = boost::asio;
  using Value = std::conditional_t<std::is_void_v<T>, bool, T>;
  struct State {
    asio::cancellation_signal signal;  // emitted only on `strand`
    std::optional<Value> value;
    std::exception_ptr error;
  };
  auto state = std::make_shared<State>();
  auto done = detail::WaitCell::make();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(strand, std::move(body),
                   asio::bind_cancellation_slot(state->signal.slot(), [state, done](std::exception_ptr e) {
                     state->error = e;
                     done->wake();
                   }));
  } else {
    asio::co_spawn(strand, std::move(body),
                   asio::bind_cancellation_slot(state->signal.slot(), [state, done](std::exception_ptr e, T v) {
                     if (e) {
                       state->error = e;
                     } else {
                       state->value.emplace(std::move(v));
                     }
                     done->wake();
                   }));
  }
  auto cancellation = co_await asio::this_coro::cancellation_state;
  auto slot = cancellation.slot();
  if (slot.is_connected()) {
    slot.assign([state, strand](asio::cancellation_type type) {
      asio::post(strand, [state, type] { state->signal.emit(type); });
    });
  }
  // Not cancellable itself: a cancellation reaches the body, and the body's end ends this wait.
  co_await done->async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  if (slot.is_connected()) slot.clear();
  if (state->error) std::rethrow_exception(state->error);
  if constexpr (!std::is_void_v<T>) co_return std::move(*state->value);
}

}  // namespace wardend::async
