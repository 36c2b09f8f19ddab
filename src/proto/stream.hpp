// The messages of a data stream: the OpenStream payload of its first frame and the health channel's reply.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/uuid.hpp"

namespace wardend::proto {

enum class StreamChannel : std::uint8_t { Health, Http, Ws, File };

std::string_view channel_name(StreamChannel channel);      // "health", "http", "ws", "file"
std::string_view channel_log_name(StreamChannel channel);  // "Health", "Http", "Ws", "File"

struct OpenStream {
  Uuid workspace;
  StreamChannel channel = StreamChannel::Health;

  friend bool operator==(const OpenStream&, const OpenStream&) = default;
};

struct HealthReply {
  bool ok = true;
  std::string version;
  std::uint64_t uptime_secs = 0;
};

// Exactly one JSON value in the payload; throws json::ReadError with the reader's text and position.
OpenStream decode_open_stream(std::string_view payload);
// The compact JSON of an OpenStream, as a peer or a test client sends it.
std::string encode_open_stream(const OpenStream& open);
std::string encode_health_reply(const HealthReply& reply);

}  // namespace wardend::proto
