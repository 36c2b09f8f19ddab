// The errors of the framings and of the relay tunnel. Each has a fixed lower-case display text; `TunnelError`
// `Io` and `Frame` keep what went wrong below them as their cause.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.hpp"
#include "base/uuid.hpp"

namespace wardend::proto {

class FrameError : public Error {
 public:
  enum class Kind : std::uint8_t { InvalidId, InvalidValue, BadFieldLen, FrameTooLarge, MalformedFrame };

  static FrameError invalid_id(std::string text);
  static FrameError invalid_value(std::string text);
  static FrameError bad_field_len(std::string_view field, std::uint64_t want, std::uint64_t got);
  static FrameError frame_too_large(std::uint64_t len, std::uint64_t cap);
  static FrameError malformed_frame(std::string text);

  Kind kind() const noexcept { return kind_; }
  // The text of InvalidId, InvalidValue and MalformedFrame; the field name of BadFieldLen.
  const std::string& text() const noexcept { return text_; }
  std::uint64_t want() const noexcept { return a_; }  // BadFieldLen
  std::uint64_t got() const noexcept { return b_; }   // BadFieldLen
  std::uint64_t len() const noexcept { return a_; }   // FrameTooLarge
  std::uint64_t cap() const noexcept { return b_; }   // FrameTooLarge

  // The variant name and its payload, as in `FrameTooLarge { len: 16777217, cap: 16777216 }`.
  std::string debug() const;

 private:
  FrameError(Kind kind, std::string message, std::string text, std::uint64_t a, std::uint64_t b);

  Kind kind_;
  std::string text_;
  std::uint64_t a_ = 0;
  std::uint64_t b_ = 0;
};

class TunnelError : public Error {
 public:
  enum class Kind : std::uint8_t { Io, Frame, PeerClosed, Timeout, Rejected, Protocol };

  static TunnelError io(std::error_code error);
  static TunnelError io(const std::system_error& error);
  static TunnelError frame(FrameError error);
  static TunnelError peer_closed();
  static TunnelError timeout();
  static TunnelError rejected(std::string reason);
  static TunnelError protocol(std::string text);

  Kind kind() const noexcept { return kind_; }
  // The relay's reason (Rejected) or the message (Protocol).
  const std::string& text() const noexcept { return text_; }
  // The I/O error of Io.
  std::error_code io_error() const noexcept { return io_; }
  // The framing error of Frame, else null.
  const FrameError* frame_error() const noexcept { return frame_ ? &*frame_ : nullptr; }

  // The variant name, with the payload in a tuple for Io, Frame, Rejected and Protocol.
  std::string debug() const;

 private:
  TunnelError(Kind kind, std::string message, std::exception_ptr cause);

  Kind kind_;
  std::string text_;
  std::error_code io_;
  std::optional<FrameError> frame_;
};

// A workspace identifier in any accepted UUID form; anything else is FrameError InvalidId holding the text.
Uuid parse_workspace_id(std::string_view text);

}  // namespace wardend::proto
