// The tokenizer is Boost.JSON's basic_parser; this handler builds the tree, keeping member order and repeated
// keys. Errors are turned into short texts with the position of the offending byte.
#include <boost/json/basic_parser_impl.hpp>

#include <charconv>
#include <cmath>

#include "base/json/read.hpp"
#include "base/json/position.hpp"

namespace wardend::json {
namespace {

namespace bj = boost::json;

// One open array or object. Only the member that matches is_object is filled, and key holds the
// name from on_key until its value arrives.
struct Frame {
  bool is_object;
  Array array;
  Object object;
  std::string key;
};

// The handler that basic_parser drives to build the tree. Every finished value passes through add,
// which numbers it and attaches it to the innermost open container, or makes it the root when none
// is open.
class Builder {
 public:
  // basic_parser requires these limits of a handler; the largest size_t sets no bound of its own.
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

  Value root;
  std::vector<Frame> stack;
  bool after_key = false;  // the last event was a key: a value must follow

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_array_begin(bj::error_code&) {
    open(false);
    return true;
  }
  bool on_array_end(std::size_t, bj::error_code&) {
    // Closing pops the frame and hands the finished container to add, so a container is numbered
    // after all of its children.
    Frame f = std::move(stack.back());
    stack.pop_back();
    add(Value(std::move(f.array)));
    return true;
  }
  bool on_object_begin(bj::error_code&) {
    open(true);
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) {
    Frame f = std::move(stack.back());
    stack.pop_back();
    add(Value(std::move(f.object)));
    return true;
  }
  // String pieces gather in part_ until on_string gives the last one. Keys share the buffer, since
  // a key and a string are never being read at the same time.
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    part_.append(s.data(), s.size());
    add(Value(std::move(part_)));
    part_.clear();
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    part_.append(s.data(), s.size());
    // The key waits in the frame until add moves it into a Member. Nothing looks keys up, so a
    // repeated key gives a second member.
    stack.back().key = std::move(part_);
    part_.clear();
    after_key = true;
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) {
    number_.clear();
    add(Value(i));
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    number_.clear();
    add(Value(u));
    return true;
  }
  bool on_double(double d, bj::string_view s, bj::error_code& ec) {
    // Re-read the text for a correctly rounded value: the tokenizer's own conversion may be off by an ulp.
    number_.append(s.data(), s.size());
    double exact = d;
    // When from_chars cannot convert the text, exact keeps the tokenizer's value d.
    std::from_chars(number_.data(), number_.data() + number_.size(), exact);
    number_.clear();
    if (!std::isfinite(exact)) {
      // syntax_text reports this as "number out of range", placed at the end of the number rather
      // than one byte past it.
      ec = bj::error::exponent_overflow;
      return false;
    }
    add(Value(exact));
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    add(Value(b));
    return true;
  }
  bool on_null(bj::error_code&) {
    add(Value());
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  void open(bool is_object) {
    // A container opened right after a key is that key's value, so the key is no longer pending.
    after_key = false;
    stack.push_back(Frame{is_object, {}, {}, {}});
  }
  void add(Value v) {
    after_key = false;
    // Ordinals start at 1 and follow completion order: in "[1,true]" the 1 gets 1, true gets 2 and
    // the array gets 3. Finder counts the same events in the same order, which lets value_end find
    // a value by this number.
    v.set_ordinal(++ordinal_);
    if (stack.empty()) {
      root = std::move(v);
    } else if (stack.back().is_object) {
      stack.back().object.push_back(Member{std::move(stack.back().key), std::move(v)});
    } else {
      stack.back().array.push_back(std::move(v));
    }
  }

  std::string part_;
  std::string number_;
  std::uint32_t ordinal_ = 0;
};

// Counts completed values and stops the tokenizer at the one wanted; the tokenizer then reports how far it got.
class Finder {
 public:
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

