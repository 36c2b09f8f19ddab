// A wake-everyone signal for "something changed; look again". A waiter takes a ticket *before* it inspects the
// state it cares about, and then waits on that ticket: a `notify_all` that happened anywhere after the ticket
// was taken completes the wait at once, so a change between the check and the wait is never missed. Nothing
// is remembered beyond that: a waiter whose ticket is current sleeps until the next `notify_all`.
//
//   auto ticket = changed.prepare();
//   if (!ready()) co_await changed.wait(ticket);
//
// Safe to use from any thread.
#pragma once

#include "base/async/wait.hpp"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace wardend::async {

class Broadcast {
 public:
  using Ticket = std::uint64_t;

  // The current generation; a later `notify_all` makes it stale.
  Ticket prepare() const;

  // Wakes every task waiting now and makes every ticket taken so far stale.
  void notify_all();

  // Completes at once when `ticket` is stale, else at the next `notify_all`. Throws operation_aborted
  // (boost::system::system_error) when cancelled.
  awaitable<void> wait(Ticket ticket);

 private:
  mutable std::mutex mutex_;
  Ticket generation_ = 0;
  std::deque<std::shared_ptr<detail::WaitCell>> waiters_;
};

}  // namespace wardend::async
