// The per-user service unit: its text, how values are carried into ExecStart, and the install, uninstall and
// status commands against stand-in systemctl and loginctl programs that record how they were called (the
// machine's own systemd is never reached: PATH holds only the stand-ins).
#include "wardend/service.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "support/env.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/thrown.hpp"

namespace wardend {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;
using testing::thrown_chain;

using wardend::testing::file_text;

// systemd's reading of one ExecStart line, as far as this unit relies on it: words split at blanks, double and
// single quotes anywhere in a word, C-style backslash escapes, then "%%" and (in arguments) "$$" collapsed.
// Returns nullopt for a line systemd would refuse (an unterminated quote, an escape it does not know, a lone
// "%" or "$" that it would expand).
std::optional<std::vector<std::string>> systemd_words(std::string_view line) {
  // Works in two passes: the first splits the line into raw words and resolves quotes and
  // backslash escapes, the second collapses doubled "%" and "$" signs word by word.
  std::vector<std::string> raw;
  std::size_t i = 0;
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) break;
    std::string word;
    char quote = 0;
    // A word ends only at an unquoted blank, so a quoted span can sit in the middle of a word:
    // `a"b c"d` gives the single word `ab cd`.
    for (; i < line.size(); ++i) {
      char c = line[i];
      if (!quote && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        // A backslash as the last character is refused rather than read as a literal backslash.
        if (++i == line.size()) return std::nullopt;
        char e = line[i];
        // Only \\, \" and \' are accepted, inside quotes or out. Any other escape makes the whole
        // line refused, so the quoting under test may not rely on any other escape.
        if (e != '\\' && e != '"' && e != '\'') return std::nullopt;
        word.push_back(e);
      } else if (quote && c == quote) {
        quote = 0;
      } else if (!quote && (c == '"' || c == '\'')) {
        quote = c;
      } else {
        word.push_back(c);
      }
    }
    // A quote still open when the line runs out means the line is refused.
    if (quote) return std::nullopt;
    // The word is pushed even when empty, so `""` yields one empty word rather than none.
    raw.push_back(word);
  }
  std::vector<std::string> words;
  for (std::size_t w = 0; w < raw.size(); ++w) {
    std::string out;
    const std::string& s = raw[w];
    for (std::size_t k = 0; k < s.size(); ++k) {
      // "%" is special in every word, "$" only from the second word on. So "$$HOME" as an argument
      // becomes "$HOME", while a "$" in the program path (word 0) stays as written.
      bool special = s[k] == '%' || (s[k] == '$' && w > 0);
      if (!special) {
        out.push_back(s[k]);
      } else if (k + 1 < s.size() && s[k + 1] == s[k]) {
        out.push_back(s[k++]);
      } else {
        // A lone sign, including one at the very end of a word, is one systemd would expand, so
        // the line is refused.
        return std::nullopt;
      }
    }
    words.push_back(out);
  }
  return words;
}

TEST(UnitText, ExactLines) {
  // With no workspace command (nullopt), ExecStart carries no --workspace-command pair. exec is
  // the data dir with "/current/wardend" appended.
  auto spec = build_unit_spec("/home/ana/.local/state/tarnwick/daemon", "wss://relay.example/ws", std::nullopt);
  EXPECT_EQ(spec.exec, "/home/ana/.local/state/tarnwick/daemon/current/wardend");
  // The whole unit is compared byte for byte, so any change to its layout or wording must be made
  // here too.
  EXPECT_EQ(unit_text(spec),
            "[Unit]\n"
            "Description=Tarnwick daemon (wardend)\n"
            "Documentation=https://docs.tarnwick.example/wardend\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=/home/ana/.local/state/tarnwick/daemon/current/wardend run --relay-url wss://relay.example/ws "
            "--data-dir /home/ana/.local/state/tarnwick/daemon\n"
            "Restart=always\n"
            "RestartSec=5\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");

  // A space in the data dir forces double quotes around both the program path and the --data-dir
  // value. The workspace command's own double quotes become \" inside an outer quoted span.
  auto spaced = build_unit_spec("/home/ana/my state", "wss://r", std::string("sh -c \"exec serve\""));
  auto text = unit_text(spaced);
  EXPECT_THAT(text, HasSubstr("\nExecStart=\"/home/ana/my state/current/wardend\" run --relay-url wss://r --data-dir "
                              "\"/home/ana/my state\" --workspace-command \"sh -c \\\"exec serve\\\"\"\n"));
}

