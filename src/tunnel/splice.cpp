#include "tunnel/splice.hpp"

#include "base/async/attempt.hpp"
#include "base/async/time.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "proto/errors.hpp"
#include "tunnel/log_targets.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>
#include <vector>

namespace wardend::tunnel {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using proto::TunnelError;
using proto::WsprotoKind;

namespace {

using async::is_cancellation;

// A step that may fail, with the failure kept as a value: `||` ends at the first success only, so a branch
// that throws would leave the race waiting on the others.
using Outcome = async::Outcome<void>;

// Workspace bytes are read up to this many frames' worth at a time: one system call where 16 KiB reads took
// four, cut into the very frames those four reads, finding the same bytes, would have made.
constexpr std::size_t frames_per_workspace_read = 4;

// Sends `bytes` as "data" frames of at most `data_read_size` payload bytes each, in one gathered write.
awaitable<void> send_data_frames(ByteStream& out, std::string_view bytes) {
  std::array<std::string, frames_per_workspace_read> heads;
  std::array<asio::const_buffer, 2 * frames_per_workspace_read> parts;
  std::size_t count = 0;
  for (std::size_t at = 0; at < bytes.size(); at += data_read_size) {
    auto payload = bytes.substr(at, data_read_size);
    heads[count] = proto::encode_stream_frame_head(WsprotoKind::Data, payload.size());  // within the cap
    parts[2 * count] = asio::const_buffer(heads[count].data(), heads[count].size());
    parts[2 * count + 1] = asio::const_buffer(payload.data(), payload.size());
    ++count;
  }
  try {
    co_await out.write_all(std::span(parts.data(), 2 * count));
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) throw;
    throw TunnelError::io(std::error_code(e.code()));
  }
}

// Workspace → peer. Ends when the workspace closes or fails (after one empty "close" frame) or when sending to
// the peer fails (with nothing more sent). Never throws but for cancellation.
awaitable<void> pump_workspace_to_peer(ByteStream& workspace, ByteStream& peer, const StreamTicket& ticket) {
  std::vector<char> buffer(data_read_size * frames_per_workspace_read);
  for (;;) {
    std::size_t n = 0;
    try {
      n = co_await workspace.read_some(buffer);
    } catch (const boost::system::system_error& e) {
      if (is_cancellation(e)) throw;
    }
    if (n == 0) {
      try {
        co_await send_frame(peer, WsprotoKind::Close, {});
      } catch (const TunnelError&) {
      }
      co_return;
    }
    ticket.stamp();
    try {
      co_await send_data_frames(peer, std::string_view(buffer.data(), n));
    } catch (const TunnelError&) {
      co_return;
    }
  }
}

// Peer → workspace, until the peer sends "close" or stops sending (the workspace's write side is then shut
// down). A malformed frame ends it with Frame, a failed workspace write with Io.
awaitable<void> pump_peer_to_workspace(ByteStream& peer, std::string& received, ByteStream& workspace,
                                       const StreamTicket& ticket) {
  std::vector<char> buffer(data_read_size);
  std::size_t used = 0;  // bytes at the front of `received` already handled: dropped before the next read
  for (;;) {
    std::optional<std::string_view> body;
    try {
      body = proto::peek_length_prefixed_frame(std::string_view(received).substr(used));
    } catch (const proto::FrameError& e) {
      throw TunnelError::frame(e);
    }
    if (!body) {
      received.erase(0, used);  // what is left is less than a frame
      used = 0;
      std::size_t n = 0;
      try {
        n = co_await peer.read_some(buffer);
      } catch (const boost::system::system_error& e) {
        if (is_cancellation(e)) throw;
      }
      if (n == 0) {
        co_await workspace.shutdown_write();
        co_return;
      }
      ticket.stamp();
      received.append(buffer.data(), n);
      continue;
    }
    used += 4 + body->size();
    proto::WsprotoView frame;
    try {
      frame = proto::decode_wsproto_view(*body);
    } catch (const proto::FrameError& e) {
      throw TunnelError::frame(e);
    }
    if (frame.kind == "close") {
      co_await workspace.shutdown_write();
      co_return;
    }
    if (frame.payload.empty()) continue;
    asio::const_buffer data(frame.payload.data(), frame.payload.size());
    try {
      co_await workspace.write_all(std::span(&data, 1));
    } catch (const boost::system::system_error& e) {
      if (is_cancellation(e)) throw;
      throw TunnelError::io(std::error_code(e.code()));
    }
  }
}

// The peer's direction followed, once the peer has finished sending, by the response-stall watch.
awaitable<void> requests_then_stall_watch(ByteStream& peer, std::string& received, ByteStream& workspace,
                                          const StreamTicket& ticket, std::chrono::milliseconds stall) {
  co_await pump_peer_to_workspace(peer, received, workspace, ticket);
  co_await wait_until_idle(ticket.epoch(), stall, ticket.last_activity());
  log::info(targets::data, "response stalled after the relay half-closed; tearing the stream down",
            {{"workspace", ticket.workspace().to_string()}, {"response_stall_timeout", clock::duration_text(stall)}});
}

awaitable<Outcome> transfer(ByteStream& peer, std::string& received, ByteStream& workspace, const StreamTicket& ticket,
                            std::chrono::milliseconds stall) {
  // The response pump runs through both phases: the peer's side ending only arms the stall watch beside it.
  auto raced = co_await (pump_workspace_to_peer(workspace, peer, ticket) ||
                         async::detail::guarded(requests_then_stall_watch(peer, received, workspace, ticket, stall)));
  if (raced.index() == 0) co_return Outcome{};
  co_return std::get<1>(raced);
}

awaitable<void> idle_watch(const StreamTicket& ticket, std::optional<std::chrono::milliseconds> idle) {
  if (!idle) co_await async::sleep_forever();
  co_await wait_until_idle(ticket.epoch(), *idle, ticket.last_activity());
}

}  // namespace

