// Sockets created close-on-exec and non-blocking from the start (Asio's own open and accept do not set
// close-on-exec), so no child process ever inherits one.
#pragma once

#include "base/async/wait.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <sys/socket.h>

namespace wardend::async {

namespace detail {
// A new socket descriptor of `protocol`'s family and type, close-on-exec and non-blocking; throws on failure.
int open_socket_fd(int family, int type, int protocol);
// accept4 with close-on-exec and non-blocking; -1 with errno on failure.
int accept_fd(int listener);
[[noreturn]] void throw_errno(const char* what);
}  // namespace detail

template <class Protocol>
typename Protocol::socket open_socket(const asio::any_io_executor& ex, const Protocol& protocol) {
  typename Protocol::socket sock(ex);
  sock.assign(protocol, detail::open_socket_fd(protocol.family(), protocol.type(), protocol.protocol()));
  return sock;
}

// A listening acceptor bound to `endpoint`. `before_bind` runs on the raw descriptor before bind (to set
// options or, for a Unix socket, the mode of the file that bind creates).
template <class Protocol, class BeforeBind>
typename Protocol::acceptor listen_on(const asio::any_io_executor& ex, const typename Protocol::endpoint& endpoint,
                                      BeforeBind before_bind, int backlog = SOMAXCONN) {
  typename Protocol::acceptor acceptor(ex);
  auto protocol = endpoint.protocol();
  acceptor.assign(protocol, detail::open_socket_fd(protocol.family(), protocol.type(), protocol.protocol()));
  before_bind(acceptor.native_handle());
  acceptor.bind(endpoint);
  acceptor.listen(backlog);
  return acceptor;
}

inline asio::ip::tcp::acceptor listen_tcp(const asio::any_io_executor& ex, const asio::ip::tcp::endpoint& endpoint) {
  return listen_on<asio::ip::tcp>(ex, endpoint, [](int fd) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  });
}

// Accepts one connection (close-on-exec, non-blocking). Throws system_error on failure or cancellation.
template <class Protocol>
awaitable<typename Protocol::socket> accept(typename Protocol::acceptor& acceptor) {
  for (;;) {
    int fd = detail::accept_fd(acceptor.native_handle());
    if (fd >= 0) {
      typename Protocol::socket sock(acceptor.get_executor());
      sock.assign(acceptor.local_endpoint().protocol(), fd);
      co_return sock;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
      detail::throw_errno("accept");
    }
    co_await acceptor.async_wait(Protocol::acceptor::wait_read, asio::use_awaitable);
  }
}

// Connects a new close-on-exec TCP socket to `endpoint`.
awaitable<asio::ip::tcp::socket> connect_tcp(asio::ip::tcp::endpoint endpoint);

}  // namespace wardend::async
