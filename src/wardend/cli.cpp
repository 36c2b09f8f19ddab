/*
 * Turns the daemon's argument list into a typed Command, or into help, version or error text with
 * an exit status. definition() builds a table of CommandDef and OptionDef records, and that one
 * table drives the help text, the matching of `--name` arguments and the per-kind value checks.
 * parse picks the command, goes one level deeper for a command with subcommands, and hands a
 * trailing-command command to parse_init. parse_options then fills a Values map from the command
 * line, then environment variables, then defaults, and checks conflicts and required options.
 * build_command reads that map through Reader, which unwraps numbers without checking them again
 * because they were checked on the way in.
 */
#include "wardend/cli.hpp"

#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "base/http/url.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "wardend/home.hpp"

// The parser is written by hand rather than bent out of a general library: the daemon's command line has a few
// rules that users rely on (decimal-only numbers, "true"/"false"-only flag variables, status 2 on every error,
// help on a missing subcommand, raw words after `init`, a short and a long help) and each is plain here.

namespace wardend::cli {
namespace {

// The kind decides three things: how usage shows the option (bare, `<V>` or `<V>...`), which check
// check_value runs, and how a value is stored (words are split on spaces, flags are stored as
// "true").
enum class Kind { flag, text, path, u16, u64, words, port_range };

// One option of one command, as plain data; parse_options, render_help and build_command all read
// it by name.
struct OptionDef {
  std::string_view name;        // without the leading "--"
  std::string_view value_name;  // empty for flags
  Kind kind = Kind::flag;
  // Null means no environment variable backs the option.
  const char* env = nullptr;
  // Filled in only when neither the command line nor the variable supplied a value, and it is not
  // passed through check_value.
  std::optional<std::string> default_value;
  std::string short_help;
  std::string long_help;  // empty: same as the short help
  bool required = false;
  // Only one side of a pair needs this: parse_options walks every option and tests its named
  // partner, so a pair is caught whichever of the two names it.
  std::string_view conflicts_with;
  // Replaces the variable's value with only its name in help, and with "from the environment" in
  // error messages.
  bool hide_env_value = false;
};

// A non-empty subcommand list makes parse expect one of those names next; trailing_command sends
// the rest of the line to parse_init untouched, and options are never read for it.
struct CommandDef {
  CommandDef(std::string_view n, std::string a) : name(n), about(std::move(a)) {}
  std::string_view name;
  std::string about;
  std::string long_about;  // empty: same as about
  std::vector<OptionDef> options;
  std::vector<CommandDef> subcommands;  // service only
  // Only leaves the command out of the help listing; find_command still finds it, so it stays
  // runnable.
  bool hidden = false;
  bool trailing_command = false;  // init
};

// The option value chosen for one parse: where it came from matters for conflicts.
struct Given {
  // Holds more than one entry only for the words kind, where repeats and spaces add words; every
  // other kind holds exactly one.
  std::vector<std::string> values;
  // False for values taken from a variable or a default.
  bool from_command_line = false;
};
using Values = std::map<std::string, Given, std::less<>>;

// Both help texts start empty; the helpers below fill them.
OptionDef make_option(std::string_view name, std::string_view value_name, Kind kind, const char* env) {
  OptionDef o;
  o.name = name;
  o.value_name = value_name;
  o.kind = kind;
  o.env = env;
  return o;
}

// A nullopt default leaves data-dir absent when nothing else supplies it, which is why status and
// doctor get an optional path in build_command.
OptionDef data_dir_option(std::string help, const std::optional<std::string>& default_dir) {
  OptionDef o = make_option("data-dir", "DATA_DIR", Kind::path, "DEAMON_DATA_DIR");
  o.default_value = default_dir;
  o.short_help = std::move(help);
  return o;
}

// Flags take no value; a non-empty long help is shown only by `--help`.
OptionDef flag(std::string_view name, const char* env, std::string help, std::string long_help = {}) {
  OptionDef o = make_option(name, "", Kind::flag, env);
  o.short_help = std::move(help);
  o.long_help = std::move(long_help);
  return o;
}

OptionDef valued(std::string_view name, std::string_view value_name, Kind kind, const char* env, std::string help,
                 std::string long_help = {}) {
  OptionDef o = make_option(name, value_name, kind, env);
  o.short_help = std::move(help);
  o.long_help = std::move(long_help);
  return o;
}

// Shared by run and by the top-level uninstall.
const std::string run_data_dir_help =
    "Where the identity and enrolled state live. Defaults to this machine's per-user daemon home (see `home` / "
    "contract 9.3.1)";

// Neither token option is required, so enroll can parse with no token at all; both reach Enroll as
// optionals.
CommandDef enroll_def(const std::string& home) {
  CommandDef c{"enroll", "Enroll this host with the control plane using a single-use token"};
  auto token_file = valued("token-file", "TOKEN_FILE", Kind::path, nullptr,
                           "Read the enrollment token (`tw_enroll_…`) from this file — the preferred way. Keeps the "
                           "single-use secret OUT of argv — a plaintext `--token` sits in the world-readable process "
                           "table (`/proc/<pid>/cmdline`, `ps`), where a co-located user can read and race it during "
                           "enrollment");
  // Checked only when both come from the command line, so `--token-file` next to
  // DEAMON_ENROLL_TOKEN passes the parser.
  token_file.conflicts_with = "token";
  auto token = valued("token", "TOKEN", Kind::text, "DEAMON_ENROLL_TOKEN",
                      "The single-use enrollment token (`tw_enroll_…`) minted in the dashboard. Prefer "
                      "`--token-file` or the env var; a token passed here is exposed in the process table");
  // The token variable is shown by name only, in help and in errors.
  token.hide_env_value = true;
  auto api_url = valued("api-url", "API_URL", Kind::text, "DEAMON_API_URL", "Base URL of the control-plane API");
  api_url.required = true;
  c.options = {token_file, token, api_url,
               data_dir_option("Where to keep the identity and enrolled state. Defaults to this machine's per-user "
                               "daemon home (see `home` / contract 9.3.1)",
                               home)};
  return c;
}

// The position of each entry in the options list matters: the defaults set by index after the list
// depend on it.
CommandDef run_def(const std::string& home) {
  CommandDef c{"run", "Run the daemon: dial the relay and serve workspaces"};
  auto relay = valued("relay-url", "RELAY_URL", Kind::text, "DEAMON_RELAY_URL", "`ws://` or `wss://` URL of the relay");
  relay.required = true;
  // A words option splits on single spaces, so a path containing a space cannot be given here; the
  // runtime option takes one whole path instead.
  auto command = valued("workspace-command", "WORKSPACE_COMMAND", Kind::words, "DEAMON_WORKSPACE_COMMAND",
                        "argv to run for each workspace. Without it, opens are refused rather than faked");
  auto runtime = valued(
      "workspace-runtime", "WORKSPACE_RUNTIME", Kind::path, "DEAMON_WORKSPACE_RUNTIME",
      "A staged workspace-runtime artifact (the directory holding `start.sh`, as `build-runtime.sh` packs it and "
      "`ensure-runtime` stages it under `<daemon home>/versions/<v>/runtime`). Shorthand for `--workspace-command "
      "<dir>/start.sh` that survives a path with spaces: `--workspace-command` splits on spaces, and the macOS daemon "
      "home lives under a folder whose name holds a space");
  runtime.conflicts_with = "workspace-command";
  auto port = valued(
      "workspace-port", "WORKSPACE_PORT", Kind::u16, "DEAMON_WORKSPACE_PORT",
      "The loopback port ONE running workspace listens on, so `http`/`ws`/ `file` data channels can proxy to it. The "
      "process backend has no per-workspace network, so this port serves a single workspace: a second concurrent "
      "open is refused rather than pointed at the first workspace's port. Without it (and without a range) only "
      "`health` is served; for more than one workspace use `--workspace-port-range`");
  port.conflicts_with = "workspace-port-range";
  // Used as both the short help and the start of the long help, so `-h` and `--help` open with the
  // same sentence.
  const std::string range_first =
      "Loopback port range (`START-END`, inclusive) to allocate ONE port per workspace from, handed to the workspace "
      "command as `PORT` in its environment — the variable the workspace runtime already reads";
  auto range = valued("workspace-port-range", "WORKSPACE_PORT_RANGE", Kind::port_range, "DEAMON_WORKSPACE_PORT_RANGE",
                      range_first,
                      range_first +
                          ".\n\nThis lets the process backend serve several workspaces on one host without their "
                          "data-plane traffic crossing over. Ports are assigned lowest-free-first and released on "
                          "close; an exhausted range refuses the open rather than silently serving no endpoint.");
  // Used the same way: short help, and the start of the long help.
  const std::string local_first =
      "Do NOT serve the data plane on this machine's local socket (`<daemon home>/wardend.sock`, or the named pipe on "
      "Windows)";
  c.options = {
      relay,
      data_dir_option(run_data_dir_help, home),
      command,
      runtime,
      valued("workspace-root", "WORKSPACE_ROOT", Kind::path, "DEAMON_WORKSPACE_ROOT",
             "The directory the PROCESS tier's workspaces serve as their root, handed to the workspace command as "
             "`WORKSPACE_DIR`. This is the laptop lane, where the person's own home or project directory becomes the "
             "workspace; without it the runtime keeps its image default (`/workspace`), which exists only inside a "
             "container. The container tier ignores it: its workspaces have their own root filesystems"),
      port,
      range,
      valued("workspace-rootfs", "WORKSPACE_ROOTFS", Kind::path, "DEAMON_WORKSPACE_ROOTFS",
             "A prepared root filesystem for workspace containers. Supplying it on a host with `crun` or `runc` "
             "selects the container tier; without it the daemon degrades to bare processes and says so loudly. Image "
             "pull is a later milestone, so the root filesystem is operator-supplied today"),
      flag("enable-image-pull", "DEAMON_ENABLE_IMAGE_PULL",
           "Pull the image the control plane names on each open, caching it under the data dir. Without it the daemon "
           "ignores the requested image and runs `--workspace-rootfs` instead, warning each time"),
      flag("allow-open-net", "DEAMON_ALLOW_OPEN_NET",
           "Honor `NetPolicy::Open` — run those workspaces WITHOUT a network namespace, sharing this host's full "
           "egress. A fleet-image posture, never to be set on customer hardware: without it an `open` policy degrades "
           "to the empty network namespace with a warning, so the control plane alone can never grant itself a "
           "host's network"),
      valued("workspace-disk-gb", "WORKSPACE_DISK_GB", Kind::u64, "DEAMON_WORKSPACE_DISK_GB",
             "Cap each workspace's disk footprint (its writable overlay AND its persistent `/workspace`) at this many "
             "GiB, with a proportional inode limit, on hosts whose data filesystem supports project quotas "
             "(`prjquota`; see `doctor`). Without it (the default) workspaces are disk-unlimited, like memory: this "
             "is the operator's own machine, and a cap the operator did not choose has already broken a large clone "
             "once"),
      valued("workspace-mount-root", "WORKSPACE_MOUNT_ROOT", Kind::path, "DEAMON_WORKSPACE_MOUNT_ROOT",
             "Permit the control plane to bind-mount host paths whose REAL path (symlinks resolved) is under this "
             "root. Without it mount requests are refused and no host path is exposed — the safe default, since a "
             "mount policy comes from the less-trusted control plane"),
      flag("userns", "DEAMON_USERNS",
           "Run each workspace in a USER namespace, so container-root maps to an unprivileged host id and a workspace "
           "that reaches uid 0 inside is still powerless against the host. Opt-in: the default is the common rootful "
           "posture with masked paths, which is safe, so this is strictly stronger defence in depth. On a host that "
           "cannot create user namespaces the daemon warns and falls back to the rootful default. The shared image "
           "stays copy-free through an idmapped lower layer of the overlay where the kernel and util-linux support "
           "it, and is shift-copied per workspace where they do not"),
      valued("heartbeat-secs", "HEARTBEAT_SECS", Kind::u64, nullptr,
             "Heartbeat cadence in seconds. Must stay well under the relay's 90s reaper"),
      valued("data-idle-secs", "DATA_IDLE_SECS", Kind::u64, "DEAMON_DATA_IDLE_SECS",
             "Reset a data-plane proxy stream that carries NO bytes in either direction for this many seconds. 0 (the "
             "default) leaves streams uncapped; this is opt-in. The timer resets on any activity, so only a fully idle "
             "stream is reset, but the right window depends on the operator's traffic (long-poll and interactive "
             "sessions can be quiet but live), so there is no safe universal default"),
      flag("no-local-socket", "DEAMON_NO_LOCAL_SOCKET", local_first,
           local_first +
               ".\n\nThe local transport is on by default and carries the same data-plane wire as the relay, "
               "authenticated by file ownership alone. It is how `tarnctl` and the desktop application reach this "
               "machine's own workspace with no network trip, and the only path that survives the network going "
               "down. Turn it off for a headless server where nothing local ever connects and one fewer listening "
               "endpoint is worth more than the local path."),
  };
  // Index 13 is heartbeat-secs and index 14 is data-idle-secs; build_command dereferences both
  // without a check, so inserting or reordering entries above them would move these defaults onto
  // the wrong options.
  c.options[13].default_value = "15";
  c.options[14].default_value = "0";
  return c;
}

const std::string report_data_dir_help =
    "Where the identity and enrolled state live. Defaults to this machine's per-user daemon home (see `home` / "
    "contract 9.3.1) — or, when only it holds an enrollment, the system install's `/var/lib/daemon` that `install.sh` "
    "writes";

// The only command with subcommands; parse renames its children to install, service-uninstall and
// service-status before building.
CommandDef service_def(const std::string& home) {
  CommandDef c{"service", "Register, remove, or report this machine's PER-USER daemon service"};
  c.long_about =
      "Register, remove, or report this machine's PER-USER daemon service.\n\n"
      "A laptop's daemon acts as the logged-in user, so it is supervised by a LaunchAgent, a `systemd --user` unit "
      "or a logon task — never by a root unit. The server lane keeps `scripts/release/install.sh`.";
  CommandDef install{"install", "Write this platform's per-user unit and ask the service manager to load it"};
  auto relay = valued("relay-url", "RELAY_URL", Kind::text, "DEAMON_RELAY_URL",
                      "`wss://` URL of the relay the supervised daemon dials");
  relay.required = true;
  auto ddir = data_dir_option(
      "The daemon home the service serves (and the `--data-dir` the unit passes). Defaults to this machine's "
      "per-user daemon home",
      home);
  // workspace-command is the text kind here, unlike run's words kind, so it reaches Install as one
  // unsplit string.
  install.options = {
      ddir,
      relay,
      valued("workspace-command", "WORKSPACE_COMMAND", Kind::text, "DEAMON_WORKSPACE_COMMAND",
             "argv the supervised daemon runs per workspace. Optional: without it the daemon refuses opens honestly "
             "rather than faking them"),
      flag("force", nullptr,
           "Write the unit even though `<daemon home>/current/wardend` is not staged yet, for the case where an "
           "installer is about to stage it"),
      flag("no-start", nullptr, "Register the unit without starting it now"),
  };
  // Has no options, so parse_options refuses any argument given after it.
  CommandDef uninstall{"uninstall", "Remove the per-user unit. Leaves the identity and enrollment alone"};
  CommandDef status{"status",
                    "Report where the unit is, whether the supervised binary exists, and what the service manager says"};
  status.options = {data_dir_option("The daemon home to report on", home)};
  c.subcommands = {install, uninstall, status};
  return c;
}

// Built once per parse, which is once per process: the daemon home default is computed here, before logging
// exists, so a warning from daemon_home is lost by design.
std::vector<CommandDef> definition() {
  // Computed once and copied into each default that uses the home directory.
  const std::string home = daemon_home().native();
  {
    // Top-level status and doctor pass no default for data-dir, so they get an empty optional when
    // the option is not given.
    CommandDef status{"status", "Print this host's enrollment state"};
    status.options = {data_dir_option(report_data_dir_help, std::nullopt)};
    CommandDef doctor{"doctor",
                      "Probe host readiness (what tier this host can serve, and whether it is enrolled). Safe to run "
                      "any time; changes nothing"};
    doctor.options = {data_dir_option(report_data_dir_help, std::nullopt)};
    // Hidden from the listing, and trailing_command makes parse skip option parsing entirely.
    CommandDef init{"init",
                    "Run a command as a container's PID 1: forward signals to it, reap every orphan, exit with its "
                    "status. The OCI tier runs each workspace under this (see `init`); it is not meant to be run by "
                    "hand"};
    init.hidden = true;
    init.trailing_command = true;
    CommandDef uninstall{"uninstall", "Remove this daemon's on-host state (identity, enrollment, audit log)"};
    uninstall.options = {
        data_dir_option(run_data_dir_help, home),
        flag("yes", nullptr, "Required to actually delete",
             "Required to actually delete. Without it, uninstall only reports what it would remove — never a silent "
             "destructive default (an end of input on standard input was once taken for a yes)."),
    };
    // The order here is the order of the Commands section in top-level help.
    return std::vector<CommandDef>{enroll_def(home), run_def(home), status, doctor, service_def(home), init, uninstall};
  }
}

// ---- rendering ---------------------------------------------------------------------------------------------------

std::string option_usage(const OptionDef& o) {
  // Renders forms such as `--force`, `--token <TOKEN>` and `--workspace-command
  // <WORKSPACE_COMMAND>...`; error messages use the same form.
  if (o.kind == Kind::flag) return fmt::format("--{}", o.name);
  if (o.kind == Kind::words) return fmt::format("--{} <{}>...", o.name, o.value_name);
  return fmt::format("--{} <{}>", o.name, o.value_name);
}

// Required options are listed after the `[OPTIONS]` marker, so enroll renders as `Usage: wardend
// enroll [OPTIONS] --api-url <API_URL>`; a command with subcommands or a trailing command stops
// before its options are looked at.
std::string usage_line(const std::string& path, const CommandDef& c) {
  std::string out = "Usage: " + path;
  if (!c.subcommands.empty()) return out + " <COMMAND>";
  if (c.trailing_command) return out + " <COMMAND>...";
  bool optional_any = false;
  std::string required;
  for (const auto& o : c.options) {
    if (o.required) {
      required += " " + option_usage(o);
    } else {
      optional_any = true;
    }
  }
  if (optional_any) out += " [OPTIONS]";
  return out + required;
}

// Pads every non-empty line and ends every line with a newline; empty lines stay bare. The `<=`
// bound yields one more line after a final newline, so "a\n\nb" gives pad+"a\n", "\n", pad+"b\n",
// and empty text gives "\n".
std::string indent(std::string_view text, std::string_view pad) {
  std::string out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    if (!line.empty()) out += pad;
    out += line;
    out += '\n';
    pos = nl + 1;
  }
  return out;
}

// `full` picks the long texts where set and puts a blank line after each option; `-h` gets the
// short texts packed together.
std::string render_help(const std::string& path, const CommandDef& c, bool full) {
  // An empty long_about falls back to about even in full help.
  std::string out = (full && !c.long_about.empty() ? c.long_about : c.about) + "\n\n";
  out += usage_line(path, c) + "\n";
  auto commands = [&](const std::vector<CommandDef>& subs) {
    out += "\nCommands:\n";
    for (const auto& s : subs) {
      // Names are padded to 10 columns; hidden commands are skipped.
      if (!s.hidden) out += fmt::format("  {:<10} {}\n", s.name, s.about);
    }
    // The help pseudo-command is listed for every command with subcommands, matching what parse
    // and parse_help accept.
    out += fmt::format("  {:<10} {}\n", "help", "Print this message or the help of the given subcommand(s)");
  };
  if (!c.subcommands.empty()) commands(c.subcommands);
  if (c.trailing_command) out += "\nArguments:\n  <COMMAND>...\n          The command and its arguments\n";
  out += "\nOptions:\n";
  for (const auto& o : c.options) {
    // The long help is used only when it is non-empty, so flags without one show the same text
    // under `-h` and `--help`.
    std::string help = full && !o.long_help.empty() ? o.long_help : o.short_help;
    std::string extra;
    // The variable is read at render time, so help shows the value the current environment would
    // supply.
    if (o.env != nullptr) {
      const char* v = std::getenv(o.env);
      // A URL's userinfo is a password: help output lands in terminals, logs and bug reports.
      extra += (o.hide_env_value || v == nullptr)
                   ? fmt::format(" [env: {}]", o.env)
                   : fmt::format(" [env: {}={}]", o.env, http::redact_url(text::lossy_utf8(v)));
    }
    // Defaults are shown as they are, so the computed daemon home appears in the data-dir line.
    if (o.default_value) extra += fmt::format(" [default: {}]", text::lossy_utf8(*o.default_value));
    out += "      " + option_usage(o) + "\n" + indent(help + extra, "          ");
    if (full) out += "\n";
  }
  // Appended by hand because `-h`/`--help` are matched directly in the parsers, not stored as
  // OptionDefs.
  out += "  -h, --help\n          Print help (see more with '--help')\n";
  return out;
}

// Wraps the command table in a throwaway command with no options, so its usage is `Usage: wardend
// <COMMAND>` and its Options section holds only help and version.
std::string render_top_help(const std::vector<CommandDef>& defs, bool full) {
  CommandDef top{"wardend", "The Tarnwick customer-hosted compute daemon"};
  top.subcommands = defs;
  std::string out = render_help("wardend", top, full);
  return out + "  -V, --version\n          Print version\n";
}

// Forced help is help shown because the command was incomplete (no command, or service without a
// subcommand): exit status 2 and the final flag set, as for an error; asked-for help exits 0.
ParseResult help_result(std::string text, bool forced) {
  return ParseResult{std::nullopt, std::move(text), forced ? 2 : 0, forced};
}

// Every parse error exits with status 2 and sets the final flag; an empty usage line is simply
// left out.
ParseResult error_result(std::string message, const std::string& usage) {
  std::string text = "error: " + message + "\n\n";
  if (!usage.empty()) text += usage + "\n\n";
  text += "For more information, try '--help'.\n";
  return ParseResult{std::nullopt, std::move(text), 2, true};
}

// Bytes that are not valid UTF-8 are shown through lossy_utf8 rather than printed raw.
std::string quoted_value(std::string_view v) { return fmt::format("'{}'", text::lossy_utf8(v)); }

// ---- value checks ------------------------------------------------------------------------------------------------

// Reads an unsigned decimal: an optional "+", then digits only. Returns the reason on failure.
template <class T>
std::variant<T, std::string> parse_unsigned(std::string_view s) {
  // Only the prefix is stripped, so "+" alone reaches the empty check and "++1" fails on its
  // second "+".
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::string("cannot parse integer from empty string");
  // Digits are still scanned after an overflow, so "99999x" as a u16 reports an invalid digit
  // rather than a number that is too large.
  T value = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return std::string("invalid digit found in string");
    T digit = static_cast<T>(c - '0');
    // Tests value*10+digit > max without overflowing: for u16, value 6553 and digit 6 give
    // (65535-6)/10 = 6552 < 6553, so 65536 overflows, while digit 5 gives 6553, not greater, so
    // 65535 passes.
    if (value > (std::numeric_limits<T>::max() - digit) / 10) overflow = true;
    if (!overflow) value = static_cast<T>(value * 10 + digit);
  }
  if (overflow) return std::string("number too large to fit in target type");
  return value;
}

