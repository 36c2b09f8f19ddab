// The JSON document tree: member order and repeated keys are kept as they arrived, so that the typed readers
// (read.hpp) can apply their own rules to them. Numbers keep their kind: a non-negative integer is unsigned,
// a negative one signed, anything with a fraction or an exponent (or beyond 64 bits) floating point.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace wardend::json {

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;  // arrival order; a key may appear more than once

enum class Kind : std::uint8_t { null, boolean, negative, unsigned_integer, floating, string, array, object };

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Value(T n) {
    if (n < 0) {
      data_ = static_cast<std::int64_t>(n);
    } else {
      data_ = static_cast<std::uint64_t>(n);
    }
  }
  Value(double d) : data_(d) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}

  Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
  bool is_null() const noexcept { return kind() == Kind::null; }
  bool is_integer() const noexcept { return kind() == Kind::negative || kind() == Kind::unsigned_integer; }
  bool is_number() const noexcept { return is_integer() || kind() == Kind::floating; }

  // Accessors for the kind in hand; calling one for another kind throws std::bad_variant_access.
  bool as_bool() const { return std::get<bool>(data_); }
  std::int64_t as_negative() const { return std::get<std::int64_t>(data_); }
  std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(data_); }
  double as_double() const { return std::get<double>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  std::string& as_string() { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  // The value of the first member named `key` of an object, else null (also when this is no object).
  const Value* find(std::string_view key) const;

  // Which value of its source text this is (1-based, in order of completion); 0 when built in memory.
  std::uint32_t ordinal() const noexcept { return ordinal_; }
  void set_ordinal(std::uint32_t ordinal) noexcept { ordinal_ = ordinal; }

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> data_;
  std::uint32_t ordinal_ = 0;
};

struct Member {
  std::string key;
  Value value;

  friend bool operator==(const Member&, const Member&) = default;
};

inline bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

}  // namespace wardend::json
