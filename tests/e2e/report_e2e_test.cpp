// `status`, `doctor` and `service status` as an operator runs them: exact lines on standard output.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "enroll/facts.hpp"
#include "enroll/identity.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "wardend/state.hpp"

namespace wardend {
namespace {

using ::testing::HasSubstr;
using testing::run_capture;
using testing::TempDir;

// Each test runs this built executable as a separate process and checks only its exit status and
// its output streams.
const std::string bin = WARDEND_BINARY;
// The hint ends the "enrolled: no" line of both `status` and `doctor`, so one copy keeps their
// expectations in step.
const std::string not_enrolled_hint = "run `wardend enroll --token-file <path>`";

// Writes a key file from a fixed seed and returns its fingerprint.
std::string write_key(const std::filesystem::path& dir, mode_t mode = 0600) {
  std::filesystem::create_directories(dir);
  // The seed is fixed, so each run writes the same key: byte i holds i*7+1, giving 1, 8, 15 and so
  // on.
  std::array<std::uint8_t, enroll::kSeedSize> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
  auto path = dir / "identity.key";
  // Only the raw seed bytes are written, with no newline or header.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(seed.data()), seed.size());
  ::chmod(path.c_str(), mode);
  // The fingerprint is derived in this process from the same seed, so the tests compare the
  // binary's printed fingerprint with the library's own derivation.
  auto identity = enroll::DaemonIdentity::from_seed(seed);
  return enroll::key_fingerprint(identity.public_key());
}

// Splits on newlines and drops the final one: "a\nb\n" gives {"a", "b"}, and an empty text gives
// no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Only the reports on standard output: no log line in between.
const std::map<std::string, std::optional<std::string>> quiet = {{"WARDEND_LOG", ""}};

// One data directory is taken through four states in order: absent, key only, enrolled, then a key
// with loose permissions. Each step depends on the files the previous one left.
TEST(StatusReport, FreshKeyOnlyEnrolledAndBrokenKey) {
  TempDir tmp;
  auto dir = tmp.path() / "data";
  const std::string d = dir.native();

  // On an absent directory `status` still exits 0, and it must not create the directory.
  auto fresh = run_capture({bin, "status", "--data-dir", d}, quiet);
  EXPECT_EQ(fresh.status, 0) << fresh.err;
  EXPECT_EQ(fresh.out, "enrolled:    no — nothing under " + d + "; " + not_enrolled_hint + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir));  // status writes nothing

  // With only a key file, the fingerprint line appears and the hint moves to a "not enrolled"
  // line.
  auto fingerprint = write_key(dir);
  auto key_only = run_capture({bin, "status", "--data-dir", d}, quiet);
  EXPECT_EQ(key_only.status, 0) << key_only.err;
  EXPECT_EQ(key_only.out, "fingerprint: " + fingerprint + "\nnot enrolled — " + not_enrolled_hint + "\n");

  save_enrolled_state(dir, EnrolledState{Uuid::parse("5B0E7D7C-3F0A-4C53-9A8E-1D2F3C4B5A69"),
                                         proto::OrgId::parse("org_acme")});
  // Through the daemon-home variable rather than the option: the same directory, no note.
  auto enrolled = run_capture({bin, "status"}, {{"WARDEND_LOG", ""}, {"TARNWICK_DAEMON_HOME", d}});
  // The id was saved in upper case above; the report prints it back in lower case.
  EXPECT_EQ(enrolled.status, 0) << enrolled.err;
  EXPECT_EQ(enrolled.out, "fingerprint: " + fingerprint +
                              "\n"
                              "daemon id:   5b0e7d7c-3f0a-4c53-9a8e-1d2f3c4b5a69\n"
                              "owner scope: org_acme\n");

  ::chmod((dir / "identity.key").c_str(), 0644);
  // A 0644 key is refused: exit 1, nothing on standard output, and both the path and the wanted
  // mode appear on standard error.
  auto broken = run_capture({bin, "status", "--data-dir", d}, quiet);
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.out, "");
  EXPECT_THAT(broken.err, HasSubstr("failed to load the daemon identity from " + d + "/identity.key"));
  EXPECT_THAT(broken.err, HasSubstr("key file permissions too open (want 0600)"));
}

// Sets PATH to a directory holding only a `runc` script, so the host lines see a runtime named
// runc whatever the machine has installed.
class DoctorCommand : public ::testing::Test {
 protected:
  TempDir tmp;
  std::filesystem::path bin_dir = tmp.path() / "bin";