// Splits at every single space and keeps empty pieces: "a  b" gives {"a", "", "b"}, "" gives {""},
// and a trailing space gives a final "".
std::vector<std::string> split_words(std::string_view s) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (true) {
    std::size_t sp = s.find(' ', pos);
    out.emplace_back(s.substr(pos, sp == std::string_view::npos ? std::string_view::npos : sp - pos));
    if (sp == std::string_view::npos) break;
    pos = sp + 1;
  }
  return out;
}

// Checks one value of an option; returns the reason it is refused, or nothing.
std::optional<std::string> check_value(const OptionDef& o, const std::string& v) {
  // Paths skip the UTF-8 test so that any byte sequence is accepted as a path; text and words must
  // be UTF-8.
  if (o.kind != Kind::path && !text::is_valid_utf8(v)) return std::string("invalid UTF-8 was detected");
  switch (o.kind) {
    case Kind::u16: {
      // Read as 32-bit so that "70000" fails with a range message naming the number; only values
      // beyond 32 bits report "number too large".
      auto r = parse_unsigned<std::uint32_t>(v);
      if (auto* e = std::get_if<std::string>(&r)) return *e;
      if (std::get<std::uint32_t>(r) > 65535) return fmt::format("{} is not in 0..=65535", std::get<std::uint32_t>(r));
      return std::nullopt;
    }
    case Kind::u64: {
      auto r = parse_unsigned<std::uint64_t>(v);
      if (auto* e = std::get_if<std::string>(&r)) return *e;
      return std::nullopt;
    }
    // The full range is parsed here only to reject it; build_command parses the same string again
    // to keep the result.
    case Kind::port_range: {
      auto r = parse_port_range(v);
      if (auto* e = std::get_if<std::string>(&r)) return *e;
      return std::nullopt;
    }
    // Text, path, words and flag values need no check beyond the UTF-8 test.
    default:
      return std::nullopt;
  }
}

