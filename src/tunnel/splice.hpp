// Carries a data stream's bytes both ways once it is admitted and connected: peer frames are unwrapped and
// their payloads written to the workspace; workspace bytes go back as "data" frames. Around the transfer it
// watches the registry's reclaim request, the optional idle limit and, once the peer has finished sending,
// the response-stall limit. `send_frame` is the one writer of data-plane frames.
#pragma once

#include "base/async/wait.hpp"
#include "proto/framing.hpp"
#include "tunnel/registry.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wardend::tunnel {

using async::awaitable;

inline constexpr std::size_t data_read_size = 16384;

// One side of a data stream: a relay substream, a local connection or a workspace connection. Reading and
// writing may run at the same time (from the two pumps); each runs at most one operation at a time.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads at least one byte; 0 at the end of the stream. Throws boost::system::system_error on failure.
  virtual awaitable<std::size_t> read_some(std::span<char> buffer) = 0;
  // Writes every byte of `data`. Throws boost::system::system_error on failure.
  virtual awaitable<void> write_all(std::span<const boost::asio::const_buffer> data) = 0;
  // Ends the sending direction; never fails.
  virtual awaitable<void> shutdown_write() = 0;
};

// A ByteStream over an Asio stream socket (TCP or Unix). Reads and writes are first tried at once and only
// wait for readiness when the socket has nothing to give or no room: a busy stream then costs one system call
// per buffer instead of a round through the scheduler. A stream that never has to wait yields now and then so
// that it cannot hold a worker thread.
template <class Socket>
class SocketStream final : public ByteStream {
 public:
  explicit SocketStream(Socket socket) : socket_(std::move(socket)) {
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
  }

  awaitable<std::size_t> read_some(std::span<char> buffer) override {
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = socket_.read_some(boost::asio::buffer(buffer.data(), buffer.size()), ec);
      if (!ec) {
        co_await pace();
        co_return n;
      }
      if (ec == boost::asio::error::eof) co_return 0;
      if (ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) {
        throw boost::system::system_error(ec);
      }
      co_await socket_.async_wait(Socket::wait_read, boost::asio::use_awaitable);
    }
  }

  awaitable<void> write_all(std::span<const boost::asio::const_buffer> data) override {
    std::vector<boost::asio::const_buffer> rest(data.begin(), data.end());
    std::size_t left = boost::asio::buffer_size(rest);
    while (left > 0) {
      boost::system::error_code ec;
      std::size_t n = socket_.write_some(rest, ec);
      if (ec && ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) {
        throw boost::system::system_error(ec);
      }
      if (ec) {
        co_await socket_.async_wait(Socket::wait_write, boost::asio::use_awaitable);
        continue;
      }
      left -= n;
      consume(rest, n);
    }
    co_await pace();
  }

  awaitable<void> shutdown_write() override {
    boost::system::error_code ignored;
    socket_.shutdown(Socket::shutdown_send, ignored);
    co_return;
  }

  Socket& socket() { return socket_; }

 private:
  static void consume(std::vector<boost::asio::const_buffer>& buffers, std::size_t n) {
    std::size_t drop = 0;
    while (drop < buffers.size() && n >= buffers[drop].size()) n -= buffers[drop++].size();
    buffers.erase(buffers.begin(), buffers.begin() + static_cast<std::ptrdiff_t>(drop));
    if (!buffers.empty()) buffers.front() += n;
  }

  awaitable<void> pace() {
    if (++streak_ < 64) co_return;
    streak_ = 0;
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  }

  Socket socket_;
  unsigned streak_ = 0;  // operations since the stream last gave its thread away
};

// Writes one stream frame carrying a wsproto frame of `kind` with `payload`, in one write. Throws TunnelError:
// Frame when the frame would exceed the cap (nothing is written), Io when writing fails.
awaitable<void> send_frame(ByteStream& out, proto::WsprotoKind kind, std::string_view payload);

// Completes once no activity has been stamped on `last_activity` for at least `limit`.
awaitable<void> wait_until_idle(Clock::time_point epoch, std::chrono::milliseconds limit,
                                std::shared_ptr<std::atomic<std::uint64_t>> last_activity);

// Runs until the stream is finished; throws TunnelError for a malformed peer frame (Frame) or a failed write to
// the workspace (Io). `received` holds the peer's bytes already read after the open frame. The ticket is not
// released here.
awaitable<void> splice_stream(ByteStream& peer, std::string received, ByteStream& workspace, const StreamTicket& ticket,
                              std::chrono::milliseconds response_stall_timeout,
                              std::optional<std::chrono::milliseconds> idle_timeout);

}  // namespace wardend::tunnel