  void SetUp() override {
    std::filesystem::create_directories(bin_dir);
    std::ofstream(bin_dir / "runc") << "#!/bin/sh\n";
  }

  // The empty log filter keeps standard output to the report alone. The floor " +0 " must be read
  // as zero, which the "(>= 0 GiB floor)" pattern below checks.
  testing::RunResult doctor(const std::filesystem::path& dir) {
    return run_capture({bin, "doctor", "--data-dir", dir.native()},
                       {{"WARDEND_LOG", ""}, {"PATH", bin_dir.native()}, {"DAEMON_PULL_FLOOR_BYTES", " +0 "}});
  }

  // The lines every doctor run on this host shares, whatever the data directory holds.
  void expect_host_lines(const std::vector<std::string>& lines) {
    // The host facts are probed here too, on the same host as the binary, so lines that vary per
    // machine are still compared exactly.
    auto facts = enroll::probe_host_facts();
    ASSERT_EQ(lines.size(), 13u);
    EXPECT_EQ(lines[0], "arch:         " + std::string(enroll::variant_name(facts.arch)));
    EXPECT_EQ(lines[1], "kernel:       " + facts.kernel);
    EXPECT_EQ(lines[2], facts.has_kvm ? "has_kvm:      true (unused: this daemon serves containers; there is no "
                                        "micro-VM tier yet)"
                                      : "has_kvm:      false");
    EXPECT_EQ(lines[3], std::string("has_userns:   ") + (facts.has_userns ? "true" : "false"));
    EXPECT_EQ(lines[4], facts.has_userns ? "would serve:  container"
                                         : "would serve:  container (rootful with masked paths — this host cannot "
                                           "create user namespaces, so --userns is not honoured)");
    EXPECT_EQ(lines[5], "oci runtime:  runc");
    // rfind at position 0 is a prefix test: only the start of these lines is fixed, and their
    // tails vary by host.
    EXPECT_EQ(lines[6].rfind("resource caps: ", 0), 0u) << lines[6];
    EXPECT_EQ(lines[7].rfind("disk caps:    none by default", 0), 0u) << lines[7];
    // The free space is any whole number of GiB; only the zero floor and the "cold pulls OK"
    // verdict are fixed.
    EXPECT_TRUE(std::regex_match(lines[8], std::regex("image pulls:  [0-9]+ GiB free \\(>= 0 GiB floor\\) — cold pulls OK")))
        << lines[8];
    EXPECT_EQ(lines[9].rfind("egress:       ", 0), 0u) << lines[9];
  }
};

// A path whose parents do not exist either still gives a full 13-line report and exit 0.
TEST_F(DoctorCommand, MissingDataDirStillCompletes) {
  auto dir = tmp.path() / "nothing" / "here";
  auto r = doctor(dir);
  EXPECT_EQ(r.status, 0) << r.err;
  auto lines = lines_of(r.out);
  expect_host_lines(lines);
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[10], "data dir:     " + dir.native());
  EXPECT_EQ(lines[11], "local socket: " + dir.native() + "/wardend.sock (absent — no daemon running, or --no-local-socket)");
  EXPECT_EQ(lines[12], "enrolled:     no — nothing under " + dir.native() + "; " + not_enrolled_hint);
}

TEST_F(DoctorCommand, EnrolledWithASocket) {
  auto dir = tmp.path() / "data";
  write_key(dir);
  save_enrolled_state(dir, EnrolledState{Uuid::parse("5b0e7d7c-3f0a-4c53-9a8e-1d2f3c4b5a69"),
                                         proto::OrgId::parse("org_acme")});
  std::ofstream(dir / "wardend.sock") << "";
  auto r = doctor(dir);
  EXPECT_EQ(r.status, 0) << r.err;
  auto lines = lines_of(r.out);
  expect_host_lines(lines);
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[11], "local socket: " + dir.native() + "/wardend.sock (present)");
  EXPECT_EQ(lines[12], "enrolled:     yes (5b0e7d7c-3f0a-4c53-9a8e-1d2f3c4b5a69 for org_acme)");
}

