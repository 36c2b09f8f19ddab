/*
 * Turns parsed JSON values into typed data and builds the message for every value it refuses.
 * Every refusal goes through `fail`. It asks `position` for the line and column of the offending
 * value, found from the value's ordinal and the source text kept by the Reader, and throws a
 * ReadError. The other refusal helpers only compose message text, using `describe` for the value
 * found. The scalar readers check a value's kind and range. The record readers map object members
 * or array elements onto a Shape's field indices and hand each one to the caller's visitor. The
 * variant readers resolve a name or an index against a list of names.
 */
#include "base/json/read.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "base/json/position.hpp"
#include "base/log.hpp"
#include "base/json/write.hpp"

namespace wardend::json {
namespace {

std::string with_position(const std::string& text, std::size_t line, std::size_t column) {
  if (line == 0) return text;
  return fmt::format("{} at line {} column {}", text, line, column);
}

// Builds the tail of an unknown-variant message: none, one name, two joined by "or", or a
// comma-separated list such as "expected one of `a`, `b`, `c`".
std::string quoted_names(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0: return "there are no variants";
    case 1: return fmt::format("expected `{}`", names[0]);
    case 2: return fmt::format("expected `{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "expected one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", names[i]);
      }
      return out;
    }
  }
}

// Counts with a plural: 1 gives "1 element", while 0 and 2 give "0 elements" and "2 elements".
std::string elements(std::size_t n) { return fmt::format("{} element{}", n, n == 1 ? "" : "s"); }

}  // namespace

// with_position reads `text` for the base message before `text` is moved into text_; this is safe
// because the base is always built before the members.
ReadError::ReadError(std::string text, std::size_t line, std::size_t column)
    : Error(with_position(text, line, column)), text_(std::move(text)), line_(line), column_(column) {}

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Kind::null: return "null";
    case Kind::boolean: return fmt::format("boolean `{}`", v.as_bool());
    case Kind::negative: return fmt::format("integer `{}`", v.as_negative());
    case Kind::unsigned_integer: return fmt::format("integer `{}`", v.as_unsigned());
    case Kind::floating: {
      std::string text;
      // Floats are laid out by the writer's f64 routine, so 1.5 is described as "floating point
      // `1.5`" and 100.0 as "floating point `100.0`".
      write_f64(text, v.as_double());
      return fmt::format("floating point `{}`", text);
    }
    case Kind::string: return "string " + log::quote(v.as_string());
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return {};
}

std::pair<std::size_t, std::size_t> Reader::position(const Value& at) const {
  // Values built in memory have ordinal 0, and a Reader without source has no text to count in, so
  // both give (0, 0), which ReadError prints without a position.
  if (source_.empty() || at.ordinal() == 0) return {0, 0};
  std::size_t end = value_end(source_, at.ordinal());
  // value_end gives 0 when no value of that ordinal is found in the text.
  if (end == 0) return {0, 0};
  return line_column(source_, end);
}

void Reader::fail(const Value& at, std::string_view text) const {
  auto [line, column] = position(at);
  throw ReadError(std::string(text), line, column);
}

void Reader::invalid_type(const Value& at, std::string_view expected) const {
  fail(at, fmt::format("invalid type: {}, expected {}", describe(at), expected));
}

void Reader::invalid_value(const Value& at, std::string_view expected) const {
  fail(at, fmt::format("invalid value: {}, expected {}", describe(at), expected));
}

void Reader::invalid_length(const Value& at, std::size_t found, std::string_view expected) const {
  fail(at, fmt::format("invalid length {}, expected {}", found, expected));
}

void Reader::missing_field(const Value& at, std::string_view key) const {
  fail(at, fmt::format("missing field `{}`", key));
}

void Reader::duplicate_field(const Value& at, std::string_view key) const {
  fail(at, fmt::format("duplicate field `{}`", key));
}

void Reader::unknown_variant(const Value& at, std::string_view found, std::span<const std::string_view> names) const {
  fail(at, fmt::format("unknown variant `{}`, {}", found, quoted_names(names)));
}

std::string Reader::string(const Value& v) const {
  if (v.kind() != Kind::string) invalid_type(v, "a string");
  return v.as_string();
}

std::vector<std::string> Reader::strings(const Value& v) const {
  return array(v, [this](const Value& e) { return string(e); });
}

bool Reader::boolean(const Value& v) const {
  if (v.kind() != Kind::boolean) invalid_type(v, "a boolean");
  return v.as_bool();
}

float Reader::f32(const Value& v) const {
  switch (v.kind()) {
    // Integers of any size are accepted and converted to single precision; they get no range
    // check.
    case Kind::unsigned_integer: return static_cast<float>(v.as_unsigned());
    case Kind::negative: return static_cast<float>(v.as_negative());
    case Kind::floating: {
      double d = v.as_double();
      // Beyond the largest float by half an ulp or more rounds to infinity; the cast itself must not overflow.
      constexpr double limit = 3.4028235677973366e38;  // FLT_MAX + 2^103
      if (std::fabs(d) >= limit) return d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
      return static_cast<float>(d);
    }
    // Strings, booleans, null, arrays and objects are refused as the wrong type.
    default: invalid_type(v, "f32");
  }
}

Uuid Reader::uuid(const Value& v) const {
  if (v.kind() != Kind::string) invalid_type(v, "a formatted UUID string");
  std::string error;
  // The parse error text from Uuid becomes the message, positioned at the string value.
  if (auto id = Uuid::try_parse(v.as_string(), &error)) return *id;
  fail(v, error);
}

