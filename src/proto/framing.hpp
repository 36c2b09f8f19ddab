// The three byte framings of the relay wire and the local socket. Pure functions over buffers: no I/O, no state.
//
//  - stream frame: 4-byte big-endian length, then the body (at most 16 MiB); every multiplexed stream.
//  - wsproto frame: the body of a stream frame: 4-byte little-endian header length, a JSON WsprotoHeader,
//    then the payload to the end of the body.
//  - handshake frame: 4-byte big-endian length, then one JSON value (at most 64 KiB); the raw link before
//    multiplexing.
//
// The take functions cut the first complete frame out of a growable receive buffer: the frame, or nullopt when
// the buffer holds no complete frame yet (the buffer is then untouched). Every failure is a FrameError, thrown;
// the buffer is left as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "proto/errors.hpp"

namespace wardend::proto {

inline constexpr std::uint64_t stream_frame_cap = 16777216;
inline constexpr std::uint64_t handshake_frame_cap = 65536;

// The kinds of wsproto frame the writer sends, by index.
enum class WsprotoKind : std::uint8_t { Open = 0, Data = 1, Event = 2, Close = 3, Ping = 4 };

std::string_view wsproto_kind_name(WsprotoKind kind);  // "open", "data", "event", "close", "ping"

// A decoded wsproto frame. `kind` is as it came: the decoder does not check it against WsprotoKind.
struct WsprotoFrame {
  std::string kind;
  std::uint32_t stream = 0;
  std::string payload;
};

// Stream frames.
std::optional<std::string> take_length_prefixed_frame(std::string& buffer);
std::string encode_length_prefixed_frame(std::string_view body);
// The body of the first complete frame in `buffer`, as a view into it (the frame takes 4 more bytes), or
// nullopt when the frame is not complete yet; the same cap and FrameError as take_length_prefixed_frame. For
// readers that walk a buffer without moving what follows each frame.
std::optional<std::string_view> peek_length_prefixed_frame(std::string_view buffer);

// Wsproto frames.
WsprotoFrame decode_wsproto_frame(std::string_view body);
std::string encode_wsproto_frame(WsprotoKind kind, std::string_view payload);

// A decoded wsproto frame whose payload is a view into the body it was decoded from. Same rules and errors
// as decode_wsproto_frame.
struct WsprotoView {
  std::string kind;
  std::uint32_t stream = 0;
  std::string_view payload;
};
WsprotoView decode_wsproto_view(std::string_view body);

// Both at once: the stream frame that carries a wsproto frame of this kind and payload, built in one buffer.
std::string encode_stream_frame(WsprotoKind kind, std::string_view payload);
// The same frame without its payload: the bytes that go before a payload of `payload_size` bytes, for a writer
// that sends the payload from where it is. FrameTooLarge when the frame would exceed the cap.
std::string encode_stream_frame_head(WsprotoKind kind, std::size_t payload_size);

// Handshake frames.
std::optional<json::Value> take_handshake_frame(std::string& buffer);
std::string encode_handshake_frame(const json::Value& value);
// The same for a value already written as compact JSON text.
std::string encode_handshake_text(std::string_view json_text);

}  // namespace wardend::proto