// ---- parsing -----------------------------------------------------------------------------------------------------

struct SubParse {
  // Exactly one member is set: values on success, early for help or an error.
  std::optional<Values> values;
  std::optional<ParseResult> early;  // help or an error
};

// Reads only `--name`, `--name=value` and `--name value` forms; no positional arguments and no
// short options other than `-h`.
SubParse parse_options(const std::string& path, const CommandDef& c, std::span<const std::string> args) {
  std::string usage = usage_line(path, c);
  Values values;
  // A linear search; option lists are short.
  auto find = [&](std::string_view name) -> const OptionDef* {
    for (const auto& o : c.options) {
      if (o.name == name) return &o;
    }
    return nullptr;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Help wins wherever it appears, even after invalid arguments earlier in the list.
    if (arg == "-h") return {std::nullopt, help_result(render_help(path, c, false), false)};
    if (arg == "--help") return {std::nullopt, help_result(render_help(path, c, true), false)};
    // A bare `--` is refused here; only init treats it as a separator.
    if (!arg.starts_with("--") || arg == "--") {
      return {std::nullopt, error_result(fmt::format("unexpected argument {} found", quoted_value(arg)), usage)};
    }
    std::string_view body = std::string_view(arg).substr(2);
    std::optional<std::string> attached;
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      attached = std::string(body.substr(eq + 1));
      body = body.substr(0, eq);
    }
    const OptionDef* o = find(body);
    if (o == nullptr) {
      return {std::nullopt, error_result(fmt::format("unexpected argument {} found", quoted_value(arg)), usage)};
    }
    // Creates an empty entry on first sight, which the duplicate test below relies on.
    Given& given = values[std::string(o->name)];
    // Repeating a words option adds words: `--workspace-command a --workspace-command "b c"`
    // yields {a, b, c}.
    if (given.from_command_line && o->kind != Kind::words) {
      return {std::nullopt,
              error_result(fmt::format("the argument '{}' cannot be used multiple times", option_usage(*o)), usage)};
    }
    if (!given.from_command_line) given.values.clear();
    given.from_command_line = true;
    if (o->kind == Kind::flag) {
      if (attached) {
        return {std::nullopt, error_result(fmt::format("unexpected value {} for '{}' found; no more were expected",
                                                       quoted_value(*attached), option_usage(*o)),
                                           usage)};
      }
      // A flag is stored as "true"; Reader.flag tests only that an entry exists.
      given.values = {"true"};
      continue;
    }
    std::string value;
    if (attached) {
      value = *attached;
    } else if (i + 1 < args.size() && !(args[i + 1].size() > 1 && args[i + 1][0] == '-')) {
      value = args[++i];
    } else {
      return {std::nullopt,
              error_result(fmt::format("a value is required for '{}' but none was supplied", option_usage(*o)), usage)};
    }
    // Every command-line value is checked here, which is what lets build_command unwrap numbers
    // and ranges without checking.
    if (auto reason = check_value(*o, value)) {
      return {std::nullopt, error_result(fmt::format("invalid value {} for '{}': {}", quoted_value(value),
                                                     option_usage(*o), *reason),
                                         usage)};
    }
    if (o->kind == Kind::words) {
      for (auto& w : split_words(value)) given.values.push_back(std::move(w));
    } else {
      given.values = {value};
    }
  }
  // Conflicts are between options given on the command line; a variable never overrides an explicit choice.
  for (const auto& o : c.options) {
    // This runs before variables are filled in, so an option taken from a variable can sit beside
    // a conflicting option given on the command line without an error.
    if (o.conflicts_with.empty()) continue;
    auto a = values.find(o.name);
    auto b = values.find(o.conflicts_with);
    if (a != values.end() && b != values.end() && a->second.from_command_line && b->second.from_command_line) {
      const OptionDef* other = find(o.conflicts_with);
      return {std::nullopt, error_result(fmt::format("the argument '{}' cannot be used with '{}'", option_usage(o),
                                                     option_usage(*other)),
                                         usage)};
    }
  }
  // Variables and defaults fill what the command line left out.
  for (const auto& o : c.options) {
    // Any command-line occurrence, including a flag, blocks both the variable and the default.
    if (values.contains(o.name)) continue;
    const char* env = o.env != nullptr ? std::getenv(o.env) : nullptr;
    if (env != nullptr) {
      std::string v = env;
      if (o.kind == Kind::flag) {
        // Only the exact strings "true" and "false" are accepted; "1", "yes" or "TRUE" are errors.
        if (v != "true" && v != "false") {
          return {std::nullopt, error_result(fmt::format("invalid value {} for '{}': expected 'true' or 'false' in {}",
                                                         quoted_value(v), option_usage(o), o.env),
                                             usage)};
        }
        // "false" leaves the flag absent, and the continue also skips any default, so the flag
        // reads as off.
        if (v == "true") values[std::string(o.name)] = Given{{"true"}, false};
        continue;
      }
      if (auto reason = check_value(o, v)) {
        // A hidden variable's value never appears in the message, even when it is invalid.
        return {std::nullopt, error_result(fmt::format("invalid value {} for '{}': {}",
                                                       o.hide_env_value ? std::string("from the environment")
                                                                        : quoted_value(v),
                                                       option_usage(o), *reason),
                                           usage)};
      }
      // A words variable is split exactly like a command-line value.
      values[std::string(o.name)] = Given{o.kind == Kind::words ? split_words(v) : std::vector<std::string>{v}, false};
      continue;
    }
    if (o.default_value) values[std::string(o.name)] = Given{{*o.default_value}, false};
  }
  std::string missing;
  for (const auto& o : c.options) {
    // Runs after variables and defaults are applied, so a required option can be supplied by its
    // variable alone.
    if (o.required && !values.contains(o.name)) missing += "\n  " + option_usage(o);
  }
  if (!missing.empty()) {
    return {std::nullopt, error_result("the following required arguments were not provided:" + missing, usage)};
  }
  return {std::move(values), std::nullopt};
}

