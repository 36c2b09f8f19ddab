#include "support/data_client.hpp"

#include "base/async/socket.hpp"
#include "base/log.hpp"
#include "proto/stream.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <stdexcept>

namespace wardend::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;

namespace {
// The counter is bumped before the connection's task starts, so a test can see a connection that
// its serve body has not yet touched.
awaitable<void> accept_loop(tcp::acceptor acceptor, StandInWorkspace::Serve serve, std::atomic<int>* accepted) {
  for (;;) {
    auto socket = co_await async::accept<tcp>(acceptor);
    ++*accepted;
    async::Task::spawn(acceptor.get_executor(), serve(std::move(socket))).detach();
  }
}
}  // namespace

StandInWorkspace::StandInWorkspace(async::Runtime& rt, Serve serve) {
  // Port 0 lets the kernel choose a free port. It is read back before the acceptor is moved into
  // the loop.
  auto acceptor = async::listen_tcp(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  port_ = acceptor.local_endpoint().port();
  accept_ = async::Task::spawn(rt.executor(), accept_loop(std::move(acceptor), std::move(serve), &accepted_));
}

StandInWorkspace::~StandInWorkspace() = default;

namespace {
// Everything is read until the peer shuts down its writing side or an error occurs, and only then
// is the reply sent. A client must therefore call shutdown_write before it can expect the reply.
awaitable<void> request_response_body(tcp::socket socket, std::shared_ptr<std::string> seen, std::string reply) {
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    seen->append(buf, n);
  }
  co_await asio::async_write(socket, asio::buffer(reply), asio::use_awaitable);
}
awaitable<void> hold_open_body(tcp::socket socket) {
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
}
// After the input ends, the coroutine waits on a timer set to the latest time point, so the
// connection stays open and never answers.
awaitable<void> silent_body(tcp::socket socket) {
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::use_awaitable);
}
// Returning right after the write drops the socket, so the peer sees the greeting followed by end
// of stream.
awaitable<void> greet_body(tcp::socket socket, std::string greeting) {
  co_await asio::async_write(socket, asio::buffer(greeting), asio::use_awaitable);
}
// Each chunk is written back whole before the next read, and the loop stops at the first read or
// write error.
awaitable<void> echo_body(tcp::socket socket) {
  std::vector<char> buf(65536);
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
    if (wec) break;
  }
}
}  // namespace

// seen is shared with the test, so the test can read what arrived. Each connection appends to the
// same string.
StandInWorkspace::Serve request_response(std::shared_ptr<std::string> seen, std::string reply) {
  return [seen, reply](tcp::socket s) { return request_response_body(std::move(s), seen, reply); };
}
StandInWorkspace::Serve hold_open() { return [](tcp::socket s) { return hold_open_body(std::move(s)); }; }
StandInWorkspace::Serve silent_after_input() { return [](tcp::socket s) { return silent_body(std::move(s)); }; }
StandInWorkspace::Serve greet_and_close(std::string greeting) {
  return [greeting](tcp::socket s) { return greet_body(std::move(s), greeting); };
}
StandInWorkspace::Serve echo() { return [](tcp::socket s) { return echo_body(std::move(s)); }; }

void StandInDialer::route(const Uuid& workspace, std::uint16_t port) {
  std::lock_guard lock(mutex_);
  routes_[workspace] = port;
}

void StandInDialer::hang(const Uuid& workspace) {
  std::lock_guard lock(mutex_);
  hung_[workspace] = true;
}

// The route and hang state are copied under the lock, and the lock is released before any
// suspension. A hung workspace waits for ever even when it also has a route, and an unrouted one
// yields nullopt.
awaitable<std::optional<tcp::socket>> StandInDialer::dial(const Uuid& workspace) {
  std::optional<std::uint16_t> port;
  bool hung = false;
  {
    std::lock_guard lock(mutex_);
    if (auto it = routes_.find(workspace); it != routes_.end()) port = it->second;
    hung = hung_.count(workspace) > 0;
  }
  if (hung) {
    asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
  }
  if (!port) co_return std::nullopt;
  co_return co_await async::connect_tcp({asio::ip::make_address("127.0.0.1"), *port});
}

Client::Client(const std::filesystem::path& socket) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr is zeroed and at most sun_path size minus one bytes are copied, so the path always ends
  // in a zero byte. A longer path is cut short.
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

// Partial sends are retried until every byte has gone. MSG_NOSIGNAL turns a closed peer into an
// error instead of SIGPIPE, and a failed send simply stops.
void Client::send_raw(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Client::send(proto::WsprotoKind kind, std::string_view payload) { send_raw(proto::encode_stream_frame(kind, payload)); }

void Client::open(const Uuid& workspace, std::string_view channel) {
  send(proto::WsprotoKind::Open, R"({"workspace":")" + workspace.to_string() + R"(","channel":")" + std::string(channel) + "\"}");
}

void Client::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

// End of stream is sticky, so every later call returns false at once. A poll that times out or
// fails sets timed_out_, and a recv that returns zero or an error sets eof_.
bool Client::fill(std::chrono::milliseconds limit) {
  if (eof_) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) {
    timed_out_ = true;
    return false;
  }
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buffer_.append(buf, static_cast<std::size_t>(n));
  return true;
}

// Frames already buffered are returned without waiting. The limit applies to each read, not to the
// call as a whole.
std::optional<Frame> Client::next(std::chrono::milliseconds limit) {
  for (;;) {
    if (auto body = proto::take_length_prefixed_frame(buffer_)) {
      auto f = proto::decode_wsproto_frame(*body);
      return Frame{f.kind, f.payload};
    }
    if (!fill(limit)) return std::nullopt;
  }
}

std::vector<Frame> Client::rest(std::chrono::milliseconds limit) {
  std::vector<Frame> out;
  while (auto f = next(limit)) out.push_back(std::move(*f));
  return out;
}

// Returns the raw bytes, including any partial frame, and leaves the buffer empty.
std::string Client::drain(std::chrono::milliseconds limit) {
  while (fill(limit)) {
  }
  return std::exchange(buffer_, {});
}

Uuid workspace_id(int n) {
  Uuid::Bytes b{};
  b[0] = 0x5b;
  b[6] = 0x40;
  b[8] = 0x80;
  // Only the low byte of n is kept, so workspace_id(1) and workspace_id(257) are equal.
  b[15] = static_cast<std::uint8_t>(n);
  return Uuid(b);
}

}  // namespace wardend::testing
