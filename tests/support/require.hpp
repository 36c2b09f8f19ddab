// What a test needs of the machine it runs on, checked in one place with one skip text. A test (or a fixture's
// SetUp) begins with
//
//     if (!testing::require(testing::root, testing::program("runc"), testing::program("nft"))) return;
//
// which, when something is missing, marks the test skipped with "needs root and the programs runc, nft
// (scripts/setup-deps installs them)" (naming only what is missing) and returns false.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.hpp"

namespace wardend::testing {

// Where test helpers look for host programs: the PATH the test was started with, then the usual system
// directories (runc lives in /usr/sbin, which a user's PATH may lack).
inline std::string host_search_path() {
  std::string path = process::current_search_path();
  return path + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
}

inline std::filesystem::path host_program(std::string_view name) {
  auto found = process::find_program(name, host_search_path());
  if (!found) throw std::runtime_error("test needs the host program " + std::string(name));
  return *found;
}

inline bool installed(std::string_view name) { return process::find_program(name, host_search_path()).has_value(); }

// Running as root (namespaces, mounts, chroot, other users' files).
struct Root {};
inline constexpr Root root;

// A host program found where `host_program` looks.
struct Program {
  std::string name;
};
inline Program program(std::string_view name) { return Program{std::string(name)}; }

namespace detail {

struct Missing {
  bool root = false;
  std::vector<std::string> programs;
  void note(Root) { root = root || ::geteuid() != 0; }
  void note(const Program& p) {
    if (!installed(p.name)) programs.push_back(p.name);
  }
  // Empty when nothing is missing.
  std::string text() const {
    std::string names;
    for (const auto& p : programs) names += (names.empty() ? "" : ", ") + p;
    std::string out = root ? "root" : "";
    if (!names.empty()) {
      out += std::string(root ? " and " : "") + "the programs " + names + " (scripts/setup-deps installs them)";
    }
    return out.empty() ? out : "needs " + out;
  }
};

}  // namespace detail

// The skip text for what of `needs` this machine lacks; empty when it has them all.
template <class... Need>
std::string unmet(const Need&... needs) {
  detail::Missing missing;
  (missing.note(needs), ...);
  return missing.text();
}

// True when this machine has every one of `needs`; otherwise marks the running test skipped and returns false.
template <class... Need>
bool require(const Need&... needs) {
  auto why = unmet(needs...);
  if (why.empty()) return true;
  [&] { GTEST_SKIP() << why; }();
  return false;
}

}  // namespace wardend::testing
