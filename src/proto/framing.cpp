/*
 * Implements the three framings over plain buffers. complete_frame reads the big-endian length,
 * refuses an over-cap length at once, and tells whether the whole body has arrived; the take, peek
 * and handshake readers build on it. The take functions erase from the buffer only after the frame
 * is decoded, so a throw leaves the buffer as it was. A wsproto body is split on its little-endian
 * header length. A header that matches one of the five this writer emits byte for byte skips the
 * JSON reader, and any other header is parsed. The encoders check the cap first, then put lengths,
 * header and payload into one reserved buffer.
 */
#include "proto/framing.hpp"

#include <array>

#include "base/json/read.hpp"
#include "base/json/write.hpp"

namespace wardend::proto {
namespace {

// Indexed by the WsprotoKind value: decoding maps a matched header's index back through this
// table, so the order has to match the enum.
constexpr std::array<std::string_view, 5> kind_names = {"open", "data", "event", "close", "ping"};

// The caller must pass at least four bytes. Each byte goes through unsigned char so that high
// bytes do not sign-extend; for example, bytes 00 00 01 00 give 256.
std::uint32_t load_be32(std::string_view b) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[3]));
}

// Byte 0 is the least significant here, so bytes 00 01 00 00 give 256.
std::uint32_t load_le32(std::string_view b) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[3])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[0]));
}

void store_be32(std::string& out, std::uint32_t n) {
  // The high byte goes first; the char cast keeps the low 8 bits of each shift.
  out += static_cast<char>(n >> 24);
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
}

void store_le32(std::string& out, std::uint32_t n) {
  out += static_cast<char>(n);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 24);
}

// The length of the first frame in `buffer` when the whole frame is there; throws when it exceeds `cap`.
std::optional<std::uint32_t> complete_frame(std::string_view buffer, std::uint64_t cap) {
  // With fewer than four bytes the length itself is not known yet.
  if (buffer.size() < 4) return std::nullopt;
  std::uint32_t len = load_be32(buffer);
  // Refused as soon as the length is known, before the body arrives.
  if (len > cap) throw FrameError::frame_too_large(len, cap);
  // The size is at least 4 here, so the subtraction cannot wrap. Example: a length of 10 in a
  // 12-byte buffer leaves 8 body bytes, so the result is nullopt until two more bytes arrive.
  if (buffer.size() - 4 < len) return std::nullopt;
  return len;
}

// The 4-byte big-endian length and the body, in one buffer.
std::string length_prefixed(std::string_view body, std::uint64_t cap) {
  // This check also keeps the 32-bit cast below exact for both caps.
  if (body.size() > cap) throw FrameError::frame_too_large(body.size(), cap);
  std::string out;
  out.reserve(4 + body.size());
  store_be32(out, static_cast<std::uint32_t>(body.size()));
  out.append(body);
  return out;
}

std::string wsproto_header(WsprotoKind kind) {
  // Every header this writer makes has stream 0.
  std::string header = R"({"stream":0,"kind":)";
  json::write_string(header, wsproto_kind_name(kind));
  header += '}';
  return header;
}

// The reader reports fields by index in this order: 0 is stream, 1 is kind.
constexpr json::Field header_fields[] = {{"stream"}, {"kind"}};
constexpr json::Shape header_shape{"struct WsprotoHeader", header_fields};

// The headers this writer sends, by kind: a peer that writes the same bytes is answered without the JSON reader.
const std::array<std::string, 5>& written_headers() {
  // Built once, on first use, in WsprotoKind order, so written_headers()[i] pairs with
  // kind_names[i].
  static const std::array<std::string, 5> headers = {wsproto_header(WsprotoKind::Open), wsproto_header(WsprotoKind::Data),
                                                     wsproto_header(WsprotoKind::Event),
                                                     wsproto_header(WsprotoKind::Close), wsproto_header(WsprotoKind::Ping)};
  return headers;
}

// The header's fields through the JSON reader: any form the reader accepts.
void read_header(std::string_view header, std::uint32_t& stream, std::string& kind) {
  try {
    json::read_text(header, true, [&](const json::Reader& r, const json::Value& v) {
      r.record(v, header_shape, [&](std::size_t i, const json::Value& f) {
        if (i == 0) {
          stream = r.integer<std::uint32_t>(f);
        } else {
          kind = r.string(f);
        }
      });
    });
  } catch (const json::ReadError& e) {
    // JSON errors in the header turn into MalformedFrame, so callers of the framings only ever see
    // FrameError.
    throw FrameError::malformed_frame(e.message());
  }
}

// The wsproto header and payload of `body`, split; throws for a body too short for its header.
std::pair<std::string_view, std::string_view> split_wsproto(std::string_view body) {
  if (body.size() < 4) throw FrameError::malformed_frame("short wsproto frame");
  // Example: a 30-byte body whose first four bytes give 26 splits into a 26-byte header and an
  // empty payload; a value of 27 is refused as truncated.
  std::uint64_t header_len = load_le32(body);
  if (body.size() - 4 < header_len) throw FrameError::malformed_frame("wsproto header truncated");
  return {body.substr(4, static_cast<std::size_t>(header_len)), body.substr(4 + static_cast<std::size_t>(header_len))};
}

}  // namespace

