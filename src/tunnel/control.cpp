#include "tunnel/control.hpp"

#include "base/json/read.hpp"
#include "base/log.hpp"
#include "proto/framing.hpp"
#include "tunnel/log_targets.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <optional>
#include <string>
#include <vector>

namespace wardend::tunnel {

awaitable<void> run_control_writer(yamux::WriteHalf stream, ControlQueue::Receiver outbound) {
  for (;;) {
    auto message = co_await outbound.recv();
    if (!message) break;
    std::string json;
    json.reserve(128);
    proto::encode_control_message(*message, json);
    std::string frame;
    try {
      frame = proto::encode_stream_frame(proto::WsprotoKind::Event, json);
    } catch (const proto::FrameError&) {
      continue;  // over the 16 MiB frame cap: dropped
    }
    try {
      co_await stream.write_all(std::as_bytes(std::span(frame)));
    } catch (const boost::system::system_error& e) {
      if (async::is_cancellation(e)) throw;
      break;
    }
  }
  try {
    co_await stream.close();
  } catch (const boost::system::system_error& e) {
    if (async::is_cancellation(e)) throw;
  }
  // Releasing the receiver (here, before the write half) makes every later send fail.
  { auto closing = std::move(outbound); }
}

awaitable<void> run_control_reader(yamux::ReadHalf stream, ControlQueue::Sender inbound) {
  std::string received;
  std::vector<std::byte> chunk(control_read_chunk);
  for (;;) {
    std::optional<std::string> body;
    try {
      body = proto::take_length_prefixed_frame(received);
    } catch (const proto::FrameError&) {
      co_return;  // a declared length above the cap
    }
    if (!body) {
      std::size_t n = 0;
      try {
        n = co_await stream.read_some(chunk);
      } catch (const boost::system::system_error& e) {
        if (async::is_cancellation(e)) throw;
        co_return;
      }
      if (n == 0) co_return;
      received.append(reinterpret_cast<const char*>(chunk.data()), n);
      continue;
    }
    proto::WsprotoFrame frame;
    try {
      frame = proto::decode_wsproto_frame(*body);
    } catch (const proto::FrameError&) {
      co_return;
    }
    // The header's kind and stream are not looked at: any frame may carry a control message.
    std::optional<proto::ControlMessage> message;
    try {
      message = proto::decode_control_message(frame.payload);
    } catch (const Error&) {
      log::debug(targets::control, "ignoring an undecodable control message");
      continue;
    }
    // (named first: rule 1 of base/async/README.md)
    bool queued = co_await inbound.send(std::move(*message));
    if (!queued) co_return;
  }
}

}  // namespace wardend::tunnel