TEST(UnitText, QuotingTable) {
  struct Case {
    std::string arg;
    std::string want;
  };
  // Values with no blank and nothing special stay bare. A blank (including U+00A0 and U+2028)
  // wraps the value in double quotes. Quotes and backslashes are backslash-escaped, and "%" and
  // "$" are doubled. An empty value becomes "" so that it still counts as a word.
  const Case cases[] = {
      {"plain", "plain"},
      {"wss://relay.example/ws?x=1&y=2", "wss://relay.example/ws?x=1&y=2"},
      {"a b", "\"a b\""},
      {"say \"hi\" now", "\"say \\\"hi\\\" now\""},
      {"", "\"\""},
      {";", "\";\""},
      {"a\"b", "a\\\"b"},                // a bare quote would open a quoted span mid-word
      {"it's", "it\\'s"},
      {"it's here", "\"it's here\""},
      {"C:\\dir\\", "C:\\\\dir\\\\"},  // a trailing backslash would join the next line to ExecStart
      {"100%", "100%%"},
      {"%h/x y", "\"%%h/x y\""},
      {"$HOME", "$$HOME"},
      {"${HOME} x", "\"$${HOME} x\""},
      {"nb\u00a0sp", "\"nb\u00a0sp\""},
      {"line\u2028sep", "\"line\u2028sep\""},
  };
  for (const auto& c : cases) {
    // Names the failing input in the failure message, since the loop alone would not show which
    // case broke.
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(quote_unit_arg(c.arg), c.want);
  }
}

TEST(UnitText, HostileValuesReachTheDaemonUnchanged) {
  // Each value mixes quoting, escapes, specifiers, shell syntax or non-ASCII text. None is
  // inspected for its form here: each is checked by reparsing the generated line.
  const std::string values[] = {
      "sh -c 'echo \"$HOME\" %n; rm -rf /'", "\\", "a\\nb", "\"", "'", "\"\"", "%", "$", "$$", "${X}",
      ";",  "x ; y", "-x", "tail\\", "é ü 中", "--relay-url=wss://a b",
  };
  for (const auto& v : values) {
    SCOPED_TRACE(v);
    // The data dir holds both "$" and "%". The expected words below require a single "$" in the
    // program path (word 0, where systemd leaves "$" alone) but the same text to come back intact
    // as the --data-dir argument.
    auto spec = build_unit_spec("/srv/d$ir %i", "wss://relay", v);
    auto text = unit_text(spec);
    // 11 is the length of "\nExecStart=", so start lands on the first character of the command.
    auto start = text.find("\nExecStart=") + 11;
    // The line runs up to the next newline, which the count below proves is the ExecStart line's
    // own.
    auto line = text.substr(start, text.find('\n', start) - start);
    auto words = systemd_words(line);
    // On failure the refused line is printed, so the quoting mistake is visible.
    ASSERT_TRUE(words) << line;
    std::vector<std::string> want = {"/srv/d$ir %i/current/wardend", "run", "--relay-url", "wss://relay",
                                     "--data-dir", "/srv/d$ir %i", "--workspace-command", v};
    // Every value must come back as exactly one argument, with no split words and no collapsed or
    // expanded signs.
    EXPECT_EQ(*words, want) << line;
    // Still exactly twelve lines: nothing could start a directive of its own.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 12);
  }
}

