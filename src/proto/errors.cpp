/*
 * Builds the framing and tunnel errors. Each named constructor formats the display text it hands
 * to the Error base, and stores the kind and the raw pieces (text, two numbers, an I/O code or a
 * nested FrameError) so callers and debug() can read them without parsing the message. debug()
 * renders each kind as a variant name with its payload, quoting text through log::quote. The
 * TunnelError Io and Frame constructors also pass the error below them to the base as an
 * exception_ptr cause.
 */
#include "proto/errors.hpp"

#include <fmt/format.h>

#include "base/log.hpp"

namespace wardend::proto {
using log::quote;

// a_ and b_ are shared slots: want and got for BadFieldLen, len and cap for FrameTooLarge, and
// zero for every other kind.
FrameError::FrameError(Kind kind, std::string message, std::string text, std::uint64_t a, std::uint64_t b)
    : Error(std::move(message)), kind_(kind), text_(std::move(text)), a_(a), b_(b) {}

FrameError FrameError::invalid_id(std::string text) {
  return {Kind::InvalidId, fmt::format("invalid identifier: {}", text), std::move(text), 0, 0};
}

FrameError FrameError::invalid_value(std::string text) {
  return {Kind::InvalidValue, fmt::format("invalid value: {}", text), std::move(text), 0, 0};
}

FrameError FrameError::bad_field_len(std::string_view field, std::uint64_t want, std::uint64_t got) {
  // Example: bad_field_len("workspace", 36, 35) gives the message "bad field length for workspace:
  // want 36, got 35", and text() "workspace".
  return {Kind::BadFieldLen, fmt::format("bad field length for {}: want {}, got {}", field, want, got),
          std::string(field), want, got};
}

FrameError FrameError::frame_too_large(std::uint64_t len, std::uint64_t cap) {
  // The text stays empty here, because the two numbers carry the whole payload.
  return {Kind::FrameTooLarge, fmt::format("frame length {} exceeds cap {}", len, cap), {}, len, cap};
}

FrameError FrameError::malformed_frame(std::string text) {
  return {Kind::MalformedFrame, fmt::format("malformed frame: {}", text), std::move(text), 0, 0};
}

std::string FrameError::debug() const {
  switch (kind_) {
    case Kind::InvalidId: return fmt::format("InvalidId({})", quote(text_));
    case Kind::InvalidValue: return fmt::format("InvalidValue({})", quote(text_));
    case Kind::BadFieldLen:
      return fmt::format("BadFieldLen {{ field: {}, want: {}, got: {} }}", quote(text_), a_, b_);
    case Kind::FrameTooLarge: return fmt::format("FrameTooLarge {{ len: {}, cap: {} }}", a_, b_);
    case Kind::MalformedFrame: return fmt::format("MalformedFrame({})", quote(text_));
  }
  // Reached only when kind_ holds a value outside the enumerators; the result is then an empty
  // string.
  return {};
}

TunnelError::TunnelError(Kind kind, std::string message, std::exception_ptr cause)
    : Error(std::move(message), std::move(cause)), kind_(kind) {}

TunnelError TunnelError::io(std::error_code error) {
  // Wraps the code in a system_error so that both overloads share one path and take their display
  // text from what().
  return io(std::system_error(error));
}

TunnelError TunnelError::io(const std::system_error& error) {
  // The system_error becomes the cause; io_ and text_ are also kept so that io_error() and debug()
  // do not have to rethrow the cause.
  TunnelError e(Kind::Io, fmt::format("tunnel io error: {}", error.what()), std::make_exception_ptr(error));
  e.io_ = error.code();
  e.text_ = error.what();
  return e;
}

TunnelError TunnelError::frame(FrameError error) {
  // The cause is made from the error before it is moved into frame_, so both hold the full
  // FrameError.
  TunnelError e(Kind::Frame, fmt::format("tunnel framing error: {}", error.message()), std::make_exception_ptr(error));
  e.frame_.emplace(std::move(error));
  return e;
}

TunnelError TunnelError::peer_closed() {
  return {Kind::PeerClosed, "peer closed the connection mid-handshake", nullptr};
}

TunnelError TunnelError::timeout() { return {Kind::Timeout, "handshake timed out", nullptr}; }

TunnelError TunnelError::rejected(std::string reason) {
  TunnelError e(Kind::Rejected, fmt::format("relay rejected the session: {}", reason), nullptr);
  e.text_ = std::move(reason);
  return e;
}

TunnelError TunnelError::protocol(std::string text) {
  TunnelError e(Kind::Protocol, fmt::format("tunnel protocol error: {}", text), nullptr);
  e.text_ = std::move(text);
  return e;
}

std::string TunnelError::debug() const {
  switch (kind_) {
    case Kind::Io: return fmt::format("Io({})", quote(text_));
    // frame_ is set only by frame(), the one factory that makes Kind::Frame, so this dereference
    // has a value for errors built through the factories.
    case Kind::Frame: return fmt::format("Frame({})", frame_->debug());
    case Kind::PeerClosed: return "PeerClosed";
    case Kind::Timeout: return "Timeout";
    case Kind::Rejected: return fmt::format("Rejected({})", quote(text_));
    case Kind::Protocol: return fmt::format("Protocol({})", quote(text_));
  }
  return {};
}

Uuid parse_workspace_id(std::string_view text) {
  // Uuid::try_parse decides which forms are accepted; on failure the whole input text goes into
  // the InvalidId error.
  if (auto id = Uuid::try_parse(text)) return *id;
  throw FrameError::invalid_id(std::string(text));
}

}  // namespace wardend::proto
