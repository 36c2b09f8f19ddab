// A lane: an io_context of its own, run by one thread, beside the io_context of a runtime. Work that hands
// every chunk along one strand (a relay link, the multiplexer over it, its data streams and their workspace
// sockets) runs there. On the runtime's pool each hand-over queued a handler that woke an idle worker, which
// found the strand busy and went back to sleep: a futex wake and a context switch per chunk. One thread with
// nobody to wake passes chunks along with plain function calls.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>

namespace wardend::async {

// The lane of the execution context `executor` belongs to, started on first use. It stops when that context
// is destroyed, or earlier through `stop_lane` (Runtime::stop calls it).
boost::asio::any_io_executor lane_of(const boost::asio::any_io_executor& executor);

// Stops the lane of `context`, if it has one, and waits for its thread. Pending work stays queued and is
// destroyed with the context. Never call it from the lane's own thread.
void stop_lane(boost::asio::execution_context& context);

}  // namespace wardend::async
