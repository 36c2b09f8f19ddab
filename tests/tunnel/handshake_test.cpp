// The session handshake: its decoders (no network) and the exchange against the Go relay, which checks the
// proof with Go's own Ed25519.
#include "tunnel/handshake.hpp"

#include "proto/errors.hpp"
#include "support/relay_peer.hpp"
#include "support/coroutine.hpp"
#include "tunnel/ws.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace wardend::tunnel {
namespace {

using proto::TunnelError;
using wardend::testing::RelayPeer;
using wardend::testing::run;

// A fixed seed with byte i = i*7+1 (1, 8, 15, ..., 218 for i = 31), so each call derives the same
// key pair and the relay test can look for the hex of its public key.
enroll::DaemonIdentity test_identity() {
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return enroll::DaemonIdentity::from_seed(seed);
}

const Uuid daemon_id = Uuid::parse("5b0e7d7c-3f0a-4c53-9a8e-1d2f3c4b5a69");

// Reads `text` through json::read_text, passing true as the second argument, and hands the reader
// and the parsed value to `read`; a refusal surfaces as the json::ReadError that the cases below
// catch.
template <class F>
auto decode(std::string_view text, F read) {
  return json::read_text(text, true, read);
}

HandshakeOutcome outcome_of(std::string_view text) {
  return decode(text, [](const json::Reader& r, const json::Value& v) { return read_handshake_outcome(r, v); });
}

Nonce nonce_of(std::string_view text) {
  return decode(text, [](const json::Reader& r, const json::Value& v) { return read_handshake_challenge(r, v); });
}

// A JSON array of `count` copies of `value`, with no comma before the first: numbers(3, 7) gives
// "[7,7,7]".
std::string numbers(int count, int value) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) out += (i ? "," : "") + std::to_string(value);
  return out + "]";
}

// The label "wardend-session-challenge-v1" is 28 bytes, so the 16 id bytes fill offsets 28 to 43
// and the nonce starts at 44; nonce bytes run from 200 to 249, so none of them is zero.
TEST(Handshake, ChallengeMessageIsLabelThenIdBytesThenNonce) {
  Nonce nonce{};
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(200 + i % 50);
  auto m = session_challenge_message(daemon_id, nonce);
  EXPECT_EQ(std::string(m.begin(), m.begin() + 28), "wardend-session-challenge-v1");
  EXPECT_EQ(m[28], 0x5b);
  EXPECT_EQ(m[29], 0x0e);
  EXPECT_EQ(m[43], 0x69);
  EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), m.begin() + 44));
}

// The hello must start with these two members in this order and contain no space; the proof writes
// all 64 signature bytes as numbers, checked here with 255 followed by 63 zeros.
TEST(Handshake, HelloAndProofAreCompactByteArrays) {
  auto identity = test_identity();
  auto hello = handshake_hello_json(daemon_id, identity.public_key());
  EXPECT_TRUE(hello.starts_with(R"({"daemon_id":"5b0e7d7c-3f0a-4c53-9a8e-1d2f3c4b5a69","pubkey_bytes":[)")) << hello;
  EXPECT_EQ(hello.find(' '), std::string::npos);
  enroll::Signature sig{};
  sig[0] = 255;
  auto proof = handshake_proof_json(sig);
  std::string want = R"({"signature_bytes":[255)";
  for (int i = 0; i < 63; ++i) want += ",0";
  EXPECT_EQ(proof, want + "]}");
}

