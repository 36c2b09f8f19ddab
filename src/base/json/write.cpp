/*
 * Serializes JSON trees and scalars by appending to a caller-supplied string. Strings are checked
 * as UTF-8, or converted lossily, before being quoted and escaped. Floats start from the shortest
 * round-trip scientific form that std::to_chars gives; write_float then lays that out in plain
 * decimal or exponent form, with f32 and f64 using different thresholds. write_tree recurses
 * through arrays and objects, compactly when depth is negative and indented otherwise. It can sort
 * keys, keeping only the last value of a repeated key. to_text and to_pretty_text wrap this into
 * new strings.
 */
#include "base/json/write.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "base/text.hpp"

namespace wardend::json {
namespace {

// Bytes of 0x20 and above, other than quote and backslash, are copied in whole runs; each escaped
// byte first flushes the pending run.
void escape_into(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0D: out += "\\r"; break;
      case 0x09: out += "\\t"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0x0F];
    }
  }
  out.append(text.substr(run));
  out += '"';
}

// Lays out the shortest digits the way the common shortest-float printers do: plain decimals for moderate
// exponents (integral values keep ".0"), scientific notation beyond `max_plain` digits or below 10^min_exp.
template <class F>
void write_float(std::string& out, F value, int max_plain, int min_exp) {
  // Infinity and NaN cannot be written as JSON numbers, so they become null.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  // The sign is written first so the digit layout below only handles magnitudes.
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  int length = static_cast<int>(digits.size());
  // For 1.5 the text "1.5e+00" gives digits "15" and exp10 0, so kk is 1 and k is -1.
  int kk = exp10 + 1;  // position of the decimal point relative to the first digit
  int k = kk - length;  // exponent of the last digit
  // Integral values within max_plain digits get zeros padded and ".0": "1e+02" gives kk 3 and k 2,
  // which prints "100.0".
  if (k >= 0 && kk <= max_plain) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_plain) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk <= 0 && kk > min_exp) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

}  // namespace

void write_string(std::string& out, std::string_view text) {
  // Invalid UTF-8 is converted lossily before escaping, so the output is always valid UTF-8 text.
  if (text::is_valid_utf8(text)) {
    escape_into(out, text);
  } else {
    escape_into(out, text::lossy_utf8(text));
  }
}

// f32 keeps plain decimals up to 13 integer digits and down to 10^-6; f64 allows 16 digits and
// down to 10^-5.
void write_f32(std::string& out, float value) { write_float(out, value, 13, -6); }
void write_f64(std::string& out, double value) { write_float(out, value, 16, -5); }

namespace {

// `depth` < 0 writes compactly; otherwise every member and element goes on a line of its own, indented two
// blanks per level below `depth`, and an empty array or object stays on one line.
void write_tree(std::string& out, const Value& v, bool sort_keys, int depth) {
  const bool pretty = depth >= 0;
  auto newline = [&out](int level) {
    out += '\n';
    out.append(static_cast<std::size_t>(level) * 2, ' ');
  };
  switch (v.kind()) {
    case Kind::null: out += "null"; return;
    case Kind::boolean: write(out, v.as_bool()); return;
    case Kind::negative: write(out, v.as_negative()); return;
    case Kind::unsigned_integer: write(out, v.as_unsigned()); return;
    case Kind::floating: write_f64(out, v.as_double()); return;
    case Kind::string: write_string(out, v.as_string()); return;
    case Kind::array: {
      const Array& items = v.as_array();
      out += '[';
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        if (pretty) newline(depth + 1);
        write_tree(out, items[i], sort_keys, pretty ? depth + 1 : -1);
      }
      // An empty array has no inner lines, so it stays as "[]" even in pretty form.
      if (pretty && !items.empty()) newline(depth);
      out += ']';
      return;
    }
    case Kind::object: {
      std::vector<const Member*> members;
      for (const Member& m : v.as_object()) members.push_back(&m);
      if (sort_keys) {
        // A stable sort keeps equal keys in arrival order, so the last of a repeated key is still
        // last after sorting.
        std::stable_sort(members.begin(), members.end(),
                         [](const Member* a, const Member* b) { return a->key < b->key; });
        // A key given more than once keeps its last value.
        std::vector<const Member*> last;
        for (std::size_t i = 0; i < members.size(); ++i) {
          // A member is dropped when the next one has the same key, so {"a":1,"a":2} writes only
          // "a":2.
          if (i + 1 < members.size() && members[i + 1]->key == members[i]->key) continue;
          last.push_back(members[i]);
        }
        members.swap(last);
      }
      out += '{';
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out += ',';
        if (pretty) newline(depth + 1);
        write_string(out, members[i]->key);
        out += pretty ? ": " : ":";
        write_tree(out, members[i]->value, sort_keys, pretty ? depth + 1 : -1);
      }
      if (pretty && !members.empty()) newline(depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

void write_value(std::string& out, const Value& v, bool sort_keys) { write_tree(out, v, sort_keys, -1); }

void write_pretty(std::string& out, const Value& v, bool sort_keys) { write_tree(out, v, sort_keys, 0); }

std::string to_pretty_text(const Value& value, bool sort_keys) {
  std::string out;
  write_pretty(out, value, sort_keys);
  return out;
}

std::string to_text(const Value& value, bool sort_keys) {
  std::string out;
  write_value(out, value, sort_keys);
  return out;
}

}  // namespace wardend::json
