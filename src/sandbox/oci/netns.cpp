/*
 * Dials a workspace container's service port and yields an Asio TCP socket, or nothing with a
 * warning logged. dial_container_workspace picks the route: a workspace that is not live yields
 * nothing, an open-net one is connected asynchronously on the host loopback, and any other goes to
 * dial_in_netns with the pid the backend reports. dial_in_netns starts a detached thread that runs
 * connect_in_netns and awaits its NetnsConnect through a one-shot reply, then hands the descriptor
 * to the current executor through adopt_tcp_stream.
 */
#include "sandbox/oci/netns.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/async/socket.hpp"
#include "base/log.hpp"
#include "sandbox/log_targets.hpp"
#include "sandbox/oci/state.hpp"

namespace wardend::sandbox::oci {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::string_view target = targets::oci;

// An empty descriptor with the errno is how every failure of the namespace thread reads, so
// callers test `fd` first and only then look at `error`.
NetnsConnect failed(int error) { return NetnsConnect{fs::UniqueFd{}, error}; }

// Runs on the throwaway thread: setns moves only the calling thread, so the connect below happens
// in the container's namespace while the rest of the daemon stays where it was.
NetnsConnect connect_from_namespace_of(pid_t pid, std::uint16_t port) {
  auto path = fmt::format("/proc/{}/ns/net", pid);
  fs::UniqueFd ns(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!ns) return failed(errno);
  if (::setns(ns.get(), CLONE_NEWNET) != 0) return failed(errno);
  // The namespace descriptor is only needed to enter; the thread stays inside after it closes.
  ns.reset();

  fs::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return failed(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A blocking connect cut short by a signal is retried; EISCONN on the retry means the
  // interrupted attempt already completed, so it counts as connected.
  for (;;) {
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EISCONN) break;
    return failed(errno);
  }
  int on = 1;
  // Non-blocking is set only after the blocking connect succeeds, so the descriptor arrives ready
  // for the executor.
  if (::ioctl(sock.get(), FIONBIO, &on) != 0) return failed(errno);
  return NetnsConnect{std::move(sock), 0};
}

}  // namespace

void connect_in_netns(pid_t pid, std::uint16_t port, NetnsReply::Sender reply) {
  // Anything thrown here leaves `reply` unsent, which the dial reports as a thread that died.
  try {
    reply.send(connect_from_namespace_of(pid, port));
  } catch (...) {
  }
}

// The descriptor is released only after assign succeeds, so a throwing assign leaves it owned by
// `fd` and closed with it.
tcp::socket adopt_tcp_stream(const asio::any_io_executor& executor, fs::UniqueFd& fd) {
  tcp::socket socket(executor);
  socket.assign(tcp::v4(), fd.get());
  fd.release();
  return socket;
}

asio::awaitable<std::optional<tcp::socket>> dial_in_netns(pid_t pid, std::uint16_t port) {
  auto [tx, rx] = NetnsReply::open();
  auto receiver = std::move(rx);  // (no structured binding across a suspension: rule 4)
  try {
    std::thread thread(connect_in_netns, pid, port, std::move(tx));
    thread.detach();
  } catch (const std::system_error& e) {
    log::warn(target, "cannot reach the workspace inside its namespace",
              {{"error", fs::describe_os_error(e.code().value())}, {"pid", pid}, {"port", port}});
    co_return std::nullopt;
  }

  // An absent reply means the sender was dropped unsent, which happens when the thread body threw.
  auto reply = co_await receiver.recv();
  if (!reply) {
    log::warn(target, "the namespace-entering thread died", {{"pid", pid}});
    co_return std::nullopt;
  }
  if (!reply->fd) {
    log::warn(target, "cannot reach the workspace inside its namespace",
              {{"error", fs::describe_os_error(reply->error)}, {"pid", pid}, {"port", port}});
    co_return std::nullopt;
  }
  auto executor = co_await asio::this_coro::executor;
  std::optional<tcp::socket> stream;
  std::string adopt_error;
  try {
    // reply->fd is moved into the socket here; if adoption throws, it stays with `reply`.
    stream.emplace(adopt_tcp_stream(executor, reply->fd));
  } catch (const boost::system::system_error& e) {
    adopt_error = fs::describe_os_error(e.code().value());
  }
  if (!stream) {
    log::warn(target, "cannot adopt the workspace socket", {{"error", adopt_error}, {"pid", pid}});
    co_return std::nullopt;  // the descriptor closes with `reply`
  }
  co_return std::move(stream);
}

asio::awaitable<std::optional<tcp::socket>> dial_container_workspace(std::shared_ptr<const OciBackend> backend,
                                                                     Uuid workspace) {
  if (!backend->is_live_workspace(workspace)) co_return std::nullopt;

  if (backend->is_open_net(workspace)) {
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), container_service_port);
    auto socket = async::open_socket(co_await asio::this_coro::executor, tcp::v4());
    auto [ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    // Cancellation is rethrown rather than turned into nothing, so a cancelled caller unwinds
    // instead of reading it as an unreachable workspace.
    if (async::is_cancellation(ec)) throw boost::system::system_error(ec);
    if (ec) {
      log::warn(target, "cannot reach the open-net workspace on shared loopback",
                {{"error", fs::describe_os_error(ec.value())}, {"workspace", workspace.to_string()}});
      co_return std::nullopt;
    }
    co_return std::move(socket);
  }

  auto pid = co_await backend->container_pid(workspace);
  // An absent pid yields nothing without a warning here.
  if (!pid) co_return std::nullopt;
  co_return co_await dial_in_netns(*pid, container_service_port);
}

}  // namespace wardend::sandbox::oci