// The accepted case puts detail before outcome, carries an unknown member "x", and gives the id in
// upper case without hyphens, yet it must equal daemon_id; the org id is kept with its spaces. The
// other two cases send the same outcomes as positional arrays.
TEST(Handshake, OutcomesDecodeInEitherMemberOrderAndAsArrays) {
  auto accepted = outcome_of(
      R"({"detail":{"assigned":{"org_id":" acme ","daemon_id":"5B0E7D7C3F0A4C539A8E1D2F3C4B5A69"}},"outcome":"accepted","x":1})");
  ASSERT_TRUE(std::holds_alternative<HandshakeAccepted>(accepted));
  EXPECT_EQ(std::get<HandshakeAccepted>(accepted).assigned.daemon_id, daemon_id);
  EXPECT_EQ(std::get<HandshakeAccepted>(accepted).assigned.org_id.str(), " acme ");
  auto rejected = outcome_of(R"(["rejected",{"reason":"revoked — ask an admin"}])");
  ASSERT_TRUE(std::holds_alternative<HandshakeRejected>(rejected));
  EXPECT_EQ(std::get<HandshakeRejected>(rejected).reason, "revoked — ask an admin");
  auto as_arrays = outcome_of(R"(["accepted",[["5b0e7d7c-3f0a-4c53-9a8e-1d2f3c4b5a69","o"]]])");
  EXPECT_TRUE(std::holds_alternative<HandshakeAccepted>(as_arrays));
}

// `outcome` picks the decoder and `fragment` must appear in the ReadError text. An org id made
// only of spaces is refused, although " acme " above is kept untrimmed; a nonce must be exactly 32
// numbers, each from 0 to 255.
TEST(Handshake, BadOutcomesAndChallengesAreRefusedWithTheReadersText) {
  struct Case {
    std::string text;
    bool outcome;
    std::string fragment;
  };
  std::vector<Case> cases = {
      {R"({"outcome":"accepted","detail":{}})", true, "missing field `assigned`"},
      {R"({"outcome":"accepted","detail":{"assigned":{"daemon_id":"5b0e7d7c-3f0a-4c53-9a8e-1d2f3c4b5a69","org_id":"  "}}})",
       true, "invalid identifier: empty org id"},
      {R"({"outcome":"Accepted","detail":{}})", true, "unknown variant"},
      {R"({"outcome":"rejected"})", true, "missing field `detail`"},
      {R"({"outcome":"rejected","outcome":"rejected","detail":{"reason":"x"}})", true, "duplicate field `outcome`"},
      {R"({"outcome":"accepted","detail":{"assigned":{"daemon_id":"nope","org_id":"o"}}})", true, "UUID parsing failed"},
      {R"({"nonce":)" + numbers(31, 1) + "}", false, "invalid length 31"},
      {R"({"nonce":)" + numbers(33, 1) + "}", false, "invalid length 33"},
      {R"({"nonce":)" + numbers(32, 256) + "}", false, "256"},
      {R"({"nonce":)" + numbers(32, -1) + "}", false, "-1"},
      {R"({"nonce":"abc"})", false, "invalid type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      if (c.outcome) {
        outcome_of(c.text);
      } else {
        nonce_of(c.text);
      }
      // Reached only when the decoder accepted text that it should have refused.
      ADD_FAILURE() << "accepted";
    } catch (const json::ReadError& e) {
      EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
    }
  }
  // The upper edge of the byte range: 32 bytes of 255 are accepted and read back unchanged.
  EXPECT_EQ(nonce_of(R"({"nonce":)" + numbers(32, 255) + "}")[31], 255);
}

// The relay peer is started with `args`. perform() opens a WebSocket link to the relay's port on a
// two-thread runtime and runs the handshake over it. Members are destroyed in reverse order, so
// the runtime goes before the relay.
struct Exchange {
  explicit Exchange(std::vector<std::string> args = {}) : relay(std::move(args)) {}
  HandshakeResult perform() {
    auto bridge = run(rt, open_relay_link("ws://127.0.0.1:" + std::to_string(relay.port()) + "/"));
    auto identity = test_identity();
    return run(rt, perform_handshake(*bridge, identity, daemon_id));
  }
  RelayPeer relay;
  async::Runtime rt{2};
};

