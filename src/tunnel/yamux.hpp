// The yamux stream multiplexer, client role, over any byte stream (the relay link in production).
//
// One connection lives on one strand: its frame reader, its single frame writer and its stream table are
// touched only there. Streams may be used from any task: their reads and writes hop to the connection's
// strand and back, unless they are made on that strand already, where they run in place (a read with bytes
// buffered, or a write with window and queue room, then completes without any wake-up). The frame reader never waits on a slow consumer; it buffers up to each stream's receive
// window and lets window updates carry the back-pressure. A stream's receive window starts at the protocol's
// 256 KiB and doubles while it is the bottleneck (granted again within two round trips), up to 16 MiB, as long
// as the sum of all windows stays within the connection receive window.
//
// Streams behave like sockets: a read of 0 bytes is the end of the stream (the peer's FIN or reset, or the end
// of the connection once buffered bytes are read); writes on a closed or reset stream or a dead connection
// throw boost::system::system_error (broken_pipe, connection_reset, not_connected).
//
// A stream leaves the table when both sides have sent FIN, or on a reset. Once this side has sent its FIN, the
// peer has the close timeout to send its own; a peer that never does gets a reset, so dead streams cannot fill
// the table. The connection pings the peer every keep-alive interval; a ping not answered within the
// keep-alive timeout fails the connection.
#pragma once

#include "base/async/wait.hpp"
#include "base/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace wardend::tunnel::yamux {

using async::awaitable;

// The byte stream a connection runs over. Operations honour cancellation.
class Transport {
 public:
  virtual ~Transport() = default;
  // Reads at least one byte; 0 means end of stream. Throws on failure.
  virtual awaitable<std::size_t> read_some(std::span<std::byte> buffer) = 0;
  // Writes every byte. Throws on failure.
  virtual awaitable<void> write_all(std::span<const std::byte> data) = 0;
  // Tells the peer nothing more will be written.
  virtual awaitable<void> shutdown_write() = 0;
};

// A Transport over any Asio stream (a socket, a pipe end): end of file reads as 0 bytes.
template <class AsyncStream>
class StreamTransport final : public Transport {
 public:
  explicit StreamTransport(AsyncStream stream) : stream_(std::move(stream)) {}

  awaitable<std::size_t> read_some(std::span<std::byte> buffer) override {
    namespace asio = boost::asio;
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return 0;
    if (ec) throw boost::system::system_error(ec);
    co_return n;
  }

  awaitable<void> write_all(std::span<const std::byte> data) override {
    namespace asio = boost::asio;
    co_await asio::async_write(stream_, asio::buffer(data.data(), data.size()), asio::use_awaitable);
  }

  awaitable<void> shutdown_write() override {
    if constexpr (requires { stream_.shutdown_write(); }) {
      stream_.shutdown_write();
    } else {
      boost::system::error_code ignored;
      stream_.shutdown(AsyncStream::shutdown_send, ignored);
    }
    co_return;
  }

  AsyncStream& stream() { return stream_; }

 private:
  AsyncStream stream_;
};

struct Settings {
  // Streams open at once, inbound and outbound together. An inbound stream beyond it ends the connection
  // with a go-away carrying the internal-error code; an outbound one is refused.
  std::size_t max_streams = 8192;
  // Bound on the sum of every stream's receive window.
  std::uint64_t connection_window = std::uint64_t{1} << 30;
  // Largest data frame body sent.
  std::size_t split_size = 16 * 1024;
  // Bytes buffered when the connection ends stay readable.
  bool read_after_close = true;
  // How long a stream this side has closed waits for the peer's FIN before it is reset.
  std::chrono::steady_clock::duration stream_close_timeout = std::chrono::minutes(5);
  // A ping goes out this long after the last one was answered (zero: no keep-alive)...
  std::chrono::steady_clock::duration keepalive_interval = std::chrono::seconds(30);
  // ...and the connection fails when its answer has not come within this.
  std::chrono::steady_clock::duration keepalive_timeout = std::chrono::seconds(30);
};

// The failure text of a connection whose keep-alive ping went unanswered.
inline constexpr char keepalive_failure[] = "the relay stopped answering keep-alive pings";