// ---- typed records -----------------------------------------------------------------------------------------------

struct Reader {
  // Holds a reference, so the Values map must outlive the Reader; build_command keeps both within
  // one call.
  const Values& v;
  // Null when the option is absent, and also when its entry holds no values.
  const std::string* one(std::string_view name) const {
    auto it = v.find(name);
    return it == v.end() || it->second.values.empty() ? nullptr : &it->second.values.front();
  }
  std::optional<std::string> text(std::string_view name) const {
    auto* s = one(name);
    return s ? std::optional<std::string>(*s) : std::nullopt;
  }
  std::optional<std::filesystem::path> path(std::string_view name) const {
    auto* s = one(name);
    return s ? std::optional<std::filesystem::path>(*s) : std::nullopt;
  }
  bool flag(std::string_view name) const { return one(name) != nullptr; }
  std::optional<std::uint64_t> u64(std::string_view name) const {
    auto* s = one(name);
    if (!s) return std::nullopt;
    // std::get would throw on a failed parse; values reaching here passed check_value or are the
    // numeric defaults "15" and "0".
    return std::get<std::uint64_t>(parse_unsigned<std::uint64_t>(*s));
  }
  // Returns every value rather than the first; absent means nullopt, which run treats as having no
  // workspace command.
  std::optional<std::vector<std::string>> words(std::string_view name) const {
    auto it = v.find(name);
    return it == v.end() ? std::nullopt : std::optional(it->second.values);
  }
};

