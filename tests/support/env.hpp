// Sets environment variables for one test and restores them afterwards.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wardend::testing {

// Saves each variable's value before setting it; the destructor writes the saved values back in
// reverse order.
class ScopedEnv {
 public:
  // nullopt unsets the variable.
  using Vars = std::vector<std::pair<std::string, std::optional<std::string>>>;
  explicit ScopedEnv(Vars vars) {
    for (auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      // An unset variable is saved as nullopt, so restoring unsets it rather than leaving it
      // empty.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      set(name, value);
    }
  }
  ~ScopedEnv() {
    // Reverse order restores a name listed twice to its true original: with X unset and {X=a,
    // X=b}, the saved values are [unset, a], restored as a, then unset.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) set(it->first, it->second);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace wardend::testing