awaitable<void> send_frame(ByteStream& out, WsprotoKind kind, std::string_view payload) {
  std::string head;
  try {
    head = proto::encode_stream_frame_head(kind, payload.size());
  } catch (const proto::FrameError& e) {
    throw TunnelError::frame(e);
  }
  // One write of the head and the payload, gathered: the payload is not copied into a frame buffer first.
  std::array<asio::const_buffer, 2> data{asio::const_buffer(head.data(), head.size()),
                                         asio::const_buffer(payload.data(), payload.size())};
  try {
    co_await out.write_all(std::span(data.data(), payload.empty() ? 1 : 2));
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) throw;
    throw TunnelError::io(std::error_code(e.code()));
  }
}

awaitable<void> wait_until_idle(Clock::time_point epoch, std::chrono::milliseconds limit,
                                std::shared_ptr<std::atomic<std::uint64_t>> last_activity) {
  std::uint64_t limit_ms = std::max<std::int64_t>(limit.count(), 1);
  for (;;) {
    std::uint64_t now = millis_since(epoch);
    std::uint64_t last = last_activity->load(std::memory_order_relaxed);
    std::uint64_t idle = now > last ? now - last : 0;
    if (idle >= limit_ms) co_return;
    co_await async::sleep_for(std::chrono::milliseconds(limit_ms - idle));
  }
}

awaitable<void> splice_stream(ByteStream& peer, std::string received, ByteStream& workspace, const StreamTicket& ticket,
                              std::chrono::milliseconds response_stall_timeout,
                              std::optional<std::chrono::milliseconds> idle_timeout) {
  auto ended = co_await (transfer(peer, received, workspace, ticket, response_stall_timeout) ||
                         ticket.reclaim().wait() || idle_watch(ticket, idle_timeout));
  switch (ended.index()) {
    case 0:
      if (auto& error = std::get<0>(ended).error) std::rethrow_exception(error);
      break;
    case 1:
      log::debug(targets::data, "data-plane stream reclaimed under pool pressure",
                 {{"workspace", ticket.workspace().to_string()}});
      break;
    default:
      log::debug(targets::data, "data-plane stream reset after the idle cap",
                 {{"idle_timeout", clock::duration_text(*idle_timeout)}, {"workspace", ticket.workspace().to_string()}});
      break;
  }
}

}  // namespace wardend::tunnel