Command build_command(std::string_view name, const Values& values) {
  Reader r{values};
  // api-url is required and data-dir always has a default for enroll, so both dereferences find a
  // value.
  if (name == "enroll") return Enroll{r.path("token-file"), r.text("token"), *r.text("api-url"), *r.path("data-dir")};
  if (name == "run") {
    Run run;
    run.relay_url = *r.text("relay-url");
    run.data_dir = *r.path("data-dir");
    run.workspace_command = r.words("workspace-command");
    run.workspace_runtime = r.path("workspace-runtime");
    run.workspace_root = r.path("workspace-root");
    // check_value already bounded the number to 65535, so the narrowing keeps its value.
    if (auto p = r.u64("workspace-port")) run.workspace_port = static_cast<std::uint16_t>(*p);
    // The string passed parse_port_range in check_value, so std::get finds a PortRange.
    if (auto s = r.text("workspace-port-range")) run.workspace_port_range = std::get<PortRange>(parse_port_range(*s));
    run.workspace_rootfs = r.path("workspace-rootfs");
    run.enable_image_pull = r.flag("enable-image-pull");
    run.allow_open_net = r.flag("allow-open-net");
    run.workspace_disk_gb = r.u64("workspace-disk-gb");
    run.workspace_mount_root = r.path("workspace-mount-root");
    run.userns = r.flag("userns");
    // Both dereferences depend on the defaults set by index in run_def.
    run.heartbeat_secs = *r.u64("heartbeat-secs");
    run.data_idle_secs = *r.u64("data-idle-secs");
    run.no_local_socket = r.flag("no-local-socket");
    return run;
  }
  // Top-level status, as opposed to service-status, which parse names separately.
  if (name == "status") return Status{r.path("data-dir")};
  if (name == "doctor") return Doctor{r.path("data-dir")};
  if (name == "install") {
    return Service{Install{*r.path("data-dir"), *r.text("relay-url"), r.text("workspace-command"), r.flag("force"),
                           r.flag("no-start")}};
  }
  // These names exist only because parse renames the service subcommands, which keeps them apart
  // from top-level status and uninstall.
  if (name == "service-uninstall") return Service{ServiceUninstall{}};
  if (name == "service-status") return Service{ServiceStatus{*r.path("data-dir")}};
  // Any other name lands here; parse only passes names from the table, leaving top-level uninstall
  // as the remaining case.
  return Uninstall{*r.path("data-dir"), r.flag("yes")};
}