// The relay reports "proof ok" only after it has checked the signature; the assigned org comes
// from the relay's -org argument, and nothing is left over after the outcome.
TEST(Handshake, RelayVerifiesTheProofWithGoEd25519AndAssignsTheSession) {
  Exchange x({"-org", "acme-org"});
  auto result = x.perform();
  auto hello = x.relay.expect("hello ");
  EXPECT_NE(hello.find(daemon_id.to_string()), std::string::npos);
  EXPECT_NE(hello.find(wardend::testing::to_hex(std::as_bytes(std::span(test_identity().public_key())))), std::string::npos);
  x.relay.expect("proof ok");
  EXPECT_EQ(result.assigned.daemon_id, daemon_id);
  EXPECT_EQ(result.assigned.org_id.str(), "acme-org");
  EXPECT_TRUE(result.leftover.empty());
}

// -split makes the relay spread the challenge over several messages; with no -org argument the
// relay assigns "org-test".
TEST(Handshake, ChallengeSplitOverManyMessagesStillCompletes) {
  Exchange x({"-split"});
  EXPECT_EQ(x.perform().assigned.org_id.str(), "org-test");
  x.relay.expect("proof ok");
}

// With -merge the outcome and the relay's next 12 bytes share one message; the handshake must
// return those bytes as leftover rather than drop them.
TEST(Handshake, BytesAfterTheOutcomeInTheSameMessageAreHandedBack) {
  Exchange x({"-merge"});
  auto result = x.perform();
  ASSERT_EQ(result.leftover.size(), 12u);  // the relay's first yamux frame: a ping
  EXPECT_EQ(result.leftover[0], '\0');
  EXPECT_EQ(result.leftover[1], '\2');
}

// One way the relay can misbehave: the test name, the relay arguments, and the TunnelError kind
// and display text that are expected.
struct Failure {
  const char* name;
  std::vector<std::string> args;
  TunnelError::Kind kind;
  const char* display;  // the full display, or its start when it ends in "..."
};

// Makes gtest print only the case name, not the whole struct.
void PrintTo(const Failure& f, std::ostream* os) { *os << f.name; }

class HandshakeFailure : public ::testing::TestWithParam<Failure> {};

// The display must match in full, or only by prefix when it ends in "...": for BadNonce the three
// dots are dropped and the rest of the message may follow freely.
TEST_P(HandshakeFailure, EndsWithTheTunnelError) {
  Exchange x(GetParam().args);
  try {
    x.perform();
    FAIL() << "handshake succeeded";
  } catch (const TunnelError& e) {
    EXPECT_EQ(e.kind(), GetParam().kind);
    std::string want = GetParam().display;
    std::string got = e.what();
    if (want.ends_with("...")) {
      EXPECT_TRUE(got.starts_with(want.substr(0, want.size() - 3))) << got;
    } else {
      EXPECT_EQ(got, want);
    }
  }
}

// Names each instance after its case, as in
// Relay/HandshakeFailure.EndsWithTheTunnelError/Rejected.
INSTANTIATE_TEST_SUITE_P(
    Relay, HandshakeFailure,
    ::testing::Values(
        Failure{"Rejected", {"-handshake", "reject", "-reason", "daemon is not enrolled"}, TunnelError::Kind::Rejected,
                "relay rejected the session: daemon is not enrolled"},
        Failure{"ClosesAfterHello", {"-handshake", "close-after-hello"}, TunnelError::Kind::PeerClosed,
                "peer closed the connection mid-handshake"},
        Failure{"BadNonce", {"-handshake", "bad-nonce"}, TunnelError::Kind::Protocol,
                "tunnel protocol error: invalid length 31, expected an array of length 32..."},
        Failure{"OversizedFrame", {"-handshake", "bad-frame"}, TunnelError::Kind::Frame,
                "tunnel framing error: frame length 65537 exceeds cap 65536"},
        Failure{"Silent", {"-handshake", "silent"}, TunnelError::Kind::Timeout, "handshake timed out"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wardend::tunnel
