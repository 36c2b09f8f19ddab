// The control stream's two tasks: the writer frames each queued control message as one "event" stream frame;
// the reader cuts frames from the stream, decodes each into a control message and queues it. Each reports its
// end only by releasing its end of a queue.
#pragma once

#include "base/async/queue.hpp"
#include "proto/control.hpp"
#include "tunnel/yamux.hpp"

#include <cstddef>

namespace wardend::tunnel {

using async::awaitable;

inline constexpr std::size_t control_queue_capacity = 64;
inline constexpr std::size_t control_read_chunk = 16384;

using ControlQueue = async::BoundedQueue<proto::ControlMessage>;

// Until the queue is closed and drained or a write fails: then half-closes the stream (FIN) and releases the
// queue's receiving end, so that later sends fail. A message whose frame would exceed 16 MiB is dropped.
awaitable<void> run_control_writer(yamux::WriteHalf stream, ControlQueue::Receiver outbound);

// Until end of stream, a read error, an oversized or malformed frame, or the queue's receiver going away.
// A payload that is no control message is dropped with one DEBUG line, and reading goes on.
awaitable<void> run_control_reader(yamux::ReadHalf stream, ControlQueue::Sender inbound);

}  // namespace wardend::tunnel
