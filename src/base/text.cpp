/*
 * Validates, repairs, counts, trims and splits UTF-8 text held in string views. Every function
 * except split walks the bytes with decode, which accepts only well-formed sequences (no overlong
 * forms, no surrogates, nothing above U+10FFFF) and reports failure as length 0. Each caller then
 * decides what a bad byte means: is_valid_utf8 rejects the text, lossy_utf8 replaces the byte,
 * take_chars counts it as one character, and trimming stops at it.
 */
#include "base/text.hpp"

#include <cstdint>

namespace wardend::text {
namespace {

// Decodes one UTF-8 sequence at `s[i]`; returns its length, or 0 when it is not a valid sequence.
std::size_t decode(std::string_view s, std::size_t i, char32_t& out) {
  // Reads through uint8_t so bytes of 0x80 and above compare as positive values even where char is
  // signed.
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t c = b(i);
  if (c < 0x80) {
    out = c;
    return 1;
  }
  std::size_t len;
  char32_t cp;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Checked before any continuation byte is read, so a sequence cut off at the end of the view is
  // invalid and is never read past.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Overlong forms fail the minimum: C0 80 decodes to 0, which is below 0x80, and is refused.
  // UTF-16 surrogate code points are refused too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp;
    std::size_t n = decode(bytes, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp;
    std::size_t n = decode(bytes, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // One replacement per bad byte: a trailing E2 82 yields two U+FFFD, since 82 is not a lead
      // byte either.
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view take_chars(std::string_view utf8, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < utf8.size() && count < max_chars; ++count) {
    char32_t cp;
    std::size_t n = decode(utf8, i, cp);
    // A bad byte counts as one character, so the loop always advances.
    i += n == 0 ? 1 : n;
  }
  return utf8.substr(0, i);
}

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_unicode_space(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    char32_t cp;
    std::size_t n = decode(s, start, cp);
    if (n == 0 || !is_unicode_space(cp)) break;
    start += n;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last character.
    std::size_t k = end - 1;
    while (k > start && (static_cast<std::uint8_t>(s[k]) & 0xC0) == 0x80) --k;
    char32_t cp;
    std::size_t n = decode(s, k, cp);
    // k + n != end catches a valid character followed by stray continuation bytes, and trimming
    // stops there.
    if (n == 0 || k + n != end || !is_unicode_space(cp)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> pieces;
  for (;;) {
    auto end = text.find(at);
    // Empty pieces are kept. "a,,b" gives "a", "", "b". An empty text gives one empty piece, and a
    // trailing separator gives a trailing empty piece.
    pieces.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return pieces;
    text.remove_prefix(end + 1);
  }
}

}  // namespace wardend::text