TEST(UnitText, RefusesControlCharacters) {
  // Newline, carriage return, tab, NUL, DEL and ESC. The NUL string is built with an explicit
  // length of 5 so its embedded NUL and trailing "x" are kept.
  const std::string values[] = {"a\nb", "x\nExecStartPre=/bin/evil", "a\rb", "tab\there", std::string("nul\0x", 5),
                                "\x7f", "\x1b[31m"};
  for (const auto& v : values) {
    SCOPED_TRACE(v);
    // thrown_chain collects the messages of the thrown error. The first one must name the cause.
    auto chain = thrown_chain([&] { quote_unit_arg(v); });
    ASSERT_FALSE(chain.empty());
    EXPECT_THAT(chain[0], HasSubstr("control character"));
    // unit_text throws too, so no unit can be produced that carries such a value.
    EXPECT_THROW(unit_text(build_unit_spec("/d", "wss://r", v)), Error);
  }
}

TEST(ServiceHomeDir, FromHome) {
  // An empty optional makes ScopedEnv remove HOME for the block.
  const std::optional<std::string> unset;
  {
    ScopedEnv env(ScopedEnv::Vars{{"HOME", "/home/ana"}});
    EXPECT_EQ(service_home_dir(), "/home/ana");
    // The unit path is HOME plus .config/systemd/user/ plus the unit's file name.
    EXPECT_EQ(unit_path(service_home_dir()), "/home/ana/.config/systemd/user/tarnwick-wardend.service");
  }
  {
    ScopedEnv env(ScopedEnv::Vars{{"HOME", "rel/dir"}});
    // A relative HOME is refused, and its value is echoed in the message.
    EXPECT_THAT(thrown_chain([] { service_home_dir(); }), ElementsAre("$HOME is not an absolute path (rel/dir)"));
  }
  // Unset, empty and the single-byte value all get the same message, which speaks of $HOME being
  // unset and points at the system-wide lane.
  for (auto value : {unset, std::optional<std::string>(""), std::optional<std::string>("\xff")}) {
    ScopedEnv env({{"HOME", value}});
    EXPECT_THAT(thrown_chain([] { service_home_dir(); }),
                ElementsAre("cannot find your home directory ($HOME is unset), so there is nowhere to write a "
                            "per-user service unit. A headless/system install wants the root lane instead: "
                            "scripts/release/install.sh"));
  }
}

// A bin directory that is the whole PATH, holding stand-ins that append "<name> <args>" to calls.log.
class FakeTools {
 public:
  // The bin directory is created up front, so add() can write straight into it.
  FakeTools() { std::filesystem::create_directories(bin()); }
  std::filesystem::path bin() const { return dir_.path() / "bin"; }
  std::filesystem::path log() const { return dir_.path() / "calls.log"; }

  // `body` runs after the call is recorded, with the arguments in "$@" (shell built-ins only: PATH has nothing
  // else).
  void add(const std::string& name, const std::string& body) {
    auto path = bin() / name;
    // The generated script records "<name> <args>" first and only then runs body. "$*" joins the
    // arguments with single spaces, so each call compares as one string.
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"" << name << " $*\" >> '" << log().native() << "'\n"
                        << body << "\n";
    // owner_all (0700) makes the script executable. Only the owner needs to run it.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  // Before any call is recorded the log does not exist, and the stream then yields no lines, so
  // the result is empty rather than an error.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(log());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  TempDir dir_;
};

// A user's home and a daemon home with (or without) a staged executable.
struct InstallFixture : ::testing::Test {
  // Members initialise in declaration order, so dirs must come first: home, daemon and unit are
  // all built from its path.
  TempDir dirs;
  FakeTools tools;
  std::filesystem::path home = dirs.path() / "home";
  std::filesystem::path daemon = dirs.path() / "daemon";
  // The path install writes to for this HOME, matching unit_path(service_home_dir()).
  std::filesystem::path unit = home / ".config/systemd/user/tarnwick-wardend.service";

