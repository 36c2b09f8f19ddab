// The byte-exact JSON writer: compact, members in the order the caller writes them. Strings escape a quotation
// mark and a backslash, the bytes 0x08, 0x0C, 0x0A, 0x0D and 0x09 as \b \f \n \r \t, every other byte below
// 0x20 as \u00xx (lower-case hexadecimal), and leave every other byte alone; text that is not valid UTF-8 is
// converted first (each invalid sequence becomes U+FFFD), so the output is always valid JSON.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/uuid.hpp"

namespace wardend::json {

void write_string(std::string& out, std::string_view text);

// The fewest significant digits that read back as the same value, always with a fraction or an exponent
// (zero is 0.0); a value that is not finite is written as null.
void write_f32(std::string& out, float value);
void write_f64(std::string& out, double value);

// A tree as it stands; with `sort_keys` every object's members in ascending byte order of their keys, a key
// given more than once keeping its last value.
void write_value(std::string& out, const Value& value, bool sort_keys = false);
std::string to_text(const Value& value, bool sort_keys = false);

// The same tree for people and for files others read: every member and element on a line of its own, two
// blanks of indentation per level, ": " after a key, an empty array or object as [] or {}, no final newline.
void write_pretty(std::string& out, const Value& value, bool sort_keys = false);
std::string to_pretty_text(const Value& value, bool sort_keys = false);

inline void write(std::string& out, std::string_view text) { write_string(out, text); }
inline void write(std::string& out, const std::string& text) { write_string(out, text); }
inline void write(std::string& out, const char* text) { write_string(out, text); }
inline void write(std::string& out, bool b) { out += b ? "true" : "false"; }
inline void write(std::string& out, float f) { write_f32(out, f); }
inline void write(std::string& out, const Uuid& id) { write_string(out, id.to_string()); }
inline void write(std::string& out, const Value& v) { write_value(out, v); }
template <std::integral T>
  requires(!std::same_as<T, bool>)
void write(std::string& out, T n) {
  out += std::to_string(n);
}

// Writes one object member by member: an opening brace now, a comma before every member but the first.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }

  // Writes the key (and the comma before it) and returns the buffer for the value.
  std::string& key(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    write_string(out_, key);
    out_ += ':';
    return out_;
  }
  template <class T>
  void member(std::string_view k, const T& value) {
    write(key(k), value);
  }
  // Left out when absent.
  template <class T>
  void member(std::string_view k, const std::optional<T>& value) {
    if (value) member(k, *value);
  }
  void end() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

// Writes `items` as an array, each element by `write_item(out, item)`.
template <class Range, class F>
void write_array(std::string& out, const Range& items, F&& write_item) {
  out += '[';
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ',';
    first = false;
    write_item(out, item);
  }
  out += ']';
}

template <class Range>
void write_array(std::string& out, const Range& items) {
  write_array(out, items, [](std::string& o, const auto& item) { write(o, item); });
}

}  // namespace wardend::json
