/*
 * Tests the byte-level framings. An outer frame has a four-byte big-endian length and a body
 * capped at 16 MiB. The wsproto frame it carries has a four-byte little-endian header length, a
 * JSON header giving stream and kind, then the payload. A handshake frame's big-endian length
 * covers exactly one JSON value, under a 65536-byte cap. A take removes a complete frame from the
 * front of a buffer and otherwise, on a partial frame or a refusal, leaves the buffer untouched;
 * the peek and view forms return views instead of copies and must agree with the copying forms.
 * The error types' display, debug and cause chains are pinned down too.
 */
#include "proto/framing.hpp"

#include <gtest/gtest.h>

#include "base/json/read.hpp"
#include "base/json/write.hpp"

namespace wardend::proto {
namespace {

// Builds a byte string from small integers, one char per value.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out += static_cast<char>(b);
  return out;
}

// le32 writes the low byte first and be32 the high byte first. The wsproto header length uses the
// first; the outer and handshake lengths use the second.
std::string le32(std::uint32_t n) { return bytes({int(n & 0xFF), int(n >> 8 & 0xFF), int(n >> 16 & 0xFF), int(n >> 24)}); }
std::string be32(std::uint32_t n) { return bytes({int(n >> 24), int(n >> 16 & 0xFF), int(n >> 8 & 0xFF), int(n & 0xFF)}); }

TEST(Framing, WireBytesOfTheDocumentedFrames) {
  struct Case {
    std::string_view name;
    std::string built;
    std::string wire;
  };
  const Case cases[] = {
      {"hi data frame", encode_length_prefixed_frame(encode_wsproto_frame(WsprotoKind::Data, "hi")),
       bytes({0, 0, 0, 0x20, 0x1A, 0, 0, 0}) + R"({"stream":0,"kind":"data"})" + "hi"},
      {"empty close frame", encode_length_prefixed_frame(encode_wsproto_frame(WsprotoKind::Close, "")),
       bytes({0, 0, 0, 0x1F, 0x1B, 0, 0, 0}) + R"({"stream":0,"kind":"close"})"},
      {"one-buffer hi data frame", encode_stream_frame(WsprotoKind::Data, "hi"),
       bytes({0, 0, 0, 0x20, 0x1A, 0, 0, 0}) + R"({"stream":0,"kind":"data"})" + "hi"},
      {"handshake frame", encode_handshake_frame(json::parse(R"({"x":1})")),
       bytes({0, 0, 0, 7, 0x7B, 0x22, 0x78, 0x22, 0x3A, 0x31, 0x7D})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.built, c.wire);
  }
  // For the data frame, 4 outer length bytes, 4 header length bytes, the 26-byte data header and
  // the 2-byte payload make 36. The close header is one byte longer and has no payload, making 35.
  // The handshake is 4 bytes of length and 7 of JSON, making 11.
  EXPECT_EQ(cases[0].wire.size(), 36u);
  EXPECT_EQ(cases[1].wire.size(), 35u);
  EXPECT_EQ(cases[3].wire.size(), 11u);
}

// Every kind writes the same header shape with stream 0, and decoding gives the kind back as the
// text wsproto_kind_name returns.
TEST(Framing, EveryKindWritesItsExactHeader) {
  struct Case {
    WsprotoKind kind;
    std::string_view header;
  };
  const Case cases[] = {
      {WsprotoKind::Open, R"({"stream":0,"kind":"open"})"},   {WsprotoKind::Data, R"({"stream":0,"kind":"data"})"},
      {WsprotoKind::Event, R"({"stream":0,"kind":"event"})"}, {WsprotoKind::Close, R"({"stream":0,"kind":"close"})"},
      {WsprotoKind::Ping, R"({"stream":0,"kind":"ping"})"},
  };
  for (const auto& c : cases) {
    std::string frame = encode_wsproto_frame(c.kind, "p");
    EXPECT_EQ(frame, le32(static_cast<std::uint32_t>(c.header.size())) + std::string(c.header) + "p");
    WsprotoFrame back = decode_wsproto_frame(frame);
    EXPECT_EQ(back.kind, wsproto_kind_name(c.kind));
    EXPECT_EQ(back.stream, 0u);
    EXPECT_EQ(back.payload, "p");
  }
}

// A take returns the body of the first complete frame and erases that frame from the buffer; an
// empty body is a complete frame, not an absence.
TEST(Framing, TakesFramesOneAtATimeAndKeepsThePartialRest) {
  std::string a = encode_length_prefixed_frame("first");
  std::string b = encode_length_prefixed_frame("");
  std::string c = encode_length_prefixed_frame("third body");
  std::string buffer = a + b + c.substr(0, 7);
  EXPECT_EQ(take_length_prefixed_frame(buffer), "first");
  EXPECT_EQ(take_length_prefixed_frame(buffer), "");
  // The third frame is cut inside its length and body, so nothing is returned and the partial
  // bytes stay for the next read.
  EXPECT_EQ(take_length_prefixed_frame(buffer), std::nullopt);
  EXPECT_EQ(buffer, c.substr(0, 7));
  buffer += c.substr(7);
  EXPECT_EQ(take_length_prefixed_frame(buffer), "third body");
  EXPECT_TRUE(buffer.empty());
  // Each of these is incomplete: no bytes, part of a length, a bare length, or a length of 2 with
  // one body byte. None of them may change the buffer.
  for (std::string partial : {std::string(), bytes({0}), bytes({0, 0, 0}), bytes({0, 0, 0, 2, 'x'})}) {
    std::string copy = partial;
    EXPECT_EQ(take_length_prefixed_frame(copy), std::nullopt);
    EXPECT_EQ(copy, partial);
  }
}

// Runs f and requires a FrameTooLarge error with the given length, cap and display text; returning
// normally is recorded as a failure.
void expect_too_large(const std::function<void()>& f, std::uint64_t len, std::uint64_t cap, std::string_view text) {
  try {
    f();
    ADD_FAILURE() << "no error";
  } catch (const FrameError& e) {
    EXPECT_EQ(e.kind(), FrameError::Kind::FrameTooLarge);
    EXPECT_EQ(e.len(), len);
    EXPECT_EQ(e.cap(), cap);
    EXPECT_EQ(e.message(), text);
  }
}

TEST(Framing, CapsAreInclusive) {
  // A body of 16777216 bytes, exactly the cap, is framed and taken back whole, so the cap is
  // inclusive.
  std::string at_cap(16777216, 'x');
  std::string buffer = encode_length_prefixed_frame(at_cap);
  EXPECT_EQ(take_length_prefixed_frame(buffer)->size(), 16777216u);
  expect_too_large([] { encode_length_prefixed_frame(std::string(16777217, 'x')); }, 16777217, 16777216,
                   "frame length 16777217 exceeds cap 16777216");
  // Read big-endian, these four bytes announce 16777217, so the take refuses on the length alone,
  // with no body present, and leaves the buffer as it was.
  std::string header_only = bytes({1, 0, 0, 1});
  expect_too_large([&] { take_length_prefixed_frame(header_only); }, 16777217, 16777216,
                   "frame length 16777217 exceeds cap 16777216");
  EXPECT_EQ(header_only, bytes({1, 0, 0, 1}));

  // The handshake cap counts the JSON text: 65534 letters plus two quotes make 65536 bytes, which
  // is accepted, and the frame is fully consumed.
  std::string json_at_cap = "\"" + std::string(65534, 'a') + "\"";
  std::string hs = encode_handshake_text(json_at_cap);
  EXPECT_EQ(take_handshake_frame(hs)->as_string().size(), 65534u);
  EXPECT_TRUE(hs.empty());
  // One more letter makes 65537, which is refused whether the text is given directly or produced
  // by serialising a json::Value string.
  std::string json_over = "\"" + std::string(65535, 'a') + "\"";
  expect_too_large([&] { encode_handshake_text(json_over); }, 65537, 65536, "frame length 65537 exceeds cap 65536");
  expect_too_large([&] { encode_handshake_frame(json::Value(std::string(65535, 'a'))); }, 65537, 65536,
                   "frame length 65537 exceeds cap 65536");
  // The take side refuses it as well, with the body present or with only its length; hs_over keeps
  // all 4 + 65537 bytes.
  std::string hs_over = be32(65537) + json_over;
  expect_too_large([&] { take_handshake_frame(hs_over); }, 65537, 65536, "frame length 65537 exceeds cap 65536");
  EXPECT_EQ(hs_over.size(), 65541u);
  std::string hs_len_only = be32(65537);
  expect_too_large([&] { take_handshake_frame(hs_len_only); }, 65537, 65536, "frame length 65537 exceeds cap 65536");
}

// Decodes body expecting a MalformedFrame error and returns its text, or "decoded" when the
// decoder accepts the body.
std::string malformed(std::string_view body) {
  try {
    decode_wsproto_frame(body);
  } catch (const FrameError& e) {
    EXPECT_EQ(e.kind(), FrameError::Kind::MalformedFrame);
    return e.message();
  }
  return "decoded";
}

// Builds a wsproto frame body from a header text and a payload, writing the header's byte count
// little-endian in front.
std::string with_header(std::string_view header, std::string_view payload = "") {
  return le32(static_cast<std::uint32_t>(header.size())) + std::string(header) + std::string(payload);
}

// The header is read as JSON by the general rules: members in any order, unknown members ignored,
// white space around the header, and a positional [stream, kind] form. The kind is any string,
// kept as written. Keys are matched case-sensitively, so "Kind" is just an unknown member. Stream
// takes any u32, up to 4294967295.
TEST(Framing, DecodesHeadersByTheReadingRules) {
  struct Case {
    std::string_view header;
    std::string_view kind;
    std::uint32_t stream;
  };
  const Case cases[] = {
      {R"({"kind":"data","stream":7,"x":[1,{}]})", "data", 7},
      {R"( {"stream":4294967295,"kind":"whatever"} )", "whatever", 4294967295u},
      {R"([3,"close"])", "close", 3},
      {R"({"stream":0,"kind":"Data","Kind":1,"stream2":null})", "Data", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    WsprotoFrame f = decode_wsproto_frame(with_header(c.header, "pl"));
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(f.stream, c.stream);
    EXPECT_EQ(f.payload, "pl");
  }
  // A header that ends exactly at the end of the body leaves an empty payload.
  EXPECT_EQ(decode_wsproto_frame(with_header(R"({"stream":0,"kind":"data"})")).payload, "");
}

// The forms that spare a copy (a head written before a payload left where it is, a frame cut as a view, a
// payload decoded as a view) give exactly what the whole-frame forms give.
TEST(Framing, ViewsAndHeadsAgreeWithTheWholeFrameForms) {
  const WsprotoKind kinds[] = {WsprotoKind::Open, WsprotoKind::Data, WsprotoKind::Event, WsprotoKind::Close,
                               WsprotoKind::Ping};
  for (auto kind : kinds) {
    for (std::string payload : {std::string(), std::string("hi"), std::string(16384, 'z')}) {
      SCOPED_TRACE(std::string(wsproto_kind_name(kind)) + " " + std::to_string(payload.size()));
      std::string whole = encode_stream_frame(kind, payload);
      // A head written for a payload size, followed by the payload, is byte for byte the whole
      // frame.
      EXPECT_EQ(encode_stream_frame_head(kind, payload.size()) + payload, whole);

      // Five bytes of a following frame are appended. The peek must return a view 4 bytes into the
      // buffer, just after the length, and leave the buffer at its full size.
      std::string buffer = whole + whole.substr(0, 5);
      auto body = peek_length_prefixed_frame(buffer);
      ASSERT_TRUE(body);
      EXPECT_EQ(body->data(), buffer.data() + 4);  // a view into the buffer, which is left as it was
      EXPECT_EQ(buffer.size(), whole.size() + 5);
      // Peeking the remainder after that body finds only five bytes, not a whole frame.
      EXPECT_EQ(peek_length_prefixed_frame(std::string_view(buffer).substr(4 + body->size())), std::nullopt);
      std::string taken = buffer;
      // take returns the same body as the peek, as an owned string.
      EXPECT_EQ(take_length_prefixed_frame(taken), std::string(*body));

      // decode_wsproto_view gives back the kind, stream and payload that encoding put in.
      WsprotoView view = decode_wsproto_view(*body);
      EXPECT_EQ(view.kind, wsproto_kind_name(kind));
      EXPECT_EQ(view.stream, 0u);
      EXPECT_EQ(view.payload, payload);
    }
  }
  // Headers other than the ones this side writes go through the JSON reader, with its rules and errors.
  const std::string_view headers[] = {R"({"kind":"data","stream":7})", R"({"stream":0,"kind":"data"})",
                                      R"( {"stream":0,"kind":"data"})", R"([3,"close"])"};
  // Headers in another member order, with leading space or in array form, must decode the same
  // through the view as through the whole-frame decoder.
  for (auto header : headers) {
    SCOPED_TRACE(header);
    std::string body = with_header(header, "pl");
    WsprotoFrame whole = decode_wsproto_frame(body);
    WsprotoView view = decode_wsproto_view(body);
    EXPECT_EQ(view.kind, whole.kind);
    EXPECT_EQ(view.stream, whole.stream);
    EXPECT_EQ(view.payload, whole.payload);
  }
  // Errors from the view carry the same malformed frame prefix and position as the whole-frame
  // form.
  try {
    decode_wsproto_view(with_header(R"({"stream":0})"));
    ADD_FAILURE() << "no error";
  } catch (const FrameError& e) {
    EXPECT_EQ(e.message(), "malformed frame: missing field `kind` at line 1 column 12");
  }
  // The head is refused on the size it announces, before any payload exists: a body of exactly 16 MiB passes.
  const std::size_t data_head_body = 4 + std::string_view(R"({"stream":0,"kind":"data"})").size();
  EXPECT_EQ(encode_stream_frame_head(WsprotoKind::Data, 16777216 - data_head_body).substr(0, 4), be32(16777216));
  // One byte more is refused from the announced size alone, since no payload is passed to the
  // head.
  expect_too_large([&] { encode_stream_frame_head(WsprotoKind::Data, 16777217 - data_head_body); }, 16777217,
                   16777216, "frame length 16777217 exceeds cap 16777216");
  // The peek refuses the same oversized length as the take does.
  std::string over = bytes({1, 0, 0, 1});
  expect_too_large([&] { peek_length_prefixed_frame(over); }, 16777217, 16777216,
                   "frame length 16777217 exceeds cap 16777216");
}

// Bodies under 4 bytes are short. A header length past the end of the body, whether by one byte or
// as 0xFFFFFFFF, is truncated. The remaining cases are JSON header errors, reported with a
// malformed frame prefix and a position counted within the header text.
TEST(Framing, RefusesBrokenWsprotoFrames) {
  struct Case {
    std::string body;
    std::string_view message;
  };
  const Case cases[] = {
      {"", "malformed frame: short wsproto frame"},
      {bytes({3, 0, 0}), "malformed frame: short wsproto frame"},
      {le32(27) + R"({"stream":0,"kind":"data"})", "malformed frame: wsproto header truncated"},
      {le32(0xFFFFFFFF), "malformed frame: wsproto header truncated"},
      {with_header(R"({"stream":0})"), "malformed frame: missing field `kind` at line 1 column 12"},
      {with_header(R"({"stream":0,"stream":1,"kind":"data"})"),
       "malformed frame: duplicate field `stream` at line 1 column 22"},
      {with_header(R"({"stream":-1,"kind":"data"})"),
       "malformed frame: invalid value: integer `-1`, expected u32 at line 1 column 12"},
      {with_header(R"({"stream":4294967296,"kind":"data"})"),
       "malformed frame: invalid value: integer `4294967296`, expected u32 at line 1 column 20"},
      {with_header(R"({"stream":1.0,"kind":"data"})"),
       "malformed frame: invalid type: floating point `1.0`, expected u32 at line 1 column 13"},
      {with_header(R"({"stream":0,"kind":"data"} x)"), "malformed frame: trailing characters at line 1 column 28"},
      {with_header(R"({"stream":0,"kind":7})"), "malformed frame: invalid type: integer `7`, expected a string at line 1 column 20"},
      {with_header(R"([0])"), "malformed frame: invalid length 1, expected struct WsprotoHeader with 2 elements at line 1 column 3"},
      {with_header(R"([0,"data",1])"), "malformed frame: trailing characters at line 1 column 11"},
      {with_header(R"("data")"), "malformed frame: invalid type: string \"data\", expected struct WsprotoHeader at line 1 column 6"},
      {with_header(""), "malformed frame: EOF while parsing a value at line 1 column 0"},
      {with_header(R"({"stream":0,)"), "malformed frame: EOF while parsing an object at line 1 column 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(malformed(c.body), c.message);
  }
  // A zero-length stream frame is a valid frame whose body is too short for a wsproto frame.
  std::string buffer = bytes({0, 0, 0, 0});
  auto body = take_length_prefixed_frame(buffer);
  ASSERT_TRUE(body);
  EXPECT_EQ(malformed(*body), "malformed frame: short wsproto frame");
}

TEST(Framing, HandshakeFramesHoldExactlyOneValue) {
  // A handshake body must be one JSON value; text after that value is refused, and the buffer is
  // kept whole.
  std::string buffer = be32(9) + R"({"a":1} x)";
  try {
    take_handshake_frame(buffer);
    ADD_FAILURE();
  } catch (const FrameError& e) {
    EXPECT_EQ(e.message(), "malformed frame: trailing characters at line 1 column 9");
  }
  EXPECT_EQ(buffer, be32(9) + R"({"a":1} x)");

  // Three frames in a row follow. White space around a value is allowed, a null value is still a
  // value, and a bare length with no body returns nothing and stays in the buffer.
  std::string two = be32(9) + R"( [1,2]   )" + be32(4) + "null" + be32(3);
  EXPECT_EQ(json::to_text(*take_handshake_frame(two)), "[1,2]");
  EXPECT_TRUE(take_handshake_frame(two)->is_null());
  EXPECT_EQ(take_handshake_frame(two), std::nullopt);
  EXPECT_EQ(two, be32(3));
}

// Each FrameError kind has a display text, a debug form naming the kind and its fields, and no
// cause.
TEST(FrameErrors, DisplayAndDebugForms) {
  struct Case {
    FrameError error;
    std::string_view display;
    std::string_view debug;
  };
  const Case cases[] = {
      {FrameError::invalid_id("empty org id"), "invalid identifier: empty org id", R"(InvalidId("empty org id"))"},
      {FrameError::invalid_value("x"), "invalid value: x", R"(InvalidValue("x"))"},
      {FrameError::bad_field_len("nonce", 32, 31), "bad field length for nonce: want 32, got 31",
       R"(BadFieldLen { field: "nonce", want: 32, got: 31 })"},
      {FrameError::frame_too_large(16777217, 16777216), "frame length 16777217 exceeds cap 16777216",
       "FrameTooLarge { len: 16777217, cap: 16777216 }"},
      {FrameError::malformed_frame("short wsproto frame"), "malformed frame: short wsproto frame",
       R"(MalformedFrame("short wsproto frame"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.cause(), nullptr);
  }
}

TEST(TunnelErrors, DisplayDebugAndCauseChains) {
  // A framing error wraps its FrameError: the chain lists the tunnel message and then the wrapped
  // one, and frame_error gives access to the wrapped error.
  auto framing = TunnelError::frame(FrameError::malformed_frame("short wsproto frame"));
  EXPECT_EQ(error_chain(framing), (std::vector<std::string>{"tunnel framing error: malformed frame: short wsproto frame",
                                                             "malformed frame: short wsproto frame"}));
  EXPECT_EQ(framing.debug(), R"(Frame(MalformedFrame("short wsproto frame")))");
  ASSERT_NE(framing.frame_error(), nullptr);
  EXPECT_EQ(framing.frame_error()->kind(), FrameError::Kind::MalformedFrame);

  // An io error prefixes the system message, keeps the error code, and chains to one cause.
  auto io = TunnelError::io(std::make_error_code(std::errc::connection_reset));
  EXPECT_EQ(io.message(), "tunnel io error: " + std::make_error_code(std::errc::connection_reset).message());
  EXPECT_EQ(error_chain(io).size(), 2u);
  EXPECT_EQ(io.io_error(), std::errc::connection_reset);

  struct Case {
    TunnelError error;
    std::string_view display;
    std::string_view debug;
  };
  // The remaining kinds stand alone, with a chain of just their own message.
  const Case cases[] = {
      {TunnelError::peer_closed(), "peer closed the connection mid-handshake", "PeerClosed"},
      {TunnelError::timeout(), "handshake timed out", "Timeout"},
      {TunnelError::rejected("unknown daemon"), "relay rejected the session: unknown daemon", R"(Rejected("unknown daemon"))"},
      {TunnelError::protocol("bad open frame"), "tunnel protocol error: bad open frame", R"(Protocol("bad open frame"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(error_chain(c.error).size(), 1u);
  }
}

// Ids are accepted in braced upper-case form and written back lower-case with hyphens; a refused
// id keeps the whole input in text() and in the message.
TEST(WorkspaceIds, ParsedInAnyFormOrRefusedWithTheTextWhole) {
  EXPECT_EQ(parse_workspace_id("{0F8C2A4E-9B1D-4E6F-8A3C-5D7E9F1B2C4D}").to_string(),
            "0f8c2a4e-9b1d-4e6f-8a3c-5d7e9f1b2c4d");
  try {
    parse_workspace_id("tw-not a uuid");
    ADD_FAILURE();
  } catch (const FrameError& e) {
    EXPECT_EQ(e.kind(), FrameError::Kind::InvalidId);
    EXPECT_EQ(e.text(), "tw-not a uuid");
    EXPECT_EQ(e.message(), "invalid identifier: tw-not a uuid");
  }
}

}  // namespace
}  // namespace wardend::proto