inline constexpr std::uint32_t initial_window = 256 * 1024;
inline constexpr std::uint32_t max_stream_window = 16 * 1024 * 1024;

// A failure of the connection, or a refused stream open. The message is the multiplexer's description.
class Error : public wardend::Error {
 public:
  using wardend::Error::Error;
};

namespace detail {
struct Conn;
struct StreamState;
struct Handle;
struct FailureCell;
}  // namespace detail

// Why a connection failed, readable from any thread. Empty while the connection is open and after it closed
// cleanly; set to the text next_inbound throws before any stream of the connection sees its end.
class FailureCause {
 public:
  FailureCause() = default;
  std::optional<std::string> get() const;

 private:
  friend class Connection;
  explicit FailureCause(std::shared_ptr<detail::FailureCell> cell) : cell_(std::move(cell)) {}
  std::shared_ptr<detail::FailureCell> cell_;
};

class Stream;

// The read or the write side of a split stream. The stream is released when both halves are.
class ReadHalf {
 public:
  ReadHalf() = default;
  awaitable<std::size_t> read_some(std::span<std::byte> buffer);
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  friend class Stream;
  std::shared_ptr<detail::Handle> handle_;
};

class WriteHalf {
 public:
  WriteHalf() = default;
  awaitable<void> write_all(std::span<const std::byte> data);
  // Writes the buffers as one run of bytes (a header and its payload, say): frames are cut as from one buffer.
  awaitable<void> write_all(std::span<const boost::asio::const_buffer> data);
  awaitable<void> close();
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  friend class Stream;
  std::shared_ptr<detail::Handle> handle_;
};

class Stream {
 public:
  Stream() = default;
  Stream(Stream&&) noexcept = default;
  Stream& operator=(Stream&&) noexcept = default;
  // Releasing a stream whose write side is still open ends it normally with a FIN. Bytes the peer sends
  // afterwards are discarded and credited back, so the peer never blocks on a stream nobody reads.
  ~Stream() = default;

  std::uint32_t id() const;

  // Reads at least one byte; 0 at the end of the stream.
  awaitable<std::size_t> read_some(std::span<std::byte> buffer);
  // Writes every byte, in data frames of at most the split size, waiting for send window as needed.
  awaitable<void> write_all(std::span<const std::byte> data);
  awaitable<void> write_all(std::span<const boost::asio::const_buffer> data);
  // Half-closes: sends FIN (once); reading goes on.
  awaitable<void> close();

  // Splits into halves that share the stream; each may be used from a different task.
  std::pair<ReadHalf, WriteHalf> split() &&;

  explicit operator bool() const { return handle_ != nullptr; }

 private:
  friend struct detail::Conn;
  explicit Stream(std::shared_ptr<detail::Handle> handle) : handle_(std::move(handle)) {}
  std::shared_ptr<detail::Handle> handle_;
};

class Connection {
 public:
  // Starts the frame reader and writer on a strand of `executor`.
  Connection(const boost::asio::any_io_executor& executor, std::unique_ptr<Transport> transport, Settings settings);
  // The same on `strand` itself (a strand<any_io_executor>; any other executor gets a strand of its own), shared
  // with whatever else runs there (the link the transport belongs to, the tasks that serve the connection's
  // streams): stream operations made there run without a hop.
  struct ShareStrand {};
  Connection(ShareStrand, const boost::asio::any_io_executor& strand, std::unique_ptr<Transport> transport,
             Settings settings);
  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  // Tears the connection down: its tasks stop, every stream ends, the transport is released.
  ~Connection();

  // Opens an outbound stream (odd ids: 1, 3, ...). Throws Error when the connection is closed, the peer
  // sent a go-away or the stream limit is reached.
  awaitable<Stream> open_stream();

  // The next stream the peer opened; nullopt once the connection closed cleanly (its byte stream ended).
  // Throws Error with the multiplexer's description when the connection failed.
  awaitable<std::optional<Stream>> next_inbound();

  // The connection's failure, to be read after the connection itself has been handed to another task.
  FailureCause failure_cause() const;

  // The connection's strand, where its stream operations complete without a hop.
  boost::asio::any_io_executor executor() const;

 private:
  std::shared_ptr<detail::Conn> conn_;
};

}  // namespace wardend::tunnel::yamux
