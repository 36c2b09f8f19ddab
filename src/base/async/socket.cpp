/*
 * Creates socket descriptors with close-on-exec and non-blocking set in the same call, and reports
 * failures as system_error carrying errno.
 */
#include "base/async/socket.hpp"

#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <system_error>

namespace wardend::async {

namespace detail {

void throw_errno(const char* what) {
  throw boost::system::system_error(error_code(errno, boost::system::system_category()), what);
}

int open_socket_fd(int family, int type, int protocol) {
  int fd = ::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
  if (fd < 0) throw_errno("socket");
  return fd;
}

// Null address arguments: the peer's address is not fetched. On failure errno is left for the
// caller to sort out.
int accept_fd(int listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); }

}  // namespace detail

awaitable<asio::ip::tcp::socket> connect_tcp(asio::ip::tcp::endpoint endpoint) {
  auto sock = open_socket(co_await asio::this_coro::executor, endpoint.protocol());
  // The socket is already non-blocking, so the connect is waited for in the event loop.
  co_await sock.async_connect(endpoint, asio::use_awaitable);
  co_return sock;
}

}  // namespace wardend::async
