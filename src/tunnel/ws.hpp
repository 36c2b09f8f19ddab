// The relay link: the transport policy for the relay URL, the WebSocket connection (over TLS for wss://) and
// the bridge that turns it into a plain byte stream.
//
// The bridge is an in-memory duplex pipe (1 MiB each way) whose far end two pump tasks serve: the reader pump
// writes every binary message from the relay into the pipe (text messages are dropped), the writer pump sends
// every pipe read (at most 64 KiB, never empty) as one binary message. Message boundaries carry no meaning.
// The handshake and the multiplexer see only the near end, the `WsBridge`.
//
// Beast stays inside ws.cpp.
#pragma once

#include "base/async/pipe.hpp"
#include "base/async/task.hpp"
#include "tunnel/yamux.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace wardend::tunnel {

using async::awaitable;

inline constexpr std::size_t ws_pipe_capacity = 1024 * 1024;
inline constexpr std::size_t ws_max_message = 64 * 1024 * 1024;
inline constexpr std::size_t ws_send_chunk = 64 * 1024;
inline constexpr std::size_t ws_read_chunk = 256 * 1024;
// Resolving, connecting, TLS and the upgrade together: a stalled relay must not hold a reconnect loop forever.
inline constexpr std::chrono::seconds ws_connect_timeout{30};
// How long shutting down the bridge's writing waits for the bytes already written to go out.
inline constexpr std::chrono::seconds ws_drain_timeout{5};
// How long the relay may leave what was sent to it unanswered: the kernel's bound on unacknowledged bytes
// (TCP_USER_TIMEOUT) on the relay connection, and the multiplexer's bound on a keep-alive ping's answer.
inline constexpr std::chrono::seconds relay_answer_timeout{30};

// The host test of plaintext relays: "localhost" exactly, a strict dotted-decimal IPv4 address 127.x.y.z, or
// the IPv6 address ::1 (no mapped forms). Never resolves anything.
bool is_loopback_relay_host(std::string_view host);

// Where a relay URL leads, as parsed (Boost.URL) once.
struct RelayEndpoint {
  bool tls = false;
  std::string host;         // a name, or an address without brackets
  bool host_is_name = true;
  std::uint16_t port = 0;   // the URL's port, else 443 (wss) or 80 (ws)
  std::string host_header;  // the authority without userinfo; the port only when the URL gives one
  std::string target;       // the path ("/" when empty) and the query
};

// The transport policy and the parse, before any network use. Throws proto::TunnelError Protocol:
//   - neither "wss://" nor "ws://" (byte for byte): "relay URL must be wss:// (or ws:// to loopback), got {}";
//   - ws:// to a host that is not loopback: "refusing a plaintext ws:// relay to the non-loopback host {}: ...";
//   - a URL that does not parse: "ws connect failed: invalid relay URL: {}".
// Every decision is made on the parsed host. URLs in messages never show their userinfo.
RelayEndpoint check_relay_url(std::string_view url);

// The near end of the relay link: a byte stream (the transport of the handshake and the multiplexer).
class WsBridge final : public yamux::Transport {
 public:
  WsBridge(async::DuplexPipe near, async::Task reader_pump, async::Task writer_pump,
           std::shared_ptr<std::atomic<bool>> released);
  // Aborts the reader pump, then the writer pump, then closes the near end both ways. The WebSocket is
  // released with the pumps: the TCP connection closes without a closing handshake.
  ~WsBridge() override;

  awaitable<std::size_t> read_some(std::span<std::byte> buffer) override;
  awaitable<void> write_all(std::span<const std::byte> data) override;
  // Ends writing: the relay receives what was written, then a close frame. Waits (at most ws_drain_timeout)
  // until they have gone out.
  awaitable<void> shutdown_write() override;

  // The link's strand: the pumps and the pipe complete there, so whatever else runs there (the multiplexer
  // over this bridge) hands bytes to them without waking another thread.
  boost::asio::any_io_executor executor() const { return near_.get_executor(); }

 private:
  async::DuplexPipe near_;
  async::Task reader_pump_;
  async::Task writer_pump_;
  // Set before the near end closes, so the writer pump, which then reads end of stream, knows the bridge was
  // released rather than shut down and sends no close frame.
  std::shared_ptr<std::atomic<bool>> released_;
};

// Checks the URL, connects the WebSocket (logging the plaintext warning for a loopback ws:// relay), and
// starts the two pumps. Throws proto::TunnelError Protocol ("ws connect failed: {}" for any connection
// failure, the link step bounded by ws_connect_timeout).
awaitable<std::unique_ptr<WsBridge>> open_relay_link(std::string url);

}  // namespace wardend::tunnel
