// The session handshake: before any multiplexing the daemon proves to the relay that it holds the identity key
// registered for its daemon id. Four messages in handshake frames, all under one 15-second deadline:
//   1. daemon -> relay  {"daemon_id": "<uuid>", "pubkey_bytes": [32 numbers]}
//   2. relay -> daemon  {"nonce": [32 numbers]}
//   3. daemon -> relay  {"signature_bytes": [64 numbers]}: Ed25519 over label ‖ daemon id bytes ‖ nonce
//   4. relay -> daemon  {"outcome": "accepted", "detail": {"assigned": {"daemon_id", "org_id"}}}
//                    or {"outcome": "rejected", "detail": {"reason": "..."}}
// Bytes that arrive after the outcome frame belong to the multiplexer and are handed back.
#pragma once

#include "base/json/read.hpp"
#include "base/uuid.hpp"
#include "enroll/identity.hpp"
#include "proto/org_id.hpp"
#include "tunnel/yamux.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace wardend::tunnel {

using async::awaitable;

// Names this challenge and its version; the relay signs against the same 28 bytes.
inline constexpr std::string_view session_challenge_label = "wardend-session-challenge-v1";
static_assert(session_challenge_label.size() == 28);

inline constexpr std::chrono::seconds handshake_timeout{15};
inline constexpr std::size_t handshake_read_chunk = 8192;

using Nonce = std::array<std::uint8_t, 32>;

struct Assigned {
  Uuid daemon_id;
  proto::OrgId org_id;
};

struct HandshakeAccepted {
  Assigned assigned;
};
struct HandshakeRejected {
  std::string reason;
};
using HandshakeOutcome = std::variant<HandshakeAccepted, HandshakeRejected>;

struct HandshakeResult {
  Assigned assigned;
  std::string leftover;  // bytes after the outcome frame, for the multiplexer
};

// The 76 signed bytes: the label, the daemon id's 16 bytes in text order, the nonce as received.
std::array<std::uint8_t, 76> session_challenge_message(const Uuid& daemon_id, const Nonce& nonce);

// The relay's two messages. Throw json::ReadError with the reader's text (and position when known).
Nonce read_handshake_challenge(const json::Reader& r, const json::Value& v);
HandshakeOutcome read_handshake_outcome(const json::Reader& r, const json::Value& v);

// The daemon's two messages as compact JSON.
std::string handshake_hello_json(const Uuid& daemon_id, const enroll::PublicKey& public_key);
std::string handshake_proof_json(const enroll::Signature& signature);

// Frames one message and writes it. Throws proto::TunnelError (Frame for an oversized message, Io).
awaitable<void> write_handshake_message(yamux::Transport& bridge, std::string_view json_text);

// The next frame's JSON text, cut from `buffer` (reading 8 KiB at a time as needed). Throws proto::TunnelError
// (Frame, PeerClosed at the end of the link, Io).
awaitable<std::string> read_handshake_message(yamux::Transport& bridge, std::string& buffer);

// The whole exchange under handshake_timeout. Throws proto::TunnelError: Timeout, PeerClosed, Rejected (the
// relay's reason), Protocol (a message that does not decode: the reader's text), Frame or Io.
awaitable<HandshakeResult> perform_handshake(yamux::Transport& bridge, const enroll::DaemonIdentity& identity,
                                             const Uuid& daemon_id);

}  // namespace wardend::tunnel
