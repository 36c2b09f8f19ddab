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
  Value() noexcept;
  Value(std::nullptr_t) noexcept;
  Value(bool b);
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Value(T n) : Value(n < 0 ? Value(Negative{static_cast<std::int64_t>(n)}) : Value(Unsigned{static_cast<std::uint64_t>(n)})) {}
  Value(double d);
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  Value(Array a);
  Value(Object o);
  // Member is incomplete here: the special members are defined below it.
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  Kind kind() const noexcept;
  bool is_null() const noexcept { return kind() == Kind::null; }
  bool is_integer() const noexcept { return kind() == Kind::negative || kind() == Kind::unsigned_integer; }
  bool is_number() const noexcept { return is_integer() || kind() == Kind::floating; }

  // Accessors for the kind in hand; calling one for another kind throws std::bad_variant_access.
  bool as_bool() const;
  std::int64_t as_negative() const;
  std::uint64_t as_unsigned() const;
  double as_double() const;
  const std::string& as_string() const;
  std::string& as_string();
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  // The value of the first member named `key` of an object, else null (also when this is no object).
  const Value* find(std::string_view key) const;

  // Which value of its source text this is (1-based, in order of completion); 0 when built in memory.
  std::uint32_t ordinal() const noexcept { return ordinal_; }
  void set_ordinal(std::uint32_t ordinal) noexcept { ordinal_ = ordinal; }

  friend bool operator==(const Value& a, const Value& b);

 private:
  struct Negative {
    std::int64_t n;
  };
  struct Unsigned {
    std::uint64_t n;
  };
  explicit Value(Negative n);
  explicit Value(Unsigned n);

  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> data_;
  std::uint32_t ordinal_ = 0;
};

struct Member {
  std::string key;
  Value value;

  friend bool operator==(const Member&, const Member&) = default;
};

inline Value::Value() noexcept = default;
inline Value::Value(std::nullptr_t) noexcept {}
inline Value::Value(bool b) : data_(b) {}
inline Value::Value(Negative n) : data_(n.n) {}
inline Value::Value(Unsigned n) : data_(n.n) {}
inline Value::Value(double d) : data_(d) {}
inline Value::Value(std::string s) : data_(std::move(s)) {}
inline Value::Value(std::string_view s) : data_(std::string(s)) {}
inline Value::Value(const char* s) : data_(std::string(s)) {}
inline Value::Value(Array a) : data_(std::move(a)) {}
inline Value::Value(Object o) : data_(std::move(o)) {}
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;

inline Kind Value::kind() const noexcept { return static_cast<Kind>(data_.index()); }
inline bool Value::as_bool() const { return std::get<bool>(data_); }
inline std::int64_t Value::as_negative() const { return std::get<std::int64_t>(data_); }
inline std::uint64_t Value::as_unsigned() const { return std::get<std::uint64_t>(data_); }
inline double Value::as_double() const { return std::get<double>(data_); }
inline const std::string& Value::as_string() const { return std::get<std::string>(data_); }
inline std::string& Value::as_string() { return std::get<std::string>(data_); }
inline const Array& Value::as_array() const { return std::get<Array>(data_); }
inline Array& Value::as_array() { return std::get<Array>(data_); }
inline const Object& Value::as_object() const { return std::get<Object>(data_); }
inline Object& Value::as_object() { return std::get<Object>(data_); }

inline bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

}  // namespace wardend::json