  // Install checks only that current/wardend exists, so a file with a bare shebang is enough to
  // count as staged.
  void stage() {
    std::filesystem::create_directories(daemon / "current");
    std::ofstream(daemon / "current/wardend") << "#!/bin/sh\n";
  }
  // The defaults give a normal install that enables and starts the service, with no workspace
  // command.
  cli::Install options(bool force = false, bool no_start = false) {
    return cli::Install{daemon, "wss://relay.example/ws", std::nullopt, force, no_start};
  }
  ScopedEnv::Vars env(std::optional<std::string> user) {
    // PATH holds only the fake tools, and a nullopt user removes USER from the environment.
    return {{"PATH", tools.bin().native()}, {"HOME", home.native()}, {"USER", std::move(user)}};
  }
  std::string exec_line() const {
    // The second line install prints: two spaces after "exec:", and no --workspace-command, since
    // options() passes nullopt.
    return "exec:  " + daemon.native() + "/current/wardend run --relay-url wss://relay.example/ws --data-dir " +
           daemon.native() + "\n";
  }
};

TEST_F(InstallFixture, EnablesStartsAndChecksLinger) {
  stage();
  tools.add("systemctl", "exit 0");
  // Reporting Linger=no is what makes install print the lingering note and the enable-linger
  // command for $USER.
  tools.add("loginctl", "echo Linger=no");
  ScopedEnv vars(env("ana"));
  std::ostringstream out;
  install_service(options(), out);
  EXPECT_EQ(out.str(), "wrote " + unit.native() + "\n" + exec_line() +
                           "enabled and started\n"
                           "NOTE: lingering is off, so this service stops when you log out.\n"
                           "keep it running with:  loginctl enable-linger ana\n");
  // daemon-reload must come before enable --now, and the linger query is made last, with the name
  // from $USER.
  EXPECT_THAT(tools.calls(), ElementsAre("systemctl --user daemon-reload",
                                         "systemctl --user enable --now tarnwick-wardend.service",
                                         "loginctl show-user ana -p Linger"));
  // The file on disk is exactly unit_text of the spec install was given.
  EXPECT_EQ(file_text(unit), unit_text(build_unit_spec(daemon, "wss://relay.example/ws", std::nullopt)));
}

TEST_F(InstallFixture, NoStartLingerOnAndNoUser) {
  stage();
  tools.add("systemctl", "exit 0");
  // Linger=yes among other output lines: no note is printed.
  tools.add("loginctl", "printf 'UID=1000\\nLinger=yes\\n'");
  struct Case {
    std::optional<std::string> user;
    std::vector<std::string> linger_calls;
  };
  // With USER unset or empty, loginctl is never called. With a user it is queried even though
  // --no-start was passed.
  const Case cases[] = {{"ana", {"loginctl show-user ana -p Linger"}}, {std::nullopt, {}}, {"", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user.value_or("<unset>"));
    // The log is cleared per case, so the calls compared are this case's only.
    std::filesystem::remove(tools.log());
    ScopedEnv vars(env(c.user));
    std::ostringstream out;
    install_service(options(false, true), out);
    // --no-start drops --now from enable and changes the last message.
    EXPECT_EQ(out.str(), "wrote " + unit.native() + "\n" + exec_line() + "enabled at login (not started: --no-start)\n");
    std::vector<std::string> want = {"systemctl --user daemon-reload", "systemctl --user enable tarnwick-wardend.service"};
    want.insert(want.end(), c.linger_calls.begin(), c.linger_calls.end());
    EXPECT_EQ(tools.calls(), want);
  }
}

TEST_F(InstallFixture, SystemdFailuresAreReportedNotFatal) {
  stage();
  {
    SCOPED_TRACE("no user manager");
    // daemon-reload fails with a message on stderr. Install stops after that one call, shows the
    // stderr text and prints the command to run by hand, without throwing.
    tools.add("systemctl", "echo 'Failed to connect to bus: No medium found' >&2; exit 1");
    tools.add("loginctl", "echo Linger=no");
    ScopedEnv vars(env("ana"));
    std::ostringstream out;
    install_service(options(), out);
    EXPECT_EQ(out.str(), "wrote " + unit.native() + "\n" + exec_line() +
                             "the unit is written but systemd's user manager is not reachable: Failed to connect to "
                             "bus: No medium found\n"
                             "enable it with:  systemctl --user enable --now tarnwick-wardend.service\n");
    EXPECT_THAT(tools.calls(), ElementsAre("systemctl --user daemon-reload"));
  }
  {
    SCOPED_TRACE("enable refused");
    std::filesystem::remove(tools.log());
    // This systemctl fails only for enable ($2, after --user). The padded output on stdout comes
    // back trimmed in the message.
    tools.add("systemctl", "[ \"$2\" = enable ] && { echo '  unit refused  '; exit 1; }; exit 0");
    ScopedEnv vars(env("ana"));
    std::ostringstream out;
    install_service(options(), out);
    EXPECT_THAT(out.str(), HasSubstr("the unit is written but could not be enabled: unit refused\n"
                                     "enable it with:  systemctl --user enable --now tarnwick-wardend.service\n"
                                     "NOTE: lingering is off"));
    // daemon-reload, enable, then loginctl: the linger check still runs after a refused enable.
    EXPECT_EQ(tools.calls().size(), 3u);
  }
  {
    SCOPED_TRACE("no systemctl at all");
    std::filesystem::remove(tools.log());
    // With no systemctl on PATH the spawn error takes the place of systemctl's output, and install
    // still returns normally.
    std::filesystem::remove(tools.bin() / "systemctl");
    ScopedEnv vars(env("ana"));
    std::ostringstream out;
    install_service(options(), out);
    EXPECT_THAT(out.str(), HasSubstr("not reachable: cannot run systemctl: No such file or directory (os error 2)\n"));
  }
}

TEST_F(InstallFixture, NotStagedRefusesOrWarnsWithForce) {
  tools.add("systemctl", "exit 0");
  // USER is unset, so no loginctl is needed.
  ScopedEnv vars(env(std::nullopt));
  const std::string staged = daemon.native() +
                             "/current/wardend does not exist, so a unit pointing at it would supervise nothing.\n"
                             "`tarnctl` or the Tarnwick desktop app stages it: it writes versions/<semver>/ in the "
                             "daemon home and repoints `current`. Re-run after it has, or pass --force to write the "
                             "unit now and have it work once staging lands.";
  std::ostringstream out;
  // Without --force, install throws on an unstaged home before anything else happens.
  EXPECT_THAT(thrown_chain([&] { install_service(options(), out); }), ElementsAre(staged));
  EXPECT_EQ(out.str(), "");
  // Nothing is printed, nothing under HOME is created and no tool is run: the staged check comes
  // first.
  EXPECT_FALSE(std::filesystem::exists(home / ".config"));
  EXPECT_TRUE(tools.calls().empty());

  // LogCapture gathers log records. matching() filters them by level, target and a substring.
  LogCapture logs;
  // With --force the same condition becomes a single warning, and install goes on to write, enable
  // and start.
  install_service(options(true), out);
  auto warned = logs.matching({"WARN", "wardend::service", "does not exist, so a unit pointing at it"});
  ASSERT_EQ(warned.size(), 1u) << ::testing::PrintToString(logs.lines);
  // One line as it reads, with no escaped line break in it.
  EXPECT_THAT(warned[0], HasSubstr("would supervise nothing. `tarnctl` or the Tarnwick desktop app stages it"));
  // The multi-line message of the thrown error appears in the warning joined into one line.
  EXPECT_THAT(warned[0], ::testing::Not(HasSubstr("\\n")));
  EXPECT_TRUE(std::filesystem::exists(unit));
  EXPECT_THAT(out.str(), HasSubstr("enabled and started\n"));
}

TEST_F(InstallFixture, RewritesAnExistingUnitAndReportsWriteErrors) {
  stage();
  tools.add("systemctl", "exit 0");
  ScopedEnv vars(env(std::nullopt));
  std::filesystem::create_directories(unit.parent_path());
  // 4096 bytes of filler, longer than any unit, so equality below proves the rewrite truncated the
  // old file.
  std::ofstream(unit) << std::string(4096, 'x');
  std::ostringstream out;
  install_service(options(), out);
  EXPECT_EQ(file_text(unit), unit_text(build_unit_spec(daemon, "wss://relay.example/ws", std::nullopt)));

  // A directory where the unit file belongs, then a file where its directory belongs: both fail the same way
  // for root and for anyone else.
  std::filesystem::remove(unit);
  // A directory at the unit's path fails the write with EISDIR (21).
  std::filesystem::create_directory(unit);
  EXPECT_THAT(thrown_chain([&] { install_service(options(), out); }),
              ElementsAre("cannot write " + unit.native() + ": Is a directory (os error 21)"));
  std::filesystem::remove_all(home / ".config");
  // A plain file at .config makes creating the unit's directory fail with ENOTDIR (20). The
  // message names that directory, not the file.
  std::ofstream(home / ".config") << "";
  EXPECT_THAT(thrown_chain([&] { install_service(options(), out); }),
              ElementsAre("cannot create " + unit.parent_path().native() + ": Not a directory (os error 20)"));
}

TEST_F(InstallFixture, RelativeDaemonHomeIsAnchoredWhereItWasGiven) {
  stage();
  tools.add("systemctl", "exit 0");
  ScopedEnv vars(env(std::nullopt));
  auto cwd = std::filesystem::current_path();
  // The relative "daemon" then resolves to the fixture's daemon directory.
  std::filesystem::current_path(dirs.path());
  std::ostringstream out;
  cli::Install relative = options();
  relative.data_dir = "daemon";
  install_service(relative, out);
  // Restored before the checks, so later tests do not run in this test's temporary directory.
  std::filesystem::current_path(cwd);
  // The printed exec line and the written unit carry the absolute path, resolved against the
  // directory current at install time.
  EXPECT_EQ(out.str(), "wrote " + unit.native() + "\n" + exec_line() + "enabled and started\n");
  EXPECT_EQ(file_text(unit), unit_text(build_unit_spec(daemon, "wss://relay.example/ws", std::nullopt)));
}

TEST_F(InstallFixture, UninstallWithAndWithoutAUnit) {
  // disable fails as it does for a unit that was never installed. Uninstall reports this and
  // carries on.
  tools.add("systemctl", "echo 'Failed to disable unit: Unit file tarnwick-wardend.service does not exist.' >&2; exit 1");
  ScopedEnv vars(env(std::nullopt));
  const std::string untouched =
      "the daemon's own state (identity, enrollment, audit log) is UNTOUCHED — remove it with `wardend uninstall "
      "--yes`\n";
  std::ostringstream out;
  uninstall_service(out);
  // The disable failure, then the missing file, then the note that daemon state is kept. Missing
  // pieces are not errors.
  EXPECT_EQ(out.str(),
            "could not disable the unit (it may not be enabled): Failed to disable unit: Unit file "
            "tarnwick-wardend.service does not exist.\n"
            "no unit at " + unit.native() + " (nothing to remove)\n" + untouched);
  // The only call is disable --now.
  EXPECT_THAT(tools.calls(), ElementsAre("systemctl --user disable --now tarnwick-wardend.service"));

  // With disable succeeding, only the "removed" line and the note are printed.
  tools.add("systemctl", "exit 0");
  std::filesystem::create_directories(unit.parent_path());
  std::ofstream(unit) << "[Unit]\n";
  std::ostringstream again;
  uninstall_service(again);
  EXPECT_EQ(again.str(), "removed " + unit.native() + "\n" + untouched);
  EXPECT_FALSE(std::filesystem::exists(unit));
}

TEST_F(InstallFixture, StatusLines) {
  struct Case {
    const char* name;
    std::optional<std::string> systemctl;  // body, or no systemctl on the PATH
    std::optional<std::string> home;
    bool staged;
    std::string want_tail;
  };
  const std::string not_found = "cannot run systemctl: No such file or directory (os error 2)";
  // Exit 3 with "inactive" counts as an answer, while exit 1 counts as unreachable. Its stderr is
  // shown in parentheses, or nothing when it printed none. A relative HOME makes the unit line
  // "unknown" with the reason, and the systemd line is still reported.
  const Case cases[] = {
      {"inactive exits 3", "echo inactive; exit 3", home.native(), false,
       "unit:    " + unit.native() + " (not installed)\nsystemd: inactive\n"},
      {"active", "echo active", home.native(), true, "unit:    " + unit.native() + " (not installed)\nsystemd: active\n"},
      {"no systemctl", std::nullopt, home.native(), false,
       "unit:    " + unit.native() + " (not installed)\nsystemd: user manager not reachable (" + not_found + ")\n"},
      {"silent failure", "exit 1", home.native(), false,
       "unit:    " + unit.native() + " (not installed)\nsystemd: user manager not reachable\n"},
      {"odd answer", "echo 'Failed to connect to bus' >&2; exit 1", "relative", false,
       "unit:    unknown ($HOME is not an absolute path (relative))\nsystemd: user manager not reachable (Failed to "
       "connect to bus)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a file that is not there is harmless, so every case starts with no systemctl unless
    // it adds one.
    std::filesystem::remove(tools.bin() / "systemctl");
    if (c.systemctl) tools.add("systemctl", *c.systemctl);
    // Whether current/wardend exists decides between "(present)" and the MISSING line.
    if (c.staged) stage();
    // Only PATH and HOME are set here. HOME may be relative, which install itself would refuse.
    ScopedEnv vars({{"PATH", tools.bin().native()}, {"HOME", c.home}});
    std::ostringstream out;
    service_status(daemon, out);
    std::string exec = daemon.native() + "/current/wardend";
    EXPECT_EQ(out.str(), "home:    " + daemon.native() + "\nexec:    " + exec +
                             (c.staged ? " (present)\n"
                                       : " (MISSING — an installer must stage versions/<semver>/ and repoint "
                                         "`current`)\n") +
                             c.want_tail);
    // The daemon home is removed, so the next case starts unstaged.
    std::filesystem::remove_all(daemon);
  }
  // Once a unit file exists at the unit path, status reports it as installed.
  std::filesystem::create_directories(unit.parent_path());
  std::ofstream(unit) << "[Unit]\n";
  ScopedEnv vars(env(std::nullopt));
  std::ostringstream out;
  service_status(daemon, out);
  EXPECT_THAT(out.str(), HasSubstr("unit:    " + unit.native() + " (installed)\n"));
  // The state comes from is-active on the unit's name.
  EXPECT_EQ(tools.calls().back(), "systemctl --user is-active tarnwick-wardend.service");
}

TEST(RunAndCapture, OutcomeTable) {
  FakeTools tools;
  // Each argument picks one outcome: success with stderr noise, failure with text on both streams,
  // failure with stdout only, death by signal, a byte that is not valid UTF-8, and a read from
  // stdin.
  tools.add("prog", "case \"$1\" in\n"
                    "  ok) printf '  out\\n\\n'; echo err >&2 ;;\n"
                    "  fail) echo out; printf ' why \\n' >&2; exit 4 ;;\n"
                    "  quiet) printf ' only out \\n'; exit 1 ;;\n"
                    "  signal) kill -9 $$ ;;\n"
                    "  bytes) printf 'a\\377b' ;;\n"
                    "  stdin) read line; echo \"got[$line]\" ;;\n"
                    "esac");
  ScopedEnv vars({{"PATH", tools.bin().native()}});
  struct Case {
    std::string arg;
    bool success;
    std::string text;
  };
  // On success the text is trimmed stdout, and stderr is ignored. On failure it is trimmed stderr,
  // or stdout when stderr is empty. A signal gives failure with no text. The lone byte comes back
  // as U+FFFD. stdin reads as empty at once ("got[]").
  const Case cases[] = {
      {"ok", true, "out"},      {"fail", false, "why"},          {"quiet", false, "only out"},
      {"signal", false, ""},    {"bytes", true, "a\uFFFDb"},     {"stdin", true, "got[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    auto r = run_and_capture("prog", {c.arg});
    EXPECT_EQ(r.success, c.success);
    EXPECT_EQ(r.text, c.text);
  }
  // A program that cannot be started is reported in the result, not thrown.
  auto missing = run_and_capture("nope", {});
  EXPECT_FALSE(missing.success);
  EXPECT_EQ(missing.text, "cannot run nope: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace wardend
