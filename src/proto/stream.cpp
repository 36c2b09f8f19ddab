/*
 * Names the four stream channels, turns OpenStream and HealthReply into compact JSON, and reads an
 * OpenStream payload back. Both name tables are indexed by StreamChannel's value, so their order
 * must follow the enum's declaration; decoding maps a name back to its index through
 * channel_names, which keeps encoding and decoding in step.
 */
#include "proto/stream.hpp"

#include <array>

#include "base/json/read.hpp"
#include "base/json/write.hpp"

namespace wardend::proto {
namespace {

constexpr std::array<std::string_view, 4> channel_names = {"health", "http", "ws", "file"};
constexpr std::array<std::string_view, 4> channel_log_names = {"Health", "Http", "Ws", "File"};

constexpr json::Field open_fields[] = {{"workspace"}, {"channel"}};
constexpr json::Shape open_shape{"struct OpenStream", open_fields};

}  // namespace

// at() throws std::out_of_range for a value outside the table, such as a StreamChannel cast from
// 4, instead of reading past it.
std::string_view channel_name(StreamChannel channel) { return channel_names.at(static_cast<std::size_t>(channel)); }

std::string_view channel_log_name(StreamChannel channel) {
  return channel_log_names.at(static_cast<std::size_t>(channel));
}

OpenStream decode_open_stream(std::string_view payload) {
  // Read straight off the text: surplus array elements are trailing characters, and a channel named by a
  // one-member object needs null beside its name.
  return json::read_text(payload, true, [](const json::Reader& r, const json::Value& v) {
    OpenStream open;
    r.record(v, open_shape, [&](std::size_t i, const json::Value& f) {
      if (i == 0) {
        open.workspace = r.uuid(f);
      } else {
        // The index of the matched name becomes the enum value: "ws" is index 2, giving
        // StreamChannel::Ws.
        open.channel = static_cast<StreamChannel>(r.unit_variant(f, channel_names));
      }
    });
    return open;
  });
}

std::string encode_open_stream(const OpenStream& open) {
  std::string out;
  json::ObjectWriter w(out);
  w.member("workspace", open.workspace);
  w.member("channel", channel_name(open.channel));
  w.end();
  return out;
}

std::string encode_health_reply(const HealthReply& reply) {
  std::string out;
  out.reserve(128);
  json::ObjectWriter w(out);
  w.member("ok", reply.ok);
  w.member("version", reply.version);
  w.member("uptime_secs", reply.uptime_secs);
  w.end();
  return out;
}

}  // namespace wardend::proto