TEST_F(DoctorCommand, WarningsWhileGatheringComeBeforeTheReport) {
  // Choosing the daemon home warns about a relative XDG_STATE_HOME; that is part of the gathering.
  auto r = run_capture({bin, "doctor"}, {{"WARDEND_LOG", "warn"},
                                         {"NO_COLOR", "1"},
                                         {"PATH", bin_dir.native()},
                                         {"TARNWICK_DAEMON_HOME", std::nullopt},
                                         {"XDG_STATE_HOME", "relative/state"},
                                         {"HOME", tmp.path().native()},
                                         {"DAEMON_PULL_FLOOR_BYTES", "0"}});
  // The warning is a log line on standard output. It must come before the first report line,
  // because the home is chosen while facts are being gathered.
  EXPECT_EQ(r.status, 0) << r.err;
  auto warning = r.out.find("XDG_STATE_HOME is relative");
  auto report = r.out.find("arch:         ");
  ASSERT_NE(warning, std::string::npos) << r.out;
  ASSERT_NE(report, std::string::npos) << r.out;
  EXPECT_LT(warning, report);
  // With XDG_STATE_HOME relative, the data dir shown is the one under HOME.
  EXPECT_THAT(r.out, HasSubstr("\ndata dir:     " + tmp.path().native() + "/.local/state/tarnwick/daemon\n"));
}

// A FIFO where the default home's "state.json" belongs: the state probe must not wait for a writer. Both
// reports answer, on the per-user home, as for a host with no enrollment there.
TEST(StatusReport, AFifoStateFileInTheDefaultHomeDoesNotHangTheReports) {
  TempDir tmp;
  auto home = tmp.path() / ".local" / "state" / "tarnwick" / "daemon";
  std::filesystem::create_directories(home);
  ASSERT_EQ(::mkfifo((home / "state.json").c_str(), 0600), 0);
  auto bin_dir = tmp.path() / "bin";
  std::filesystem::create_directories(bin_dir);
  const std::map<std::string, std::optional<std::string>> env = {{"WARDEND_LOG", ""},
                                                                  {"TARNWICK_DAEMON_HOME", std::nullopt},
                                                                  {"XDG_STATE_HOME", std::nullopt},
                                                                  {"HOME", tmp.path().native()},
                                                                  {"PATH", bin_dir.native()},
                                                                  {"DAEMON_PULL_FLOOR_BYTES", "0"}};
  for (const char* command : {"status", "doctor"}) {
    SCOPED_TRACE(command);
    // The 60 s bound turns a read blocked on the FIFO into a timed_out failure instead of a hung
    // test.
    auto r = run_capture({bin, command}, env, std::chrono::seconds(60));
    ASSERT_FALSE(r.timed_out) << "`wardend " << command << "` hung on the FIFO";
    EXPECT_EQ(r.status, 0) << r.err;
    auto lines = lines_of(r.out);
    ASSERT_FALSE(lines.empty()) << r.out;
    // Only the last line is fixed, and either "no" or "unknown" is accepted, since the FIFO can be
    // taken as no state or as unreadable state.
    EXPECT_THAT(lines.back(), ::testing::MatchesRegex("enrolled: +(no|unknown) — .*"));
  }
}

TEST(ServiceReport, StatusThroughTheBinary) {
  TempDir tmp;
  auto bin_dir = tmp.path() / "bin";
  std::filesystem::create_directories(bin_dir);
  // The stub prints "inactive" and exits 3. `service status` must still exit 0 and pass the
  // printed word through as its systemd line.
  std::ofstream(bin_dir / "systemctl") << "#!/bin/sh\necho inactive\nexit 3\n";
  std::filesystem::permissions(bin_dir / "systemctl", std::filesystem::perms::owner_all);
  auto daemon = tmp.path() / "daemon";
  auto r = run_capture({bin, "service", "status", "--data-dir", daemon.native()},
                       {{"WARDEND_LOG", ""}, {"PATH", bin_dir.native()}, {"HOME", tmp.path().native()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "home:    " + daemon.native() + "\nexec:    " + daemon.native() +
                       "/current/wardend (MISSING — an installer must stage versions/<semver>/ and repoint "
                       "`current`)\nunit:    " +
                       tmp.path().native() + "/.config/systemd/user/tarnwick-wardend.service (not installed)\n"
                       "systemd: inactive\n");

  // Install is refused because current/wardend is missing.
  auto refused = run_capture({bin, "service", "install", "--data-dir", daemon.native(), "--relay-url", "wss://r"},
                             {{"WARDEND_LOG", ""}, {"PATH", bin_dir.native()}, {"HOME", tmp.path().native()}});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("does not exist, so a unit pointing at it would supervise nothing."));
  // The refusal happens before anything is written: not even the unit directory's parent is
  // created.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / ".config"));
}

}  // namespace
}  // namespace wardend