// Hidden commands are found like any other.
const CommandDef* find_command(const std::vector<CommandDef>& defs, std::string_view name) {
  for (const auto& d : defs) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

// Stops at the first word that is not a dash option, so everything from the command on is passed
// through untouched: `init sh -c x` gives {"sh", "-c", "x"}.
ParseResult parse_init(const std::string& path, const CommandDef& c, std::span<const std::string> args) {
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // `--` ends the init options, so `init -- -x` runs a command named "-x".
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "-h") return help_result(render_help(path, c, false), false);
    if (arg == "--help") return help_result(render_help(path, c, true), false);
    // A lone "-" is taken as the command rather than an option.
    if (arg.size() > 1 && arg[0] == '-') {
      return error_result(fmt::format("unexpected argument {} found", quoted_value(arg)), usage_line(path, c));
    }
    break;
  }
  // Reached for an empty list and for a `--` with nothing after it.
  if (i >= args.size()) {
    return error_result("the following required arguments were not provided:\n  <COMMAND>...", usage_line(path, c));
  }
  return ParseResult{Command{Init{std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end())}},
                     "", 0, false};
}

// `help [sub [sub]]` prints the full help of the named command.
ParseResult parse_help(const std::vector<CommandDef>& defs, std::span<const std::string> args) {
  // A bare `help` prints the long top-level help and exits 0, unlike a bare `wardend`.
  if (args.empty()) return help_result(render_top_help(defs, true), false);
  const CommandDef* c = find_command(defs, args[0]);
  if (c == nullptr) {
    // The usage is fixed text because only the top level can be named here.
    return error_result(fmt::format("unrecognized subcommand {}", quoted_value(args[0])), "Usage: wardend <COMMAND>");
  }
  std::string path = fmt::format("wardend {}", c->name);
  // A second word is used only for a command with subcommands and only if it matches; otherwise,
  // or for any further words, the parent's full help is shown.
  if (args.size() > 1 && !c->subcommands.empty()) {
    if (const CommandDef* s = find_command(c->subcommands, args[1])) {
      return help_result(render_help(path + " " + std::string(s->name), *s, true), false);
    }
  }
  return help_result(render_help(path, *c, true), false);
}

}  // namespace

