// A failure kept as a value: `attempt` awaits a piece of work and hands back its result or the exception it
// ended with, so that the caller can clean up, log or translate after the work, with awaits of its own,
// instead of inside a catch block (where no co_await may stand). A cancellation is never kept: it passes
// through, so that a cancelled caller stops at once.
//
// Every coroutine here keeps the rules of base/async/README.md.
#pragma once

#include "base/async/wait.hpp"
#include "base/error.hpp"

#include <exception>
#include <optional>
#include <source_location>
#include <string>
#include <type_traits>
#include <utility>

namespace wardend::async {

// The result of a piece of work, or its failure. For work without a result, `value` is true when it finished.
// (Not a variant: `||` would flatten it into its own.)
template <class T>
struct Outcome {
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
  std::exception_ptr error;

  bool failed() const { return error != nullptr; }
  // The result, or the failure thrown again.
  decltype(auto) get() && {
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return T(std::move(*value));
  }
};

namespace detail {

// Every failure kept, a cancellation too (a race that ended the work by cancelling it must not fail for it).
template <class T>
awaitable<Outcome<T>> guarded(awaitable<T> body) {
  Outcome<T> outcome;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      outcome.value = true;
    } else {
      // (named before it is stored: rule 2 of base/async/README.md)
      auto value = co_await std::move(body);
      outcome.value.emplace(std::move(value));
    }
  } catch (...) {
    outcome.error = std::current_exception();
  }
  co_return outcome;
}

}  // namespace detail

// Awaits `body`: its result, or the exception it threw, as a value. A cancellation (operation_aborted, also
// inside a race's multiple_exceptions) is thrown again instead.
template <class T>
awaitable<Outcome<T>> attempt(awaitable<T> body) {
  auto outcome = co_await detail::guarded(std::move(body));
  if (is_cancellation(outcome.error)) std::rethrow_exception(outcome.error);
  co_return outcome;
}

namespace detail {

template <class T>
awaitable<T> with_context_at(std::string context, awaitable<T> body, std::source_location where) {
  auto outcome = co_await guarded(std::move(body));
  if (outcome.error) throw Error(std::move(context), outcome.error, where);
  if constexpr (!std::is_void_v<T>) co_return std::move(*outcome.value);
}

}  // namespace detail

// Awaits `body`; whatever it throws, a cancellation too, is thrown again as the cause of an Error that names
// what was being done (`with_context` for coroutines). Not a coroutine itself: the caller's place is named
// before it goes into one (rule 3 of base/async/README.md).
template <class T>
awaitable<T> with_context_async(std::string context, awaitable<T> body,
                                std::source_location where = std::source_location::current()) {
  const std::source_location place = where;
  return detail::with_context_at(std::move(context), std::move(body), place);
}

}  // namespace wardend::async
