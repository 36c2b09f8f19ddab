/*
 * Turns a daemon home and its options into a systemd user unit, writes it under the user's own
 * home directory, and drives systemctl and loginctl for install, uninstall and status. quote_word
 * is the only way a value enters the ExecStart line, so every word is either refused or escaped
 * before any file is touched. install_service composes the whole text first, then creates the
 * directory, writes the file, asks systemd to reload and enable, and only reports, never throws,
 * once the file is written. External programs go through run_and_capture, which turns a failed
 * start into text instead of an exception, so later steps still run.
 */
#include "wardend/service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <span>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "wardend/home.hpp"

namespace wardend {
namespace {

// Lossy conversion keeps a path with undecodable bytes printable in messages instead of failing.
std::string shown(const std::filesystem::path& p) { return text::lossy_utf8(p.native()); }

// A variable counts only when it exists, is valid text and is not empty.
std::optional<std::string> text_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0' || !text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// stat follows symlinks, so a dangling `current` link makes the executable count as missing.
bool exists_following_links(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Whether the text holds a Unicode white-space character. Bytes that do not decode are not white space.
bool holds_unicode_space(std::string_view s) {
  // Decodes UTF-8 by hand so that invalid bytes are skipped rather than ending the scan; only
  // fully formed sequences reach is_unicode_space.
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte sets the length: below 0x80 one byte, 110xxxxx two, 1110xxxx three, 11110xxx
    // four; a continuation byte or 0xF8 and above gives 0.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    // A bad lead byte, or a sequence cut off by the end of the text, skips a single byte and
    // resynchronises at the next one.
    if (len == 0 || i + len > s.size()) {
      ++i;
      continue;
    }
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = true;
    for (std::size_t k = 1; k < len; ++k) {
      auto cont = static_cast<unsigned char>(s[i + k]);
      if ((cont & 0xC0) != 0x80) ok = false;
      // For "\xC2\xA0" the lead gives 0x02, and the continuation 0xA0 adds its low six bits: (0x02
      // << 6) | 0x20 = 0xA0.
      c = (c << 6) | (cont & 0x3F);
    }
    // A sequence with a bad continuation byte is dropped by stepping one byte past its lead, so
    // the following bytes are examined again.
    if (!ok) {
      ++i;
      continue;
    }
    if (text::is_unicode_space(c)) return true;
    i += len;
  }
  return false;
}

enum class WordKind { program, argument };

// systemd reads ExecStart with C-style escapes and quotes anywhere in a word, expands "%" specifiers in
// every word and "$" variables in the arguments (the program path is taken literally), and ends the directive
// at a line break, or carries it on to the next line after a trailing backslash. Each of those must be neutral
// for a value to reach the daemon as it was given.
std::string quote_word(std::string_view arg, WordKind kind) {
  for (char c : arg) {
    auto b = static_cast<unsigned char>(c);
    // Tab and line feed are rejected here too, so the quoting below only ever has to deal with
    // other kinds of space.
    if (b < 0x20 || b == 0x7F) {
      throw Error(fmt::format("cannot put {} into the service unit: it holds a control character, which systemd "
                              "would not pass on unchanged",
                              log::quote(arg)));
    }
  }
  // An empty word would vanish, and a lone ";" would split the command line in two.
  bool quoted = arg.empty() || arg == ";" || holds_unicode_space(arg);
  std::string out;
  // Two extra bytes leave room for the surrounding double quotes.
  out.reserve(arg.size() + 2);
  if (quoted) out.push_back('"');
  for (char c : arg) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\'':
        // Inside double quotes a single quote is plain; outside it would open a quoted span.
        out += quoted ? "'" : "\\'";
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        // As an argument, "a$b" becomes "a$$b"; as the program path it stays "a$b", because there
        // the dollar is taken literally.
        out += kind == WordKind::argument ? "$$" : "$";
        break;
      default:
        out.push_back(c);
    }
  }
  if (quoted) out.push_back('"');
  return out;
}

// Used only for the human-readable "exec:" line, so the words appear unescaped and unquoted.
std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out.push_back(' ');
    out += w;
  }
  return out;
}

std::string os_text(int errnum) { return fs::describe_os_error(errnum); }

}  // namespace

UnitSpec build_unit_spec(const std::filesystem::path& home, std::string_view relay_url,
                         const std::optional<std::string>& workspace_command) {
  UnitSpec spec;
  spec.home = home;
  // The unit points at the `current` link rather than a versioned path, so restaging a version
  // needs no new unit.
  spec.exec = join_component(join_component(home, "current"), "wardend");
  // The data directory passed to the daemon is the daemon home itself, as install_service has
  // already made it absolute.
  spec.args = {"run", "--relay-url", std::string(relay_url), "--data-dir", shown(home)};
  if (workspace_command) {
    spec.args.emplace_back("--workspace-command");
    spec.args.push_back(*workspace_command);
  }
  return spec;
}