// Parses "START-END" inclusive: "9000-9100" gives {9000, 9100}, " 9000 - 9100 " is accepted after
// trimming, and "9000-9000" is a one-port range.
std::variant<PortRange, std::string> parse_port_range(std::string_view value) {
  std::size_t dash = value.find('-');
  if (dash == std::string_view::npos) {
    return fmt::format("expected START-END (e.g. 9000-9100), got {}", log::quote(value));
  }
  std::uint16_t bounds[2] = {0, 0};
  // Splits at the first dash, so "9000-9100-9200" fails on the end part "9100-9200" with an
  // invalid digit.
  const std::string_view parts[2] = {value.substr(0, dash), value.substr(dash + 1)};
  const char* names[2] = {"start", "end"};
  for (int k = 0; k < 2; ++k) {
    std::string_view trimmed = text::trim_unicode_space(parts[k]);
    // Read as 16-bit, so "70000" fails as too large for the type.
    auto r = parse_unsigned<std::uint16_t>(trimmed);
    if (auto* e = std::get_if<std::string>(&r)) {
      return fmt::format("the {} port {} is not a valid port: {}", names[k], log::quote(trimmed), *e);
    }
    bounds[k] = std::get<std::uint16_t>(r);
  }
  // Only the start is tested against 0; a zero end is always caught by the inverted-range test
  // below.
  if (bounds[0] == 0) return std::string("port 0 means 'any port' to the OS, which cannot be allocated to a specific workspace");
  // Reports the numbers as parsed, so "09100-9000" is shown as 9100-9000.
  if (bounds[1] < bounds[0]) return fmt::format("the range {}-{} is inverted; write it low-to-high", bounds[0], bounds[1]);
  return PortRange{bounds[0], bounds[1]};
}

