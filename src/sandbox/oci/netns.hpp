// Reaching a container's service port for the data plane. A container with the open network listens on the
// host's loopback; any other listens on the loopback of its own network namespace, which only a thread that
// has entered that namespace can connect to. Each such dial starts one short-lived thread, detached: it
// enters the namespace (taking only itself there), connects, hands the descriptor back through a one-shot
// reply and ends, its namespace change with it. No other thread of the daemon ever changes namespace. If the
// waiting dial has been dropped by then, the reply is refused and the descriptor closes with it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/async/oneshot.hpp"
#include "base/fs.hpp"
#include "base/uuid.hpp"

namespace wardend::sandbox::oci {

class OciBackend;

// The port every container's service listens on, on 127.0.0.1 (of the host for the open network, else of
// the container's own namespace).
inline constexpr std::uint16_t container_service_port = 8080;

// Where the dialer learns a container's init pid: the OCI runtime's `state` of the container named for the
// workspace. Absent when the runtime cannot tell; the lookup logs why, the dialer adds nothing.
using ContainerPidLookup = std::function<boost::asio::awaitable<std::optional<pid_t>>(Uuid workspace)>;

// What the namespace thread hands back: a connected, non-blocking descriptor, or the errno that stopped it.
struct NetnsConnect {
  fs::UniqueFd fd;
  int error = 0;
};
using NetnsReply = async::OneShot<NetnsConnect>;

// The body of the namespace-entering thread: enter `pid`'s network namespace, connect to 127.0.0.1:`port`,
// reply. Blocks in connect; never run it on a runtime worker.
void connect_in_netns(pid_t pid, std::uint16_t port, NetnsReply::Sender reply);

// Registers a connected, non-blocking socket with `executor`'s I/O driver, taking ownership of it. Throws
// boost::system::system_error; the descriptor is then still the caller's.
boost::asio::ip::tcp::socket adopt_tcp_stream(const boost::asio::any_io_executor& executor, fs::UniqueFd& fd);

// Connects to 127.0.0.1:`port` inside `pid`'s network namespace from a thread of its own. Absent, with its
// WARN, when it cannot. Cancelling the wait is safe: a descriptor that arrives afterwards is closed.
boost::asio::awaitable<std::optional<boost::asio::ip::tcp::socket>> dial_in_netns(pid_t pid, std::uint16_t port);

// The container tier's dial: absent and silent for a workspace that is not live (opening, closing, wedged,
// unknown) or whose pid the runtime cannot give; the open network on the host's loopback; else the
// container's own namespace.
boost::asio::awaitable<std::optional<boost::asio::ip::tcp::socket>> dial_container_workspace(
    std::shared_ptr<const OciBackend> backend, Uuid workspace);

}  // namespace wardend::sandbox::oci
