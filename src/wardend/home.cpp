/*
 * Works out where the daemon's state lives and which directory `status` and `doctor` report on.
 * `daemon_home` reads the environment in a fixed order of precedence. `resolve_report_data_dir`
 * then probes "state.json" in that home and in the system install to choose between them. When the
 * system install exists but is root-only, it records that directory so
 * `describe_missing_enrollment` can answer "unknown" rather than "no".
 */
#include "wardend/home.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace wardend {
namespace {

// A variable counts only when it exists, is valid text and is not empty.
std::optional<std::string> text_var(const char* name) {
  const char* v = std::getenv(name);
  // An empty value or one that is not valid UTF-8 is treated exactly as if the variable were
  // unset.
  if (v == nullptr || *v == '\0' || !text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::string sudo_hint(std::string_view dir) { return fmt::format("sudo wardend doctor --data-dir {}", dir); }

std::string shown(const std::filesystem::path& p) { return text::lossy_utf8(p.native()); }

}  // namespace

std::filesystem::path join_component(const std::filesystem::path& base, std::string_view component) {
  std::string s = base.native();
  // A separator is added only when one is missing: "/a/" + "b" and "/a" + "b" both give "/a/b",
  // while an empty base gives just "b".
  if (!s.empty() && s.back() != '/') s.push_back('/');
  s.append(component);
  return s;
}

std::filesystem::path daemon_home() {
  if (auto home = text_var("TARNWICK_DAEMON_HOME")) return *home;
  if (auto xdg = text_var("XDG_STATE_HOME")) {
    // Only an absolute value is used: "/s" gives "/s/tarnwick/daemon". A relative one is warned
    // about and passed over for HOME.
    if (xdg->front() == '/') return join_component(join_component(*xdg, "tarnwick"), "daemon");
    log::warn("wardend::home", "XDG_STATE_HOME is relative, which the XDG spec declares invalid; using ~/.local/state instead",
              {{"invalid", *xdg}});
  }
  // A relative HOME is skipped without a warning and falls through to the system install.
  if (auto home = text_var("HOME"); home && home->front() == '/') {
    std::filesystem::path p = *home;
    for (auto c : {".local", "state", "tarnwick", "daemon"}) p = join_component(p, c);
    return p;
  }
  return std::string(system_install_dir);
}

StateFileProbe probe_state_file(const std::filesystem::path& dir) {
  // Opened as the lock file is: a FIFO standing there must not hang a report, and only a regular file counts.
  try {
    fs::open_regular_file(join_component(dir, "state.json"), O_RDONLY);
    return StateFileProbe::readable;
  } catch (const fs::OsError& e) {
    // Only EACCES counts as denied; every other failure, including a missing file, is reported as
    // absent.
    return e.errnum() == EACCES ? StateFileProbe::denied : StateFileProbe::absent;
  } catch (const Error&) {
    return StateFileProbe::absent;
  }
}

ReportDataDir resolve_report_data_dir(const std::optional<std::filesystem::path>& data_dir) {
  // Read raw here, not through `text_var`, so a value that is set but not valid UTF-8 still counts
  // as set.
  const char* raw = std::getenv("TARNWICK_DAEMON_HOME");
  bool home_var_set = raw != nullptr && *raw != '\0';
  std::filesystem::path home = daemon_home();
  // An explicit `--data-dir` wins outright and carries no note.
  if (data_dir) return {*data_dir, std::nullopt, std::nullopt};
  if (home_var_set) return {home, std::nullopt, std::nullopt};
  const std::filesystem::path system_dir{std::string(system_install_dir)};
  // Component-wise comparison: "/var/lib/daemon/" and "//var/lib/daemon" are the system install too.
  auto same_components = [](const std::filesystem::path& a, const std::filesystem::path& b) {
    auto ia = a.begin(), ib = b.begin();
    for (;; ++ia, ++ib) {
      while (ia != a.end() && ia->empty()) ++ia;
      while (ib != b.end() && ib->empty()) ++ib;
      // Empty components are skipped on both sides, so the paths match only when both run out at
      // the same step.
      if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
      if (*ia != *ib) return false;
    }
  };
  if (same_components(home, system_dir)) return {home, std::nullopt, std::nullopt};
  if (probe_state_file(home) == StateFileProbe::readable) return {home, std::nullopt, std::nullopt};
  // A home without readable state defers to a readable system install. A root-only install keeps
  // the home but records the system directory.
  switch (probe_state_file(system_dir)) {
    case StateFileProbe::readable:
      return {system_dir,
              fmt::format("the system install (found {}; the per-user home {} holds no enrollment) — pass --data-dir to "
                          "report on another",
                          shown(join_component(system_dir, "state.json")), shown(home)),
              std::nullopt};
    case StateFileProbe::denied:
      return {home,
              fmt::format("the per-user home; the system install at {} is root-only — run `{}`", system_install_dir,
                          sudo_hint(system_install_dir)),
              system_dir};
    case StateFileProbe::absent:
      break;
  }
  return {home, std::nullopt, std::nullopt};
}

std::string describe_missing_enrollment(const ReportDataDir& report) {
  if (!report.root_only_system_install) {
    return fmt::format("no — nothing under {}; run `wardend enroll --token-file <path>`", shown(report.directory));
  }
  std::string sys = shown(*report.root_only_system_install);
  return fmt::format("unknown — the system install at {} is root-only; run `{}`", sys, sudo_hint(sys));
}

}  // namespace wardend