// The table is rebuilt on each call; options placed before the command name are refused, because
// only help and version are recognised there.
ParseResult parse(std::span<const std::string> args) {
  const auto defs = definition();
  // A bare `wardend` prints the short top-level help but exits 2 as forced help.
  if (args.empty()) return help_result(render_top_help(defs, false), true);
  const std::string& first = args[0];
  if (first == "-h") return help_result(render_top_help(defs, false), false);
  if (first == "--help") return help_result(render_top_help(defs, true), false);
  // Version prints "wardend " and the version value, exits 0, and ignores any later arguments.
  if (first == "-V" || first == "--version") return ParseResult{std::nullopt, fmt::format("wardend {}\n", version), 0, false};
  if (first == "help") return parse_help(defs, args.subspan(1));
  // Any other dash argument is refused, so `wardend --data-dir x run` fails.
  if (first.starts_with("-")) {
    return error_result(fmt::format("unexpected argument {} found", quoted_value(first)), "Usage: wardend <COMMAND>");
  }
  const CommandDef* c = find_command(defs, first);
  if (c == nullptr) {
    return error_result(fmt::format("unrecognized subcommand {}", quoted_value(first)), "Usage: wardend <COMMAND>");
  }
  std::string path = fmt::format("wardend {}", c->name);
  auto rest = args.subspan(1);
  // Init skips parse_options, so its arguments never go through option matching.
  if (c->trailing_command) return parse_init(path, *c, rest);
  std::string name(c->name);
  if (!c->subcommands.empty()) {
    // A command with subcommands but none named prints its short help as forced help, exit status
    // 2.
    if (rest.empty()) return help_result(render_help(path, *c, false), true);
    const std::string& sub = rest[0];
    if (sub == "-h") return help_result(render_help(path, *c, false), false);
    if (sub == "--help") return help_result(render_help(path, *c, true), false);
    // `service help install` prints the install help; an unknown or missing second word falls back
    // to the service help.
    if (sub == "help") {
      if (rest.size() > 1) {
        if (const CommandDef* s = find_command(c->subcommands, rest[1])) {
          return help_result(render_help(path + " " + std::string(s->name), *s, true), false);
        }
      }
      return help_result(render_help(path, *c, true), false);
    }
    const CommandDef* s = find_command(c->subcommands, sub);
    if (s == nullptr) {
      return error_result(fmt::format("unrecognized subcommand {}", quoted_value(sub)), usage_line(path, *c));
    }
    path += " " + std::string(s->name);
    // install is the only child name that does not clash with a top-level command, so only its
    // name is kept as it is.
    name = s->name == "install" ? "install" : "service-" + std::string(s->name);
    c = s;
    rest = rest.subspan(1);
  }
  // path now names the subcommand where one was chosen, so usage and help in errors show the full
  // command.
  SubParse sp = parse_options(path, *c, rest);
  if (sp.early) return std::move(*sp.early);
  // sp.values is set whenever early is not, so the dereference always finds the map.
  return ParseResult{build_command(name, *sp.values), "", 0, false};
}

}  // namespace wardend::cli