std::string quote_unit_arg(std::string_view arg) { return quote_word(arg, WordKind::argument); }

std::string unit_text(const UnitSpec& spec) {
  // The program word is quoted as a program, so a "$" in the path is kept single.
  std::string exec_start = quote_word(shown(spec.exec), WordKind::program);
  for (const auto& a : spec.args) {
    exec_start.push_back(' ');
    exec_start += quote_unit_arg(a);
  }
  return fmt::format(
      "[Unit]\n"
      "Description=Tarnwick daemon (wardend)\n"
      "Documentation={}\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart={}\n"
      "Restart=always\n"
      "RestartSec={}\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n",
      unit_documentation, exec_start, 5);
}

std::filesystem::path service_home_dir() {
  if (auto home = text_var("HOME")) {
    // Only the first character is checked, so any value starting with "/" is accepted as absolute.
    if (home->front() == '/') return *home;
    throw Error(fmt::format("${} is not an absolute path ({})", "HOME", *home));
  }
  throw Error(fmt::format("cannot find your home directory (${} is unset), so there is nowhere to write a per-user "
                          "service unit. A headless/system install wants the root lane instead: "
                          "scripts/release/install.sh",
                          "HOME"));
}

std::filesystem::path unit_path(const std::filesystem::path& home_dir) {
  std::filesystem::path p = home_dir;
  // The unit lives under the user's home from $HOME, which is unrelated to the daemon home.
  for (std::string_view c : {".config", "systemd", "user"}) p = join_component(p, c);
  return join_component(p, unit_name);
}

Captured run_and_capture(std::string_view program, const std::vector<std::string>& args) {
  process::Command command;
  command.argv.emplace_back(program);
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  process::Output output;
  try {
    output = process::output(std::move(command));
  } catch (const std::exception& e) {
    // A program that cannot be started yields a failed result instead of an exception, so the
    // callers can print the reason and go on.
    return {false, fmt::format("cannot run {}: {}", program, e.what())};
  }
  std::string out(text::trim_unicode_space(text::lossy_utf8(output.out)));
  std::string err(text::trim_unicode_space(text::lossy_utf8(output.err)));
  if (output.status.success()) return {true, std::move(out)};
  // Standard error is preferred because it usually carries the reason; standard output is the
  // fallback for programs that report failure there.
  return {false, err.empty() ? std::move(out) : std::move(err)};
}

void install_service(const cli::Install& options, std::ostream& out) {
  // systemd runs only an absolute program path, and the daemon would resolve a relative --data-dir against the
  // service's working directory rather than the one it was typed in: a relative daemon home is anchored here.
  std::filesystem::path home = options.data_dir;
  if (home.is_relative()) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(home, ec);
    // If the path cannot be made absolute, the relative path is kept as given.
    if (!ec) home = absolute;
  }
  UnitSpec spec = build_unit_spec(home, options.relay_url, options.workspace_command);

  // Without --force, a missing executable stops the install before any file is written; with
  // --force it only logs a warning.
  if (!exists_following_links(spec.exec)) {
    const std::string missing =
        fmt::format("{} does not exist, so a unit pointing at it would supervise nothing.", shown(spec.exec));
    const std::string remedy =
        "`tarnctl` or the Tarnwick desktop app stages it: it writes versions/<semver>/ in the daemon home and "
        "repoints `current`. Re-run after it has, or pass --force to write the unit now and have it work once "
        "staging lands.";
    if (!options.force) throw Error(fmt::format("{}\n{}", missing, remedy));
    // One line: a log line shows a line break as the two characters "\n".
    log::warn(service_log_target, fmt::format("{} {}", missing, remedy));
  }

  std::filesystem::path home_dir = service_home_dir();
  std::filesystem::path path = unit_path(home_dir);
  // Composed before anything is written: a value the unit cannot carry leaves no half-written file behind.
  std::string text = unit_text(spec);

  std::filesystem::path dir = path.parent_path();
  try {
    fs::make_directories(dir);
  } catch (const fs::OsError& e) {
    throw Error(fmt::format("cannot create {}: {}", shown(dir), os_text(e.errnum())));
  }
  fs::UniqueFd fd;
  try {
    // O_TRUNC replaces an existing unit in place; the requested 0666 mode is reduced by the
    // process umask.
    fd = fs::open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    fs::write_all(fd.get(), std::as_bytes(std::span(text.data(), text.size())));
  } catch (const fs::OsError& e) {
    throw Error(fmt::format("cannot write {}: {}", shown(path), os_text(e.errnum())));
  }
  out << fmt::format("wrote {}\n", shown(path));
  // The file is closed before systemd is asked to read it.
  fd.reset();
  out << fmt::format("exec:  {} {}\n", shown(spec.exec), join(spec.args));
  out.flush();

  auto reload = run_and_capture("systemctl", {"--user", "daemon-reload"});
  // Without a reachable user manager, enabling cannot work either, so the command stops here and
  // prints the manual command instead.
  if (!reload.success) {
    out << fmt::format(
        "the unit is written but systemd's user manager is not reachable: {}\nenable it with:  systemctl --user enable "
        "--now {}\n",
        reload.text, unit_name);
    return;
  }

  std::vector<std::string> enable = {"--user", "enable"};
  // --now enables the unit and starts it at once; with --no-start it is only linked to start at
  // login.
  if (!options.no_start) enable.emplace_back("--now");
  enable.emplace_back(unit_name);
  auto enabled = run_and_capture("systemctl", enable);
  if (enabled.success) {
    out << (options.no_start ? "enabled at login (not started: --no-start)\n" : "enabled and started\n");
  } else {
    out << fmt::format(
        "the unit is written but could not be enabled: {}\nenable it with:  systemctl --user enable --now {}\n",
        enabled.text, unit_name);
  }

  // The linger check runs only when $USER is usable, and a failing loginctl prints nothing.
  if (auto user = text_var("USER")) {
    auto linger = run_and_capture("loginctl", {"show-user", *user, "-p", "Linger"});
    if (linger.success && linger.text.find("Linger=yes") == std::string::npos) {
      out << fmt::format(
          "NOTE: lingering is off, so this service stops when you log out.\nkeep it running with:  loginctl "
          "enable-linger {}\n",
          *user);
    }
  }
  out.flush();
}