  // The ordinal to stop at. done counts from 1, so 0 is never reached.
  std::uint32_t wanted = 0;
  // How many bytes of the value lie at or after the point where the tokenizer stops for it: containers stop
  // at their closing bracket, strings at their closing quote, literals at their first letter, numbers after
  // their last digit.
  std::size_t tail = 0;

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t, bj::error_code& ec) { return done(ec, 1); }
  bool on_object_begin(bj::error_code&) { return true; }
  bool on_object_end(std::size_t, bj::error_code& ec) { return done(ec, 1); }
  bool on_string_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_string(bj::string_view, std::size_t, bj::error_code& ec) { return done(ec, 1); }
  bool on_key_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_key(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t, bj::string_view, bj::error_code& ec) { return done(ec, 0); }
  bool on_uint64(std::uint64_t, bj::string_view, bj::error_code& ec) { return done(ec, 0); }
  bool on_double(double, bj::string_view, bj::error_code& ec) { return done(ec, 0); }
  // Counting from its first letter, "true" and "null" have 4 bytes left and "false" has 5.
  bool on_bool(bool b, bj::error_code& ec) { return done(ec, b ? 4 : 5); }
  bool on_null(bj::error_code& ec) { return done(ec, 4); }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  bool done(bj::error_code& ec, std::size_t tail_bytes) {
    // test_failure doubles as the stop signal: value_end uses it to tell the wanted stop from a
    // real syntax error.
    if (++seen_ != wanted) return true;
    tail = tail_bytes;
    ec = bj::error::test_failure;
    return false;
  }
  std::uint32_t seen_ = 0;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether `offset` lies inside a string literal, and whether right after a backslash or inside \u digits.
struct StringState {
  bool inside = false;
  bool escape = false;
};
StringState string_state(std::string_view text, std::size_t offset) {
  StringState st;
  int hex = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    char c = text[i];
    if (!st.inside) {
      if (c == '"') st.inside = true;
    } else if (hex > 0) {
      --hex;
    } else if (st.escape) {
      st.escape = false;
      if (c == 'u') hex = 4;
    } else if (c == '\\') {
      st.escape = true;
    } else if (c == '"') {
      st.inside = false;
    }
  }
  st.escape = st.escape || hex > 0;
  return st;
}

char previous_token(std::string_view text, std::size_t offset) {
  while (offset > 0) {
    char c = text[--offset];
    if (!is_space(c)) return c;
  }
  return 0;
}

// A text in the manner of the usual JSON reader messages for a syntax error at `offset`.
std::string syntax_text(std::string_view text, std::size_t offset, const Builder& b, bj::error_code ec) {
  // Error codes that name their cause are answered first. The rest are guessed from the bytes
  // around offset and from the builder's open containers.
  if (ec == bj::error::too_deep) return "recursion limit exceeded";
  if (ec == bj::error::exponent_overflow) return "number out of range";
  if (ec == bj::error::illegal_leading_surrogate || ec == bj::error::illegal_trailing_surrogate) {
    return "lone leading surrogate in hex escape";
  }
  if (ec == bj::error::expected_hex_digit || ec == bj::error::expected_utf16_escape) return "invalid escape";
  StringState st = string_state(text, offset);
  bool in_object = !b.stack.empty() && b.stack.back().is_object;
  bool in_array = !b.stack.empty() && !b.stack.back().is_object;
  // The text ran out, so the innermost unfinished string, object or array names the message.
  if (offset >= text.size()) {
    if (st.inside) return "EOF while parsing a string";
    if (in_object) return "EOF while parsing an object";
    if (in_array) return "EOF while parsing a list";
    return "EOF while parsing a value";
  }
  auto c = static_cast<unsigned char>(text[offset]);
  if (st.inside) {
    if (st.escape) return "invalid escape";
    if (offset >= 6 && text.substr(offset - 6, 3) == "\\ud" && std::string_view("89abAB").find(text[offset - 3]) != std::string_view::npos) {
      return "lone leading surrogate in hex escape";
    }
    if (c < 0x20) return "control character (\\u0000-\\u001F) found while parsing a string";
    return "invalid unicode code point";
  }
  if (c == 't' || c == 'f' || c == 'n') return "expected ident";  // a broken true, false or null
  // A number cut short ("1.", "-x") or running on where it must not ("01").
  constexpr std::string_view number_marks = ".eE+-";
  constexpr std::string_view number_bytes = "0123456789.eE+-";
  // before is the byte right before offset, spaces included: "01" fails at the 1 that follows the
  // 0.
  char before = offset > 0 ? text[offset - 1] : ' ';
  if (number_marks.find(before) != std::string_view::npos ||
      (before >= '0' && before <= '9' && number_bytes.find(static_cast<char>(c)) != std::string_view::npos)) {
    return "invalid number";
  }
  char prev = previous_token(text, offset);
  if (prev == ',' && (c == '}' || c == ']')) return "trailing comma";
  if (in_object && (prev == '{' || prev == ',')) return "key must be a string";
  // A key was read and no colon followed, as in {"a" 1}.
  if (in_object && b.after_key && prev != ':') return "expected `:`";
  // Nothing is open, so the top-level value itself is missing.
  if (prev == ':' || prev == ',' || prev == '[' || b.stack.empty()) return "expected value";
  if (in_object) return "expected `,` or `}`";
  if (in_array) return "expected `,` or `]`";
  return "expected value";
}

}  // namespace

std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t end) {
  end = std::min(end, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, end - line_start};
}

// Reparses the text with Finder, stopping at the value that Builder numbered ordinal, and returns
// the offset just past that value's last byte. It returns 0 for ordinal 0, or when the text ends
// or fails first. For "[1,true]" and ordinal 2, the stop at the t (offset 3) plus a tail of 4
// gives 7.
std::size_t value_end(std::string_view text, std::uint32_t ordinal) {
  if (ordinal == 0) return 0;
  bj::parse_options options;
  options.max_depth = max_depth;
  bj::basic_parser<Finder> parser(options);
  parser.handler().wanted = ordinal;
  bj::error_code ec;
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec != bj::error::test_failure) return 0;
  return std::min(used + parser.handler().tail, text.size());
}

Value parse(std::string_view text) {
  bj::parse_options options;
  options.max_depth = max_depth;
  bj::basic_parser<Builder> parser(options);
  bj::error_code ec;
  // more is false, so the given text is the whole document.
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    // The offending byte, or the end of the text when it ran out; a number out of range ends where it ends.
    std::size_t end = used < text.size() && ec != bj::error::exponent_overflow ? used + 1 : used;
    auto [line, column] = line_column(text, end);
    throw ReadError(syntax_text(text, used, parser.handler(), ec), line, column);
  }
  // Text is left after the one value; the column points at its first extra byte.
  if (used < text.size()) {
    auto [line, column] = line_column(text, used + 1);
    throw ReadError("trailing characters", line, column);
  }
  return std::move(parser.handler().root);
}

}  // namespace wardend::json
