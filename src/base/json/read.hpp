// Strict JSON reading: `parse` turns a text into a tree (exactly one value, white space around it only, nesting
// up to 128 levels, numbers that fit a double); a `Reader` turns tree values into typed records by the shared
// rules: unknown members skipped, a known member given twice refused, members in any order, a record also as an
// array of its field values, null for an absent optional, integers exact and within their field's width.
// Every refusal is a ReadError whose message ends in " at line L column C" when the position is known.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json/value.hpp"
#include "base/uuid.hpp"

namespace wardend::json {

class ReadError : public Error {
 public:
  // line and column are 1-based; 0 means the position is not known and the message has no position.
  explicit ReadError(std::string text, std::size_t line = 0, std::size_t column = 0);

  const std::string& text() const noexcept { return text_; }  // the message without the position
  std::size_t line() const noexcept { return line_; }
  std::size_t column() const noexcept { return column_; }

 private:
  std::string text_;
  std::size_t line_;
  std::size_t column_;
};

inline constexpr std::size_t max_depth = 128;

// Exactly one JSON value, with only white space (space, tab, line feed, carriage return) around it.
Value parse(std::string_view text);

// One field of a record: its key and whether it must be present.
struct Field {
  std::string_view key;
  bool required = true;
};

// A record type: its name in error texts ("struct MountSpec") and its fields in declaration order (at most 64).
struct Shape {
  std::string_view name;
  std::span<const Field> fields;
};

// The description of a value in error texts: "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"x\"", "sequence", "map".
std::string describe(const Value& value);

namespace detail {
// A borrowed callable, so that the record readers need no template code of their own.
template <class Signature>
class FunctionRef;
template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, FunctionRef>)
  FunctionRef(F&& f) noexcept  // NOLINT: implicit on purpose
      : object_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, A... a) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...); }) {}
  R operator()(A... a) const { return call_(object_, std::forward<A>(a)...); }

 private:
  void* object_;
  R (*call_)(void*, A...);
};
}  // namespace detail

using FieldVisitor = detail::FunctionRef<void(std::size_t index, const Value& value)>;

class Reader {
 public:
  // Without a source text errors carry no position.
  Reader() = default;
  // `source` is the text the values were parsed from (kept by the caller while reading). `direct` marks a
  // record read straight off the text rather than out of a tagged enumeration's buffered members: surplus
  // array elements are then "trailing characters", and a variant named by a one-member object needs null.
  explicit Reader(std::string_view source, bool direct = false) : source_(source), direct_(direct) {}

  bool direct() const noexcept { return direct_; }

  // Refusals, each thrown as a ReadError positioned at `at`.
  [[noreturn]] void fail(const Value& at, std::string_view text) const;
  [[noreturn]] void invalid_type(const Value& at, std::string_view expected) const;
  [[noreturn]] void invalid_value(const Value& at, std::string_view expected) const;
  [[noreturn]] void invalid_length(const Value& at, std::size_t found, std::string_view expected) const;
  [[noreturn]] void missing_field(const Value& at, std::string_view key) const;
  [[noreturn]] void duplicate_field(const Value& at, std::string_view key) const;
  [[noreturn]] void unknown_variant(const Value& at, std::string_view found,
                                    std::span<const std::string_view> names) const;

  // Scalars.
  std::string string(const Value& v) const;
  bool boolean(const Value& v) const;
  float f32(const Value& v) const;  // any number, rounded to single precision
  Uuid uuid(const Value& v) const;
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  T integer(const Value& v) const {
    if constexpr (std::is_signed_v<T>) {
      return static_cast<T>(signed_integer(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                           integer_name<T>()));
    } else {
      return static_cast<T>(unsigned_integer(v, std::numeric_limits<T>::max(), integer_name<T>()));
    }
  }

  // null is absent; anything else is read by `read(value)`.
  template <class F>
  auto optional(const Value& v, F&& read) const -> std::optional<std::invoke_result_t<F&, const Value&>> {
    if (v.is_null()) return std::nullopt;
    return read(v);
  }

  // A JSON array whose every element is read by `read(element)`.
  template <class F>
  auto array(const Value& v, F&& read) const -> std::vector<std::invoke_result_t<F&, const Value&>> {
    if (v.kind() != Kind::array) invalid_type(v, "a sequence");
    std::vector<std::invoke_result_t<F&, const Value&>> out;
    out.reserve(v.as_array().size());
    for (const Value& element : v.as_array()) out.push_back(read(element));
    return out;
  }
  std::vector<std::string> strings(const Value& v) const;

  // A JSON object read as a map: `on_entry(key, value)` for each member in arrival order.
  template <class F>
  void map(const Value& v, F&& on_entry) const {
    if (v.kind() != Kind::object) invalid_type(v, "a map");
    for (const Member& m : v.as_object()) on_entry(m.key, m.value);
  }

  // A record as an object or as an array of its field values. `on_field(index, value)` is called for each
  // field present, in arrival order; unknown members are skipped; a repeated field, a missing required field
  // (the first in declaration order), a short array and surplus elements are refused.
  void record(const Value& v, const Shape& shape, FieldVisitor on_field) const;
  // The same over members or elements that have been taken out of `at` (the members of an internally tagged
  // object beside its tag, the elements after an array's tag).
  void fields(const Value& at, std::span<const Member> members, const Shape& shape, FieldVisitor on_field) const;
  void fields(const Value& at, std::span<const Value> elements, const Shape& shape, FieldVisitor on_field) const;

  // A variant identifier: a string naming one of `names`, or (with `allow_index`) its index as an integer.
  std::size_t identifier(const Value& v, std::span<const std::string_view> names, bool allow_index) const;
  // A unit variant: its name as a string, or an object with one member named so whose value is null (or an
  // empty object, except in direct reading).
  std::size_t unit_variant(const Value& v, std::span<const std::string_view> names) const;

  // Position of a value of the source text, as (line, column) of its last byte; (0, 0) when unknown.
  std::pair<std::size_t, std::size_t> position(const Value& at) const;

 private:
  template <class T>
  static constexpr std::string_view integer_name() {
    constexpr bool s = std::is_signed_v<T>;
    switch (sizeof(T)) {
      case 1: return s ? "i8" : "u8";
      case 2: return s ? "i16" : "u16";
      case 4: return s ? "i32" : "u32";
      default: return s ? "i64" : "u64";
    }
  }
  std::size_t name_index(const Value& at, std::string_view name, std::span<const std::string_view> names) const;
  std::uint64_t unsigned_integer(const Value& v, std::uint64_t max, std::string_view name) const;
  std::int64_t signed_integer(const Value& v, std::int64_t min, std::int64_t max, std::string_view name) const;

  std::string_view source_;
  bool direct_ = false;
};

// Parses `text` and reads its one value with `read(reader, value)`; every error carries its position.
template <class F>
auto read_text(std::string_view text, bool direct, F&& read) {
  Value value = parse(text);
  Reader reader(text, direct);
  return read(static_cast<const Reader&>(reader), static_cast<const Value&>(value));
}

}  // namespace wardend::json