void uninstall_service(std::ostream& out) {
  std::filesystem::path path = unit_path(service_home_dir());
  // Disabling runs first, while the unit file still exists; if it fails, the reason is printed and
  // the file is still removed.
  auto disabled = run_and_capture("systemctl", {"--user", "disable", "--now", std::string(unit_name)});
  if (!disabled.success) out << fmt::format("could not disable the unit (it may not be enabled): {}\n", disabled.text);
  if (::unlink(path.c_str()) == 0) {
    out << fmt::format("removed {}\n", shown(path));
  } else if (errno == ENOENT) {
    out << fmt::format("no unit at {} (nothing to remove)\n", shown(path));
  } else {
    // errno is saved before the flush, which could overwrite it.
    int error = errno;
    out.flush();
    throw Error(fmt::format("cannot remove {}: {}", shown(path), os_text(error)));
  }
  out << "the daemon's own state (identity, enrollment, audit log) is UNTOUCHED — remove it with `wardend uninstall "
         "--yes`\n";
  out.flush();
}

void service_status(const std::filesystem::path& home, std::ostream& out) {
  // Only spec.exec is read from this spec.
  UnitSpec spec = build_unit_spec(home, "<from the installed unit>", std::nullopt);
  out << fmt::format("home:    {}\n", shown(home));
  out << fmt::format("exec:    {} ({})\n", shown(spec.exec),
                     exists_following_links(spec.exec)
                         ? "present"
                         : "MISSING — an installer must stage versions/<semver>/ and repoint `current`");
  try {
    // service_home_dir throws when $HOME is unusable; the error is caught so that status still
    // prints the remaining lines.
    std::filesystem::path path = unit_path(service_home_dir());
    out << fmt::format("unit:    {} ({})\n", shown(path), exists_following_links(path) ? "installed" : "not installed");
  } catch (const Error& e) {
    out << fmt::format("unit:    unknown ({})\n", e.message());
  }
  out.flush();
  auto active = run_and_capture("systemctl", {"--user", "is-active", std::string(unit_name)});
  // is-active prints its state on standard output even when it exits non-zero, as it does for
  // "inactive"; run_and_capture falls back to that output when standard error is empty.
  std::string_view state = text::trim_unicode_space(active.text);
  static constexpr std::string_view known[] = {"active",     "failed",     "unknown",     "inactive",
                                               "reloading", "activating", "deactivating"};
  bool is_known = false;
  for (auto k : known) is_known = is_known || state == k;
  if (is_known) {
    out << fmt::format("systemd: {}\n", state);
  } else if (!state.empty()) {
    out << fmt::format("systemd: user manager not reachable ({})\n", state);
  } else {
    out << "systemd: user manager not reachable\n";
  }
  out.flush();
}

}  // namespace wardend
