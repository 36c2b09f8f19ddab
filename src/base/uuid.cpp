/*
 * Parses, generates, formats and hashes Uuid values. try_parse picks a form by length alone (32,
 * 36, braced 38, "urn:uuid:" 45) and hands the 32 or 36 characters to parse_digits. Only when that
 * fails does diagnose examine the text to build a reason, which parse turns into a UuidError.
 * random_v4 draws from OpenSSL and sets the version and variant bits. to_string always writes the
 * lower-case hyphenated form.
 */
#include "base/uuid.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstring>

namespace wardend {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hexadecimal digits, with hyphens only where `hyphens` is true (it then reads the 36-character form).
bool parse_digits(std::string_view s, bool hyphens, Uuid::Bytes& out) {
  std::size_t i = 0;
  for (std::size_t byte = 0; byte < 16; ++byte) {
    // With hyphens, one is required before bytes 4, 6, 8 and 10, at character positions 8, 13, 18
    // and 23. Nothing here checks the size: the caller must pass at least 32 or 36 characters.
    if (hyphens && (byte == 4 || byte == 6 || byte == 8 || byte == 10)) {
      if (s[i] != '-') return false;
      ++i;
    }
    int hi = hex_value(s[i]);
    int lo = hex_value(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[byte] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return true;
}

constexpr std::string_view urn_prefix = "urn:uuid:";

// Says what is wrong with a text that did not parse, in the terms of the form it seems to be in.
std::string diagnose(std::string_view input) {
  std::string_view body = input;
  std::size_t offset = 0;
  bool simple = true;
  // A braced body is read inside the braces with positions shifted by 1, and a "urn:uuid:" body
  // with positions shifted by 9. Only the bare form can get the length message below.
  if (input.size() >= 2 && input.front() == '{' && input.back() == '}') {
    body = input.substr(1, input.size() - 2);
    offset = 1;
    simple = false;
  } else if (input.starts_with(urn_prefix)) {
    body = input.substr(urn_prefix.size());
    offset = urn_prefix.size();
    simple = false;
  }
  std::size_t hyphens = 0;
  std::array<std::size_t, 4> bounds{};
  for (std::size_t i = 0; i < body.size(); ++i) {
    auto c = static_cast<unsigned char>(body[i]);
    if (c == '-') {
      if (hyphens < 4) bounds[hyphens] = i;
      ++hyphens;
    } else if (hex_value(static_cast<char>(c)) < 0) {
      // Name the whole character, not one byte of it.
      std::size_t len = 1;
      // The length comes from the lead byte alone. A stray continuation byte stays at 1, and
      // substr clamps a length that runs past the end. The reported position is 1-based in the
      // whole input: a 'g' first inside braces is reported at 2.
      if (c >= 0xF0) len = 4;
      else if (c >= 0xE0) len = 3;
      else if (c >= 0xC0) len = 2;
      return fmt::format(
          "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `{}` at {}",
          body.substr(i, len), i + offset + 1);
    }
  }
  if (hyphens == 0 && simple) {
    return fmt::format("invalid length: expected length 32 for simple format, found {}", input.size());
  }
  // Five groups need exactly four hyphens, so "ab-cd" reports 2 groups.
  if (hyphens != 4) return fmt::format("invalid group count: expected 5, found {}", hyphens + 1);
  constexpr std::array<std::size_t, 5> starts{0, 9, 14, 19, 24};
  constexpr std::array<std::size_t, 5> lengths{8, 4, 4, 4, 12};
  for (std::size_t g = 0; g < 4; ++g) {
    // Hyphen g must sit just before group g+1, at 8, 13, 18 or 23. A first hyphen at 7 reports
    // group 0, expected 8, found 7.
    if (bounds[g] != starts[g + 1] - 1) {
      std::size_t begin = g == 0 ? 0 : bounds[g - 1] + 1;
      return fmt::format("invalid group length in group {}: expected {}, found {}", g, lengths[g], bounds[g] - begin);
    }
  }
  // Reached only with every hyphen in place, so the body is at least 24 long and the last group is
  // the one with the wrong length.
  return fmt::format("invalid group length in group 4: expected 12, found {}", body.size() - starts[4]);
}

}  // namespace

std::optional<Uuid> Uuid::try_parse(std::string_view text, std::string* error) {
  Bytes bytes{};
  bool ok = false;
  // The length alone selects the form. The braced and urn forms also need their delimiters, and
  // the prefix must be lower-case.
  if (text.size() == 32) {
    ok = parse_digits(text, false, bytes);
  } else if (text.size() == 36) {
    ok = parse_digits(text, true, bytes);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    ok = parse_digits(text.substr(1, 36), true, bytes);
  } else if (text.size() == 45 && text.starts_with(urn_prefix)) {
    ok = parse_digits(text.substr(urn_prefix.size()), true, bytes);
  }
  if (ok) return Uuid(bytes);
  if (error) *error = "UUID parsing failed: " + diagnose(text);
  return std::nullopt;
}

Uuid Uuid::parse(std::string_view text) {
  std::string error;
  if (auto id = try_parse(text, &error)) return *id;
  throw UuidError(std::move(error));
}

Uuid Uuid::random_v4() {
  Bytes bytes{};
  // RAND_bytes returns 1 only on success. OpenSSL's queued reason is cut to fit the 256-byte
  // buffer.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    throw Error(fmt::format("the random number generator failed: {}", reason));
  }
  // Puts version 4 in the high nibble of byte 6 and the variant bits 10 at the top of byte 8. For
  // example, 0xA7 becomes 0x47 and 0xF3 becomes 0xB3.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return Uuid(bytes);
}

std::string Uuid::to_string() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // A hyphen before bytes 4, 6, 8 and 10 gives the 8-4-4-4-12 grouping, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += digits[bytes_[i] >> 4];
    out += digits[bytes_[i] & 0x0F];
  }
  return out;
}

}  // namespace wardend

std::size_t std::hash<wardend::Uuid>::operator()(const wardend::Uuid& id) const noexcept {
  std::uint64_t a;
  std::uint64_t b;
  // memcpy reads each 8-byte half without alignment or aliasing concerns. Multiplying the second
  // half before the XOR means that swapping the two halves usually changes the hash.
  std::memcpy(&a, id.bytes().data(), 8);
  std::memcpy(&b, id.bytes().data() + 8, 8);
  return std::hash<std::uint64_t>{}(a ^ (b * 0x9E3779B97F4A7C15ULL));
}
