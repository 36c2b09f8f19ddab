// The data-stream server: one relay substream or one local-socket connection. It reads the stream's open
// frame (at most 64 KiB) within 5 s, answers a health stream itself, and otherwise admits the stream, dials
// the workspace and splices the two until the stream is finished.
#pragma once

#include "base/async/semaphore.hpp"
#include "base/uuid.hpp"
#include "proto/stream.hpp"
#include "tunnel/registry.hpp"
#include "tunnel/splice.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace wardend::tunnel {

namespace yamux {
class Stream;
}

inline constexpr std::chrono::seconds open_frame_deadline{5};
// The largest open frame body accepted (its length prefix not counted).
inline constexpr std::uint32_t max_open_frame = 64 * 1024;
inline constexpr std::chrono::seconds response_stall_timeout{60};

// The one thing the data plane needs from the sandbox. Usable from any task.
class WorkspaceDialer {
 public:
  virtual ~WorkspaceDialer() = default;
  // A connected stream to the workspace's service port, or nullopt when it cannot be reached (the dialer logs
  // its own failures; an exception counts as unreachable too).
  virtual awaitable<std::optional<boost::asio::ip::tcp::socket>> dial(const Uuid& workspace) = 0;
};

// What every stream server of one transport shares. Copies share the dialer and the registry.
struct DataPlaneContext {
  std::string version = WARDEND_VERSION;
  Clock::time_point started = Clock::now();
  std::chrono::milliseconds response_stall_timeout = tunnel::response_stall_timeout;
  std::optional<std::chrono::milliseconds> idle_timeout;
  std::shared_ptr<WorkspaceDialer> dialer;
  std::shared_ptr<StreamRegistry> registry = StreamRegistry::create();
};

// A fresh context: version "0.1.7", started now, a new empty registry. `idle_secs` 0 means no idle limit.
DataPlaneContext make_data_plane_context(std::shared_ptr<WorkspaceDialer> dialer, std::uint64_t idle_secs);

proto::HealthReply health_snapshot(const DataPlaneContext& context);

// Serves one stream to its end. Throws proto::TunnelError; no peer input makes it do anything worse.
awaitable<void> serve_data_stream(ByteStream& stream, DataPlaneContext context);

// The task body for an inbound relay substream: a failure is one WARN line, success is silent.
awaitable<void> serve_relay_substream(yamux::Stream stream, DataPlaneContext context);

// The task body for an accepted local connection: a failure is one DEBUG line; the permit is given back as
// the task ends.
awaitable<void> serve_local_connection(std::unique_ptr<ByteStream> connection, DataPlaneContext context,
                                       async::Semaphore::Permit permit);

}  // namespace wardend::tunnel
