/*
 * Runs the daemon's side of the session handshake and the JSON codecs for its four messages.
 * perform_handshake bounds exchange with handshake_timeout. exchange sends the hello, reads the
 * challenge nonce, signs the 76-byte challenge message with the identity key, sends the proof and
 * reads the outcome. Errors are mapped by source: reader refusals become Protocol through decode,
 * framing failures become Frame, transport failures become Io, and a rejection becomes Rejected
 * with the relay's reason.
 */
#include "tunnel/handshake.hpp"

#include "base/json/write.hpp"
#include "proto/errors.hpp"
#include "proto/framing.hpp"
#include "base/async/time.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstring>
#include <vector>

namespace wardend::tunnel {

namespace {

using proto::TunnelError;

// Each shape lists a message's field names in order, and a record callback's index is the position
// in these arrays. read_assigned shows this: 0 is daemon_id and 1 is org_id.
constexpr std::array<json::Field, 1> challenge_fields{{{"nonce"}}};
constexpr json::Shape challenge_shape{"struct HandshakeChallenge", challenge_fields};
constexpr std::array<json::Field, 1> accepted_fields{{{"assigned"}}};
constexpr json::Shape accepted_shape{"struct variant HandshakeOutcome::Accepted", accepted_fields};
constexpr std::array<json::Field, 1> rejected_fields{{{"reason"}}};
constexpr json::Shape rejected_shape{"struct variant HandshakeOutcome::Rejected", rejected_fields};
constexpr std::array<json::Field, 2> assigned_fields{{{"daemon_id"}, {"org_id"}}};
constexpr json::Shape assigned_shape{"struct Assigned", assigned_fields};
// Variant index 0 is accepted and 1 is rejected; read_detail branches on this order.
constexpr std::array<std::string_view, 2> outcome_names{"accepted", "rejected"};

Assigned read_assigned(const json::Reader& r, const json::Value& v) {
  std::optional<Uuid> daemon_id;
  std::optional<proto::OrgId> org_id;
  r.record(v, assigned_shape, [&](std::size_t i, const json::Value& f) {
    if (i == 0) daemon_id = r.uuid(f);
    if (i == 1) org_id = proto::read_org_id(r, f);
  });
  return Assigned{*daemon_id, std::move(*org_id)};
}

// Any variant other than 0 is read as a rejection carrying its reason string.
HandshakeOutcome read_detail(const json::Reader& r, std::size_t variant, const json::Value& detail) {
  if (variant == 0) {
    std::optional<Assigned> assigned;
    r.record(detail, accepted_shape, [&](std::size_t, const json::Value& f) { assigned = read_assigned(r, f); });
    return HandshakeAccepted{std::move(*assigned)};
  }
  std::string reason;
  r.record(detail, rejected_shape, [&](std::size_t, const json::Value& f) { reason = r.string(f); });
  return HandshakeRejected{std::move(reason)};
}

// Writes the bytes as a JSON array of decimal numbers with no spaces, so {1, 255} becomes
// "[1,255]".
template <std::size_t N>
void write_bytes(std::string& out, const std::array<std::uint8_t, N>& bytes) {
  out += '[';
  for (std::size_t i = 0; i < N; ++i) {
    if (i) out += ',';
    out += std::to_string(bytes[i]);
  }
  out += ']';
}

// Decodes one relay message; a refusal becomes Protocol with the reader's text.
template <class F>
auto decode(const std::string& text, F&& read) {
  try {
    return json::read_text(text, true, read);
  } catch (const json::ReadError& e) {
    throw TunnelError::protocol(e.what());
  }
}

}  // namespace

// The layout is the label at 0..27, the daemon id at 28..43 and the nonce at 44..75. Since 28 + 16
// + 32 = 76, the array is filled with no gap.
std::array<std::uint8_t, 76> session_challenge_message(const Uuid& daemon_id, const Nonce& nonce) {
  std::array<std::uint8_t, 76> message{};
  std::memcpy(message.data(), session_challenge_label.data(), session_challenge_label.size());
  std::copy(daemon_id.bytes().begin(), daemon_id.bytes().end(), message.begin() + 28);
  std::copy(nonce.begin(), nonce.end(), message.begin() + 44);
  return message;
}

// An array holding a count of integers other than 32 is refused with its actual length, for
// example 31.
Nonce read_handshake_challenge(const json::Reader& r, const json::Value& v) {
  Nonce nonce{};
  r.record(v, challenge_shape, [&](std::size_t, const json::Value& f) {
    auto bytes = r.array(f, [&](const json::Value& b) { return r.integer<std::uint8_t>(b); });
    if (bytes.size() != nonce.size()) r.invalid_length(f, bytes.size(), "an array of length 32");
    std::copy(bytes.begin(), bytes.end(), nonce.begin());
  });
  return nonce;
}

HandshakeOutcome read_handshake_outcome(const json::Reader& r, const json::Value& v) {
  // Adjacently tagged: "outcome" names the variant, "detail" holds its fields.
  if (v.kind() == json::Kind::object) {
    const json::Value* tag = nullptr;
    const json::Value* detail = nullptr;
    // Members other than "outcome" and "detail" are skipped, and a second occurrence of either is
    // refused as a duplicate.
    for (const json::Member& m : v.as_object()) {
      const json::Value** slot = m.key == "outcome" ? &tag : m.key == "detail" ? &detail : nullptr;
      if (!slot) continue;
      if (*slot) r.duplicate_field(m.value, m.key);
      *slot = &m.value;
    }
    // The tag is resolved before detail is required, so an object with an unknown outcome and no
    // detail is reported about its tag first.
    if (!tag) r.missing_field(v, "outcome");
    auto variant = r.unit_variant(*tag, outcome_names);
    if (!detail) r.missing_field(v, "detail");
    return read_detail(r, variant, *detail);
  }
  // The sequence form is [tag, detail] with exactly two elements; too few and too many get
  // distinct messages.
  if (v.kind() == json::Kind::array) {
    const json::Array& a = v.as_array();
    if (a.size() < 2) r.invalid_length(v, a.size(), "adjacently tagged enum HandshakeOutcome");
    if (a.size() > 2) r.invalid_length(v, a.size(), "2 elements in sequence");
    return read_detail(r, r.identifier(a[0], outcome_names, true), a[1]);
  }
  r.invalid_type(v, "adjacently tagged enum HandshakeOutcome");
}

std::string handshake_hello_json(const Uuid& daemon_id, const enroll::PublicKey& public_key) {
  std::string out;
  json::ObjectWriter w(out);
  w.member("daemon_id", daemon_id);
  write_bytes(w.key("pubkey_bytes"), public_key);
  w.end();
  return out;
}

std::string handshake_proof_json(const enroll::Signature& signature) {
  std::string out;
  json::ObjectWriter w(out);
  write_bytes(w.key("signature_bytes"), signature);
  w.end();
  return out;
}

awaitable<void> write_handshake_message(yamux::Transport& bridge, std::string_view json_text) {
  std::string frame;
  try {
    frame = proto::encode_handshake_text(json_text);
  } catch (const proto::FrameError& e) {
    throw TunnelError::frame(e);
  }
  try {
    co_await bridge.write_all(std::as_bytes(std::span(frame)));
  } catch (const boost::system::system_error& e) {
    // Cancellation passes through unchanged, so an aborted handshake is not reported as an I/O
    // failure.
    if (async::is_cancellation(e)) throw;
    throw TunnelError::io(std::error_code(e.code()));
  }
}

awaitable<std::string> read_handshake_message(yamux::Transport& bridge, std::string& buffer) {
  std::vector<std::byte> chunk(handshake_read_chunk);
  for (;;) {
    // The frame's text is kept aside first: the reader's refusals name positions in it.
    std::string text;
    // The length prefix is four big-endian bytes: 00 00 01 00 announces 256 bytes of text at
    // offsets 4..259. The text is copied only when the whole frame is present and within the cap,
    // and before take_handshake_frame cuts the frame out of the buffer.
    if (buffer.size() >= 4) {
      auto len = (std::uint32_t(std::uint8_t(buffer[0])) << 24) | (std::uint32_t(std::uint8_t(buffer[1])) << 16) |
                 (std::uint32_t(std::uint8_t(buffer[2])) << 8) | std::uint32_t(std::uint8_t(buffer[3]));
      if (len <= proto::handshake_frame_cap && buffer.size() >= 4 + std::size_t(len)) text = buffer.substr(4, len);
    }
    try {
      // Without a complete frame, more is read and the loop tries again; bytes beyond a taken
      // frame stay in the buffer.
      if (proto::take_handshake_frame(buffer)) co_return text;
    } catch (const proto::FrameError& e) {
      throw TunnelError::frame(e);
    }
    std::size_t n = 0;
    try {
      n = co_await bridge.read_some(chunk);
    } catch (const boost::system::system_error& e) {
      if (async::is_cancellation(e)) throw;
      throw TunnelError::io(std::error_code(e.code()));
    }
    // A zero-byte read means the link ended before a full frame arrived.
    if (n == 0) throw TunnelError::peer_closed();
    buffer.append(reinterpret_cast<const char*>(chunk.data()), n);
  }
}

namespace {

awaitable<HandshakeResult> exchange(yamux::Transport& bridge, const enroll::DaemonIdentity& identity,
                                    const Uuid& daemon_id) {
  // One buffer serves both reads, so bytes that arrive with the challenge are kept for the outcome
  // read. Whatever remains after the outcome becomes HandshakeResult's leftover.
  std::string buffer;
  co_await write_handshake_message(bridge, handshake_hello_json(daemon_id, identity.public_key()));
  auto challenge_text = co_await read_handshake_message(bridge, buffer);
  auto nonce = decode(challenge_text, [](const json::Reader& r, const json::Value& v) {
    return read_handshake_challenge(r, v);
  });
  // The signed bytes combine the label, this daemon id and the relay's nonce, tying the proof to
  // this id and this challenge.
  auto message = session_challenge_message(daemon_id, nonce);
  co_await write_handshake_message(bridge, handshake_proof_json(identity.sign(message)));
  auto outcome_text = co_await read_handshake_message(bridge, buffer);
  auto outcome = decode(outcome_text, [](const json::Reader& r, const json::Value& v) {
    return read_handshake_outcome(r, v);
  });
  // A rejection ends the handshake as a TunnelError carrying the relay's reason; otherwise the
  // outcome holds HandshakeAccepted.
  if (auto* rejected = std::get_if<HandshakeRejected>(&outcome)) throw TunnelError::rejected(rejected->reason);
  co_return HandshakeResult{std::move(std::get<HandshakeAccepted>(outcome).assigned), std::move(buffer)};
}

}  // namespace

awaitable<HandshakeResult> perform_handshake(yamux::Transport& bridge, const enroll::DaemonIdentity& identity,
                                             const Uuid& daemon_id) {
  auto result = co_await async::within(handshake_timeout, exchange(bridge, identity, daemon_id));
  // within yields nothing when the deadline passes first, and that becomes a Timeout error.
  if (!result) throw TunnelError::timeout();
  co_return std::move(*result);
}

}  // namespace wardend::tunnel