// at() throws std::out_of_range for a value outside the five kinds.
std::string_view wsproto_kind_name(WsprotoKind kind) { return kind_names.at(static_cast<std::size_t>(kind)); }

std::optional<std::string> take_length_prefixed_frame(std::string& buffer) {
  auto len = complete_frame(buffer, stream_frame_cap);
  if (!len) return std::nullopt;
  // complete_frame throws before anything here changes the buffer, and the body is copied out
  // before the erase.
  std::string body = buffer.substr(4, *len);
  // Removes the prefix and the body, leaving the bytes of any later frames at the front.
  buffer.erase(0, 4 + static_cast<std::size_t>(*len));
  return body;
}

std::string encode_length_prefixed_frame(std::string_view body) { return length_prefixed(body, stream_frame_cap); }

std::optional<std::string_view> peek_length_prefixed_frame(std::string_view buffer) {
  auto len = complete_frame(buffer, stream_frame_cap);
  if (!len) return std::nullopt;
  // The view points into the caller's buffer and is only valid until that buffer changes.
  return buffer.substr(4, *len);
}

WsprotoFrame decode_wsproto_frame(std::string_view body) {
  auto view = decode_wsproto_view(body);
  WsprotoFrame frame;
  frame.kind = std::move(view.kind);
  frame.stream = view.stream;
  frame.payload = std::string(view.payload);
  return frame;
}

WsprotoView decode_wsproto_view(std::string_view body) {
  auto [header, payload] = split_wsproto(body);
  WsprotoView frame;
  frame.payload = payload;
  const auto& written = written_headers();
  for (std::size_t i = 0; i < written.size(); ++i) {
    // A header with identical bytes has stream 0 and a known kind, so frame.stream keeps its
    // default of 0.
    if (header == written[i]) {
      frame.kind = kind_names[i];
      return frame;
    }
  }
  // Any other spelling (other spacing, member order or stream) is parsed; the kind string is kept
  // without a check.
  read_header(header, frame.stream, frame.kind);
  return frame;
}

std::string encode_wsproto_frame(WsprotoKind kind, std::string_view payload) {
  std::string header = wsproto_header(kind);
  if (header.size() > 0xFFFFFFFFu) throw FrameError::malformed_frame("header too long");
  std::string out;
  out.reserve(4 + header.size() + payload.size());
  // Only the little-endian header length goes first; there is no outer big-endian length and no
  // cap check here.
  store_le32(out, static_cast<std::uint32_t>(header.size()));
  out += header;
  out.append(payload);
  return out;
}

std::string encode_stream_frame(WsprotoKind kind, std::string_view payload) {
  std::string header = wsproto_header(kind);
  // The body counts the 4-byte header length, the header and the payload, but not the outer 4-byte
  // length. Example: a 26-byte header and a 100-byte payload give body_len 130 and 134 bytes in
  // all.
  std::uint64_t body_len = 4 + header.size() + payload.size();
  if (body_len > stream_frame_cap) throw FrameError::frame_too_large(body_len, stream_frame_cap);
  std::string out;
  out.reserve(4 + body_len);
  store_be32(out, static_cast<std::uint32_t>(body_len));
  store_le32(out, static_cast<std::uint32_t>(header.size()));
  out += header;
  out.append(payload);
  return out;
}

std::string encode_stream_frame_head(WsprotoKind kind, std::size_t payload_size) {
  // Uses the cached header, whose bytes are the same as wsproto_header's output, so no string is
  // built per call.
  const std::string& header = written_headers().at(static_cast<std::size_t>(kind));
  std::uint64_t body_len = 4 + header.size() + std::uint64_t{payload_size};
  if (body_len > stream_frame_cap) throw FrameError::frame_too_large(body_len, stream_frame_cap);
  std::string out;
  // 8 bytes for the two length prefixes. The payload is not added, so the caller must send exactly
  // payload_size bytes right after these.
  out.reserve(8 + header.size());
  store_be32(out, static_cast<std::uint32_t>(body_len));
  store_le32(out, static_cast<std::uint32_t>(header.size()));
  out += header;
  return out;
}

std::optional<json::Value> take_handshake_frame(std::string& buffer) {
  auto len = complete_frame(buffer, handshake_frame_cap);
  if (!len) return std::nullopt;
  json::Value value;
  try {
    // Parsed in place; the buffer is erased only after parsing succeeds.
    value = json::parse(std::string_view(buffer).substr(4, *len));
  } catch (const json::ReadError& e) {
    throw FrameError::malformed_frame(e.message());
  }
  buffer.erase(0, 4 + static_cast<std::size_t>(*len));
  return value;
}

// Serialised by json::to_text, then framed under the 64 KiB handshake cap.
std::string encode_handshake_frame(const json::Value& value) { return encode_handshake_text(json::to_text(value)); }

std::string encode_handshake_text(std::string_view json_text) {
  return length_prefixed(json_text, handshake_frame_cap);
}

}  // namespace wardend::proto
