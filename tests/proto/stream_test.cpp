/*
 * Checks decode_open_stream, encode_open_stream, encode_health_reply and the channel name helpers.
 * Each accepted open-stream form must decode to the expected workspace and channel and must
 * survive an encode/decode round trip. Each refused text must raise a json::ReadError whose full
 * message, position included, matches exactly.
 */
#include "proto/stream.hpp"

#include <gtest/gtest.h>

#include "base/json/read.hpp"

namespace wardend::proto {
namespace {

// The id is in lower-case hyphenated form, which to_string must give back for every accepted
// spelling below.
constexpr std::string_view ws = "0f8c2a4e-9b1d-4e6f-8a3c-5d7e9f1b2c4d";

TEST(OpenStreams, AcceptedForms) {
  struct Case {
    std::string text;
    StreamChannel channel;
  };
  std::string id = "\"" + std::string(ws) + "\"";
  // Member order is free and unknown members are skipped. The workspace may be braced upper case
  // or written without hyphens, and the channel may be a bare name or a one-key map with a null
  // value. The whole value may be an array, and whitespace around it is allowed.
  const Case cases[] = {
      {R"({"workspace":)" + id + R"(,"channel":"health"})", StreamChannel::Health},
      {R"({"channel":"http","workspace":)" + id + "}", StreamChannel::Http},
      {R"({"workspace":)" + id + R"(,"x":{"y":[1,2,{}]},"channel":"file"})", StreamChannel::File},
      {R"({"workspace":"{0F8C2A4E-9B1D-4E6F-8A3C-5D7E9F1B2C4D}","channel":{"http":null}})", StreamChannel::Http},
      {R"({"workspace":"0f8c2a4e9b1d4e6f8a3c5d7e9f1b2c4d","channel":"ws"})", StreamChannel::Ws},
      {"[" + id + R"(,"ws"])", StreamChannel::Ws},
      {R"( {"workspace":)" + id + R"(,"channel":"ws"}  )" "\n", StreamChannel::Ws},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    OpenStream open = decode_open_stream(c.text);
    EXPECT_EQ(open.workspace.to_string(), ws);
    EXPECT_EQ(open.channel, c.channel);
    EXPECT_EQ(decode_open_stream(encode_open_stream(open)), open);
  }
}

TEST(OpenStreams, Refusals) {
  std::string id = "\"" + std::string(ws) + "\"";
  struct Case {
    std::string text;
    std::string_view message;
  };
  // Messages are matched in full, position included. The missing-channel column is the closing
  // brace: `{"workspace":` is 13 characters, the quoted id 38 and the brace 1, giving column 52.
  // Empty input reports column 0.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n", "EOF while parsing a value at line 2 column 0"},
      {R"({"workspace":)" + id + "}", "missing field `channel` at line 1 column 52"},
      {R"({})", "missing field `workspace` at line 1 column 2"},
      {R"({"workspace":)" + id + R"(,"channel":"HTTP"})",
       "unknown variant `HTTP`, expected one of `health`, `http`, `ws`, `file` at line 1 column 68"},
      {R"({"workspace":)" + id + R"(,"channel":{"http":{}}})", "invalid type: map, expected unit at line 1 column 72"},
      {R"({"workspace":)" + id + R"(,"channel":1})", "invalid type: integer `1`, expected string or map at line 1 column 63"},
      {R"({"workspace":)" + id + R"(,"channel":"ws","channel":"ws"})", "duplicate field `channel` at line 1 column 81"},
      {R"({"workspace":)" + id + R"(,"channel":"ws","x":tru})", "expected ident at line 1 column 72"},
      {"[" + id + R"(,"ws",1])", "trailing characters at line 1 column 46"},
      {"[" + id + "]", "invalid length 1, expected struct OpenStream with 2 elements at line 1 column 40"},
      {"[]", "invalid length 0, expected struct OpenStream with 2 elements at line 1 column 2"},
      {R"("ws")", "invalid type: string \"ws\", expected struct OpenStream at line 1 column 4"},
      {R"({"workspace":)" + id + R"(,"channel":"ws"} {})", "trailing characters at line 1 column 69"},
      {R"({"workspace":"ws-1","channel":"ws"})",
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found `w` at 1 at line 1 column 19"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A text that decodes counts as a failure; any exception other than ReadError escapes and
    // fails the test.
    try {
      decode_open_stream(c.text);
      ADD_FAILURE() << "decoded";
    } catch (const json::ReadError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(HealthReplies, ThreeMembersInOrder) {
  // The members come out as ok, version, uptime_secs. The second call checks quote escaping and
  // the largest u64.
  EXPECT_EQ(encode_health_reply(HealthReply{true, "0.1.7", 93}), R"({"ok":true,"version":"0.1.7","uptime_secs":93})");
  EXPECT_EQ(encode_health_reply(HealthReply{false, "a\"b", 18446744073709551615ull}),
            R"({"ok":false,"version":"a\"b","uptime_secs":18446744073709551615})");
}

TEST(StreamChannels, Names) {
  EXPECT_EQ(channel_name(StreamChannel::Health), "health");
  EXPECT_EQ(channel_name(StreamChannel::File), "file");
  // channel_log_name gives the capitalised form, unlike the wire spelling that channel_name
  // returns.
  EXPECT_EQ(channel_log_name(StreamChannel::Ws), "Ws");
}

}  // namespace
}  // namespace wardend::proto