std::uint64_t Reader::unsigned_integer(const Value& v, std::uint64_t max, std::string_view name) const {
  switch (v.kind()) {
    case Kind::unsigned_integer:
      // For u8, 300 exceeds 255 and gives "invalid value: integer `300`, expected u8".
      if (v.as_unsigned() > max) invalid_value(v, name);
      return v.as_unsigned();
    // A negative number has the right type but is out of range for an unsigned field, so it is
    // reported as an invalid value rather than an invalid type.
    case Kind::negative: invalid_value(v, name);
    default: invalid_type(v, name);
  }
}

std::int64_t Reader::signed_integer(const Value& v, std::int64_t min, std::int64_t max, std::string_view name) const {
  switch (v.kind()) {
    case Kind::unsigned_integer:
      // `max` comes from a signed type's upper limit, so it is non-negative and casts to unsigned
      // exactly; i8 refuses 200 because 200 > 127.
      if (v.as_unsigned() > static_cast<std::uint64_t>(max)) invalid_value(v, name);
      return static_cast<std::int64_t>(v.as_unsigned());
    case Kind::negative:
      // For i8, -129 is refused as being below -128.
      if (v.as_negative() < min) invalid_value(v, name);
      return v.as_negative();
    default: invalid_type(v, name);
  }
}

void Reader::record(const Value& v, const Shape& shape, FieldVisitor on_field) const {
  switch (v.kind()) {
    // Both layouts feed the same visitor; the field index alone ties each value to its field.
    case Kind::object: return fields(v, std::span<const Member>(v.as_object()), shape, on_field);
    case Kind::array: return fields(v, std::span<const Value>(v.as_array()), shape, on_field);
    default: invalid_type(v, shape.name);
  }
}

void Reader::fields(const Value& at, std::span<const Member> members, const Shape& shape, FieldVisitor on_field) const {
  // Records have few fields: one bit per field says which have been met.
  std::uint64_t seen = 0;
  // Keys are matched one by one against the shape, and unknown keys are skipped without a call.
  // With fields (a, b) and members {"b":1,"x":2,"b":3}, on_field(1, 1) runs, x is skipped, and the
  // second b is refused as a duplicate, positioned at its value 3.
  for (const Member& m : members) {
    std::size_t i = 0;
    while (i < shape.fields.size() && shape.fields[i].key != m.key) ++i;
    if (i == shape.fields.size()) continue;
    if (seen & (std::uint64_t{1} << i)) duplicate_field(m.value, m.key);
    seen |= std::uint64_t{1} << i;
    on_field(i, m.value);
  }
  // This runs after every member has been visited, so on_field has already seen the present
  // fields. The first unseen required field in declaration order is reported, positioned at the
  // whole record.
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (!(seen & (std::uint64_t{1} << i)) && shape.fields[i].required) missing_field(at, shape.fields[i].key);
  }
}

void Reader::fields(const Value& at, std::span<const Value> elements, const Shape& shape, FieldVisitor on_field) const {
  std::size_t n = shape.fields.size();
  // Elements map to fields by position; surplus elements are not visited.
  for (std::size_t i = 0; i < elements.size() && i < n; ++i) on_field(i, elements[i]);
  // A short array is refused only if a missing trailing field is required. With 3 fields, the
  // third required, 2 elements are visited and then give "invalid length 2, expected struct X with
  // 3 elements".
  for (std::size_t i = elements.size(); i < n; ++i) {
    if (shape.fields[i].required) {
      invalid_length(at, elements.size(), fmt::format("{} with {}", shape.name, json::elements(n)));
    }
  }
  // In direct reading the error is positioned at the first surplus element; otherwise it is a
  // length error positioned at the record.
  if (elements.size() > n) {
    if (direct_) fail(elements[n], "trailing characters");
    invalid_length(at, elements.size(), json::elements(n) + " in sequence");
  }
}

std::size_t Reader::name_index(const Value& at, std::string_view name, std::span<const std::string_view> names) const {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  // unknown_variant never returns, so a name outside the list ends here, and the message lists the
  // accepted names.
  unknown_variant(at, name, names);
}

std::size_t Reader::identifier(const Value& v, std::span<const std::string_view> names, bool allow_index) const {
  if (v.kind() == Kind::string) return name_index(v, v.as_string(), names);
  // An index is accepted only if it is unsigned and below the count. With 3 names, 2 gives 2,
  // while 3 or -1 are refused with "variant index 0 <= i < 3". Integers without allow_index, and
  // floats, fall through to the type error.
  if (allow_index && v.is_integer()) {
    if (v.kind() == Kind::unsigned_integer && v.as_unsigned() < names.size()) return v.as_unsigned();
    invalid_value(v, fmt::format("variant index 0 <= i < {}", names.size()));
  }
  invalid_type(v, "variant identifier");
}

std::size_t Reader::unit_variant(const Value& v, std::span<const std::string_view> names) const {
  // A number is never taken as a unit variant's name here; it falls through to the "string or map"
  // type error.
  if (v.kind() == Kind::string) return identifier(v, names, false);
  if (v.kind() != Kind::object) invalid_type(v, "string or map");
  const Object& o = v.as_object();
  // The object must hold exactly one member, whose key names the variant.
  if (o.size() != 1) invalid_value(v, "map with a single key");
  std::size_t index = name_index(v, o[0].key, names);
  const Value& payload = o[0].value;
  bool empty_object = payload.kind() == Kind::object && payload.as_object().empty();
  // A null payload always passes. An empty object passes only outside direct reading, and anything
  // else is refused as the wrong type, positioned at the payload.
  if (!payload.is_null() && (direct_ || !empty_object)) invalid_type(payload, "unit");
  return index;
}

}  // namespace wardend::json
