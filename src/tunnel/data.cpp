#include "tunnel/data.hpp"

#include "base/async/wait.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "proto/errors.hpp"
#include "base/async/time.hpp"
#include "tunnel/log_targets.hpp"
#include "tunnel/yamux.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include <exception>
#include <vector>

namespace wardend::tunnel {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using proto::TunnelError;
using proto::WsprotoKind;

namespace {

constexpr std::string_view data_target = targets::data;

// Logs a stream's failure once. Cancellation is no failure: the task was aborted together with its owner.
// Peer-supplied text can reach an error's message, so the field is made valid text (the log layer escapes it).
void report_failure(const std::exception_ptr& failure, log::Level level, std::string_view target,
                    std::string_view message) {
  if (!failure || async::is_cancellation(failure)) return;
  std::string text = "unknown error";
  try {
    std::rethrow_exception(async::first_failure(failure));
  } catch (const std::exception& e) {
    text = text::lossy_utf8(e.what());
  } catch (...) {
  }
  log::emit(level, target, message, {{"error", text}});
}

std::uint32_t announced_length(const std::string& received) {
  std::uint32_t n = 0;
  for (std::size_t i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(received[i]);
  return n;
}

awaitable<proto::OpenStream> read_open_frame(ByteStream& stream, std::string& received) {
  std::vector<char> buffer(data_read_size);
  for (;;) {
    std::optional<std::string> body;
    try {
      body = proto::take_length_prefixed_frame(received);
    } catch (const proto::FrameError& e) {
      throw TunnelError::frame(e);
    }
    // A real open frame is about a hundred bytes: a larger one is refused on its length alone rather than
    // buffered up to the frame cap from a peer that has not said what it wants yet.
    if (!body && received.size() >= 4 && announced_length(received) > max_open_frame) {
      throw TunnelError::protocol(fmt::format("bad open frame: {} bytes announced, more than the {}-byte limit",
                                              announced_length(received), max_open_frame));
    }
    if (body) {
      proto::WsprotoFrame frame;
      try {
        frame = proto::decode_wsproto_frame(*body);
      } catch (const proto::FrameError& e) {
        throw TunnelError::frame(e);
      }
      try {
        co_return proto::decode_open_stream(frame.payload);
      } catch (const std::exception& e) {
        throw TunnelError::protocol(fmt::format("bad open frame: {}", e.what()));
      }
    }
    std::size_t n = 0;
    try {
      n = co_await stream.read_some(buffer);
    } catch (const boost::system::system_error& e) {
      if (async::is_cancellation(e)) throw;
      throw TunnelError::io(std::error_code(e.code()));
    }
    if (n == 0) throw TunnelError::peer_closed();
    received.append(buffer.data(), n);
  }
}

// The dial with its failure kept as "unreachable": a failing branch would not end a `||` race.
awaitable<std::optional<asio::ip::tcp::socket>> dial_guarded(std::shared_ptr<WorkspaceDialer> dialer, Uuid workspace) {
  try {
    co_return co_await dialer->dial(workspace);
  } catch (const boost::system::system_error& e) {
    if (async::is_cancellation(e)) throw;
  } catch (const std::exception&) {
  }
  co_return std::nullopt;
}

// A relay substream as a ByteStream: its two halves serve the two pumps.
class SubstreamBytes final : public ByteStream {
 public:
  explicit SubstreamBytes(yamux::Stream stream) {
    auto [r, w] = std::move(stream).split();
    read_ = std::move(r);
    write_ = std::move(w);
  }

  awaitable<std::size_t> read_some(std::span<char> buffer) override {
    try {
      co_return co_await read_.read_some(std::as_writable_bytes(buffer));
    } catch (const yamux::Error& e) {
      throw boost::system::system_error(asio::error::connection_reset, e.what());
    }
  }

  awaitable<void> write_all(std::span<const asio::const_buffer> data) override {
    try {
      // One run of bytes: a frame's head and payload are cut into multiplexer frames as if contiguous.
      co_await write_.write_all(data);
    } catch (const yamux::Error& e) {
      throw boost::system::system_error(asio::error::connection_reset, e.what());
    }
  }

  awaitable<void> shutdown_write() override {
    try {
      co_await write_.close();
    } catch (const yamux::Error&) {
    }
  }

 private:
  yamux::ReadHalf read_;
  yamux::WriteHalf write_;
};

}  // namespace

DataPlaneContext make_data_plane_context(std::shared_ptr<WorkspaceDialer> dialer, std::uint64_t idle_secs) {
  DataPlaneContext context;
  context.dialer = std::move(dialer);
  if (idle_secs > 0) context.idle_timeout = std::chrono::seconds(idle_secs);
  return context;
}

proto::HealthReply health_snapshot(const DataPlaneContext& context) {
  proto::HealthReply reply;
  reply.ok = true;
  reply.version = context.version;
  auto now = Clock::now();
  reply.uptime_secs = now > context.started
                          ? static_cast<std::uint64_t>(
                                std::chrono::duration_cast<std::chrono::seconds>(now - context.started).count())
                          : 0;
  return reply;
}

awaitable<void> serve_data_stream(ByteStream& stream, DataPlaneContext context) {
  std::string received;
  auto opened = co_await async::within(open_frame_deadline, read_open_frame(stream, received));
  if (!opened) throw TunnelError::protocol("data substream sent no open frame within the deadline");
  const proto::OpenStream open = *opened;
  const std::string workspace = open.workspace.to_string();
  log::debug(data_target, "data substream opened",
             {{"workspace", workspace}, {"channel", std::string(proto::channel_log_name(open.channel))}});

  if (open.channel == proto::StreamChannel::Health) {
    std::string reply;
    try {
      reply = proto::encode_health_reply(health_snapshot(context));
    } catch (const std::exception& e) {
      throw TunnelError::protocol(e.what());
    }
    co_await send_frame(stream, WsprotoKind::Data, reply);
    co_await send_frame(stream, WsprotoKind::Close, {});
    co_return;
  }

  auto ticket = admit_stream(context.registry, open.workspace);
  if (!ticket) {
    log::warn(data_target, "cannot admit this substream (per-workspace cap or global pool ceiling); closing it",
              {{"workspace", workspace}});
    co_await send_frame(stream, WsprotoKind::Close, {});
    co_return;
  }

  // A stream asked to end while it is still dialling ends at once: a hung dial must not hold its slot.
  auto dialled = co_await (dial_guarded(context.dialer, open.workspace) || ticket->reclaim().wait());
  if (dialled.index() == 1) {
    log::debug(data_target, "data-plane stream reclaimed under pool pressure", {{"workspace", workspace}});
    co_return;
  }
  auto& connection = std::get<0>(dialled);
  if (!connection) {
    log::warn(data_target, "cannot reach workspace; closing", {{"workspace", workspace}});
    co_await send_frame(stream, WsprotoKind::Close, {});
    co_return;  // the ticket is released after the close frame has gone out
  }

  SocketStream<asio::ip::tcp::socket> workspace_stream(std::move(*connection));
  co_await splice_stream(stream, std::move(received), workspace_stream, *ticket, context.response_stall_timeout,
                         context.idle_timeout);
}

awaitable<void> serve_relay_substream(yamux::Stream stream, DataPlaneContext context) {
  std::exception_ptr failure;
  try {
    SubstreamBytes bytes(std::move(stream));
    co_await serve_data_stream(bytes, std::move(context));
  } catch (...) {
    failure = std::current_exception();
  }
  report_failure(failure, log::Level::warn, targets::control, "data substream ended with an error");
}

awaitable<void> serve_local_connection(std::unique_ptr<ByteStream> connection, DataPlaneContext context,
                                       async::Semaphore::Permit permit) {
  std::exception_ptr failure;
  try {
    co_await serve_data_stream(*connection, std::move(context));
  } catch (...) {
    failure = std::current_exception();
  }
  report_failure(failure, log::Level::debug, targets::local, "local data connection ended with an error");
  connection.reset();
  permit.release();
}

}  // namespace wardend::tunnel
