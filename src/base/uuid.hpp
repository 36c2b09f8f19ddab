// A 16-byte identifier in RFC 9562 byte order. Written as 36-character lower-case hyphenated text; read from
// that form in either case, the 32-digit form, the braced form and the "urn:uuid:" form.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.hpp"

namespace wardend {

// Why a text is not a UUID; the message begins "UUID parsing failed: ".
class UuidError : public Error {
 public:
  using Error::Error;
};

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  constexpr Uuid() = default;  // the nil UUID
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // Throws UuidError.
  static Uuid parse(std::string_view text);
  // The UUID, or nullopt with the reason (the UuidError text) stored in `error` when given.
  static std::optional<Uuid> try_parse(std::string_view text, std::string* error = nullptr);
  // A random version 4 UUID from the OpenSSL generator.
  static Uuid random_v4();

  const Bytes& bytes() const noexcept { return bytes_; }
  bool is_nil() const noexcept { return *this == Uuid(); }
  std::string to_string() const;  // "5b0e7d7c-3f0a-4c53-9a8e-1d2f3c4b5a69"

  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace wardend

template <>
struct std::hash<wardend::Uuid> {
  std::size_t operator()(const wardend::Uuid& id) const noexcept;
};

template <>
struct fmt::formatter<wardend::Uuid> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const wardend::Uuid& id, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(id.to_string(), ctx);
  }
};
