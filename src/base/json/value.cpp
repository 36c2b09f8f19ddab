/*
 * Looks up an object's member by key, returning the first match in arrival order.
 */
#include "base/json/value.hpp"

namespace wardend::json {

const Value* Value::find(std::string_view key) const {
  if (kind() != Kind::object) return nullptr;
  for (const Member& m : as_object()) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

}  // namespace wardend::json
