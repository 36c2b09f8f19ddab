#include "tunnel/session.hpp"

#include "base/log.hpp"
#include "proto/errors.hpp"
#include "tunnel/log_targets.hpp"
#include "base/async/run_on.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace wardend::tunnel {

namespace asio = boost::asio;

yamux::Settings relay_mux_settings() {
  yamux::Settings s;
  s.max_streams = 160;
  s.connection_window = 1073741824;
  s.split_size = 16384;
  s.read_after_close = true;
  s.stream_close_timeout = std::chrono::minutes(5);
  s.keepalive_interval = relay_keepalive_interval;
  s.keepalive_timeout = relay_answer_timeout;
  return s;
}

awaitable<std::size_t> PrefixedBridge::read_some(std::span<std::byte> buffer) {
  if (taken_ < leftover_.size()) {
    auto n = std::min(buffer.size(), leftover_.size() - taken_);
    std::memcpy(buffer.data(), leftover_.data() + taken_, n);
    taken_ += n;
    if (taken_ == leftover_.size()) std::string().swap(leftover_), taken_ = 0;
    co_return n;
  }
  co_return co_await bridge_->read_some(buffer);
}

awaitable<void> run_mux_driver(yamux::Connection connection, DataPlaneContext context,
                               async::OneShot<yamux::Stream>::Sender reply) {
  {
    std::optional<yamux::Stream> control;
    try {
      control = co_await connection.open_stream();
    } catch (const yamux::Error&) {
      co_return;  // the reply goes unanswered: "control stream never opened"
    }
    if (!reply.send(std::move(*control))) co_return;  // nobody waits for it any more
  }
  auto executor = co_await asio::this_coro::executor;
  async::TaskSet substreams;  // finished tasks are dropped as new ones start
  for (;;) {
    std::optional<yamux::Stream> stream;
    try {
      stream = co_await connection.next_inbound();
    } catch (const yamux::Error& e) {
      log::warn(targets::control, "tunnel driver stopped on a mux error", {{"error", e.what()}});
      break;
    }
    if (!stream) break;  // the relay or the WebSocket closed the byte stream
    substreams.spawn(executor, async::run_on(connection.executor(), serve_relay_substream(std::move(*stream), context)));
  }
}

TunnelSession::TunnelSession(Assigned assigned, std::vector<async::Task> tasks, ControlQueue::Sender outbound,
                             ControlQueue::Receiver inbound, yamux::FailureCause mux_failure)
    : assigned_(std::move(assigned)),
      tasks_(std::move(tasks)),
      outbound_(std::move(outbound)),
      inbound_(std::move(inbound)),
      mux_failure_(std::move(mux_failure)) {}

TunnelSession::~TunnelSession() {
  for (auto& task : tasks_) task.abort();
}

awaitable<void> TunnelSession::send(proto::ControlMessage message) {
  // (the result is taken first: g++ 12 miscompiles a co_await inside an if condition here)
  bool queued = co_await outbound_.send(std::move(message));
  if (!queued) {
    throw_if_mux_failed();
    throw proto::TunnelError::protocol("control writer stopped");
  }
}

awaitable<std::optional<proto::ControlMessage>> TunnelSession::recv() {
  auto message = co_await inbound_.recv();
  if (!message) throw_if_mux_failed();
  co_return message;
}

// The multiplexer records its failure before any stream sees the connection end, so once the control tasks
// have stopped because of it, it is there to read, even if the driver has not yet taken and logged it.
void TunnelSession::throw_if_mux_failed() const {
  if (auto cause = mux_failure_.get()) {
    throw proto::TunnelError::protocol(fmt::format("relay multiplexer failed: {}", *cause));
  }
}

awaitable<TunnelSession> connect_tunnel(DataPlaneContext context, std::string relay_url,
                                        const enroll::DaemonIdentity& identity, Uuid daemon_id) {
  auto bridge = co_await open_relay_link(std::move(relay_url));
  auto handshake = co_await perform_handshake(*bridge, identity, daemon_id);
  auto executor = co_await asio::this_coro::executor;
  // The multiplexer shares the link's strand: the frames it writes reach the writer pump, and the bytes the
  // reader pump takes in reach it, without another thread waking for every chunk.
  auto link = bridge->executor();
  yamux::Connection connection(yamux::Connection::ShareStrand{}, link,
                               std::make_unique<PrefixedBridge>(std::move(handshake.leftover), std::move(bridge)),
                               relay_mux_settings());
  auto mux_failure = connection.failure_cause();
  // (no structured bindings here: g++ 12 keeps them wrongly across a coroutine's suspension points)
  auto outbound = ControlQueue::open(control_queue_capacity);
  auto inbound = ControlQueue::open(control_queue_capacity);
  auto reply = async::OneShot<yamux::Stream>::open();
  std::vector<async::Task> tasks;
  tasks.push_back(async::Task::spawn(
      executor, run_mux_driver(std::move(connection), std::move(context), std::move(reply.first))));
  auto control = co_await reply.second.recv();
  if (!control) throw proto::TunnelError::protocol("control stream never opened");
  auto halves = std::move(*control).split();
  tasks.push_back(
      async::Task::spawn(executor, run_control_writer(std::move(halves.second), std::move(outbound.second))));
  tasks.push_back(
      async::Task::spawn(executor, run_control_reader(std::move(halves.first), std::move(inbound.first))));
  co_return TunnelSession(std::move(handshake.assigned), std::move(tasks), std::move(outbound.first),
                          std::move(inbound.second), std::move(mux_failure));
}

}  // namespace wardend::tunnel
