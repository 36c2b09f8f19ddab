// One relay session: the WebSocket link, the signed handshake, the yamux client over the link, the control
// stream with its writer and reader tasks, and the multiplexer driver that serves every data stream the relay
// opens. Everything a session owns lives and dies with its TunnelSession.
//
// Tear-down chain: releasing the TunnelSession aborts the driver, the writer and the reader; the driver's end
// releases the multiplexer connection, whose transport (the PrefixedBridge, and in it the WsBridge) goes with
// it, which aborts both WebSocket pumps and so closes the TCP connection; the data-stream tasks end with the
// driver.
#pragma once

#include "base/async/oneshot.hpp"
#include "base/async/task.hpp"
#include "base/uuid.hpp"
#include "enroll/identity.hpp"
#include "proto/control.hpp"
#include "tunnel/control.hpp"
#include "tunnel/data.hpp"
#include "tunnel/handshake.hpp"
#include "tunnel/ws.hpp"
#include "tunnel/yamux.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wardend::tunnel {

// How often the multiplexer pings the relay; an answer must come within relay_answer_timeout.
inline constexpr std::chrono::seconds relay_keepalive_interval{30};

// The multiplexer settings of every relay session; everything else is the multiplexer's default.
yamux::Settings relay_mux_settings();

// The byte stream given to the multiplexer: first the bytes that followed the handshake's last frame, then
// the link itself. Writes and shutdowns go straight to the link.
class PrefixedBridge final : public yamux::Transport {
 public:
  PrefixedBridge(std::string leftover, std::unique_ptr<WsBridge> bridge)
      : leftover_(std::move(leftover)), bridge_(std::move(bridge)) {}

  awaitable<std::size_t> read_some(std::span<std::byte> buffer) override;
  awaitable<void> write_all(std::span<const std::byte> data) override { return bridge_->write_all(data); }
  awaitable<void> shutdown_write() override { return bridge_->shutdown_write(); }
  boost::asio::any_io_executor executor() const { return bridge_->executor(); }

 private:
  std::string leftover_;
  std::size_t taken_ = 0;
  std::unique_ptr<WsBridge> bridge_;
};

// The one task that drives the session's multiplexer: it opens the control stream (the first and only
// outbound stream) and hands it over through `reply`, then serves every stream the relay opens in a task of
// its own, until the connection closes or fails. Its end ends every data-stream task and the connection.
// A data-stream task runs on the connection's strand: its stream reads and writes then run in place instead
// of crossing threads for every chunk.
awaitable<void> run_mux_driver(yamux::Connection connection, DataPlaneContext context,
                               async::OneShot<yamux::Stream>::Sender reply);

// A session ends in one of two ways. The relay closing the byte stream (or the control stream) cleanly shows
// as `recv` yielding nullopt. A failure of the multiplexer (the relay's bytes broke the protocol, it opened
// more streams than allowed, the link failed, the relay stopped answering keep-alive pings) is the session
// ending itself: from then on `recv`, once the messages already queued are taken, and `send` throw
// proto::TunnelError Protocol "relay multiplexer failed: {cause}", with the cause the driver logs.
class TunnelSession {
 public:
  TunnelSession(Assigned assigned, std::vector<async::Task> tasks, ControlQueue::Sender outbound,
                ControlQueue::Receiver inbound, yamux::FailureCause mux_failure);
  TunnelSession(TunnelSession&&) noexcept = default;
  TunnelSession& operator=(TunnelSession&&) noexcept = default;
  // Aborts the driver, the control writer and the control reader, in that order.
  ~TunnelSession();

  const Assigned& assigned() const { return assigned_; }

  // Queues a message, waiting while 64 are queued. Once the writer has ended (the message is lost) throws
  // proto::TunnelError Protocol: the multiplexer's failure when there was one, else "control writer stopped".
  // No deadline of its own.
  awaitable<void> send(proto::ControlMessage message);
  // The next message from the relay. Once the reader has ended and every queued message is taken: nullopt
  // when the relay closed cleanly, the multiplexer's failure (thrown) when there was one.
  awaitable<std::optional<proto::ControlMessage>> recv();
  // Another sending end of the outbound queue, for tasks that queue messages themselves.
  ControlQueue::Sender outbound() const { return outbound_; }

 private:
  void throw_if_mux_failed() const;

  Assigned assigned_;
  std::vector<async::Task> tasks_;  // driver, writer, reader
  ControlQueue::Sender outbound_;
  ControlQueue::Receiver inbound_;
  yamux::FailureCause mux_failure_;
};

// Dials the relay, proves the identity, multiplexes and starts the session's tasks. Throws
// proto::TunnelError (the link's and the handshake's errors, or Protocol "control stream never opened").
awaitable<TunnelSession> connect_tunnel(DataPlaneContext context, std::string relay_url,
                                        const enroll::DaemonIdentity& identity, Uuid daemon_id);

}  // namespace wardend::tunnel
