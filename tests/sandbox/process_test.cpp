/*
 * Tests the process tier of the sandbox, where a ProcessBackend spawns a configured command for
 * each workspace id, gives it an environment and optionally a loopback port, and stops it by
 * ending its whole process group. Most tests configure recording_workspace, a shell that writes
 * its environment and two pids into the backend's workspace directory, so the test can read what
 * the child saw and check that those processes die. The helpers poll for those records, dial
 * through the tier-neutral WorkspaceBackend as the data plane does, and capture the BackendError
 * of a refused open. Further cases cover port assignment from fixed ports, ranges and host
 * probing, environment limits, stop and cancellation edge cases, destroying the backend, the host
 * cap, and the error texts and failure codes.
 */
#include "sandbox/process.hpp"

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/async/time.hpp"
#include "sandbox/backend.hpp"
#include "support/log_capture.hpp"
#include "support/proc.hpp"
#include "support/coroutine.hpp"
#include "support/temp_dir.hpp"

namespace wardend::sandbox {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testing::TempDir;

// Fixed ids, so refusal messages can be compared against literal texts that spell the id out.
const Uuid first_id = Uuid::parse("00000000-0000-4000-8000-000000000001");
const Uuid second_id = Uuid::parse("00000000-0000-4000-8000-000000000002");

// A workspace that records its own and a background child's pid and its environment in WORKSPACE_DIR,
// then runs `then` (by default it just waits).
std::vector<std::string> recording_workspace(const std::string& then = "exec sleep 300") {
  // The background sleep gives the workspace a second process that must also die at a stop. The
  // env dump is written first, and the pid pair goes to a .tmp file that is then renamed, so
  // whoever sees the .pids file finds both pids complete and the .env file already written. The
  // default `then` execs sleep, so the shell's own pid $$ stays the long-lived workspace process.
  return {"/bin/sh", "-c",
          "d=\"$WORKSPACE_DIR/$WORKSPACE_ID\"; sleep 300 & env > \"$d.env\"; echo \"$$ $!\" > \"$d.tmp\"; "
          "mv \"$d.tmp\" \"$d.pids\"; " + then};
}

// Slurps the whole file through its stream buffer; a file that cannot be opened yields an empty
// string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Waits (up to a generous bound, no assertion on time) for a workspace to have written its record.
bool wait_for(const std::filesystem::path& path) {
  // 2000 checks at 5 ms give roughly ten seconds; the result tells the caller whether the file
  // appeared, leaving any assertion to it.
  for (int i = 0; i < 2000 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(5ms);
  return std::filesystem::exists(path);
}

struct Pids {
  pid_t workspace = 0;
  pid_t background = 0;
};

// A record that never appears only fails the current test through EXPECT_TRUE, and the pids then
// stay 0.
Pids pids_of(const TempDir& root, Uuid id) {
  auto path = root / (id.to_string() + ".pids");
  EXPECT_TRUE(wait_for(path));
  Pids pids;
  // Reads the two whitespace-separated numbers echoed as "$$ $!": the shell first, then its
  // background sleep.
  std::ifstream(path) >> pids.workspace >> pids.background;
  return pids;
}

std::map<std::string, std::string> env_of(const TempDir& root, Uuid id) {
  // Waiting for .pids is what makes the .env file safe to read, because the shell renames the pid
  // record into place only after env has finished writing.
  pids_of(root, id);  // the environment is written before the pids
  std::map<std::string, std::string> env;
  std::istringstream lines(read_file(root / (id.to_string() + ".env")));
  for (std::string line; std::getline(lines, line);) {
    auto eq = line.find('=');
    // Splits at the first '=', so values that contain '=' stay whole; lines with no '=' at all,
    // such as the continuation of a multi-line value, are skipped.
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

// A nullopt command builds a backend with no workspace command configured, so every open on it is
// refused.
std::shared_ptr<ProcessBackend> backend_with(std::optional<std::vector<std::string>> command, const TempDir& root,
                                             PortSource ports) {
  return std::make_shared<ProcessBackend>(std::move(command), root.path(), ports);
}

// Drives the asynchronous stop to completion before returning, so the test can check its effects
// right away.
void stop(const std::shared_ptr<ProcessBackend>& backend, Uuid id) {
  testing::run_coroutine(stop_process_workspace(backend, id));
}

// Dials as the data plane does, through the tier-neutral dialer, and reads what the workspace says until it
// closes the connection. Absent: the dial gave no connection.
std::optional<std::string> dial(const std::shared_ptr<ProcessBackend>& backend, Uuid id) {
  // Wraps the process backend in the WorkspaceBackend that dial_workspace takes, so the dial goes
  // through the same path the data plane uses.
  auto tier = std::make_shared<const WorkspaceBackend>(WorkspaceBackend{backend});
  return testing::run_coroutine([&]() -> asio::awaitable<std::optional<std::string>> {
    auto socket = co_await dial_workspace(tier, id);
    if (!socket) co_return std::nullopt;
    std::string reply;
    // as_tuple turns the end-of-file error into a value rather than an exception, so reply keeps
    // everything received before the workspace closed.
    co_await asio::async_read(*socket, asio::dynamic_buffer(reply), asio::as_tuple(asio::use_awaitable));  // to EOF
    co_return reply;
  }());
}

// A loopback port that nothing listens on right now.
std::uint16_t free_port() {
  // Binding to port 0 lets the kernel pick an unused port; the acceptor closes when the function
  // returns, leaving that port unbound.
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

// Runs `open` and returns the BackendError it throws. If nothing is thrown it records a test
// failure and returns a process error, so the caller's checks still run.
BackendError refusal_of(const std::function<void()>& open) {
  try {
    open();
  } catch (const BackendError& e) {
    return e;
  }
  ADD_FAILURE() << "the open was not refused";
  return BackendError::process("(not refused)");
}

TEST(ProcessBackend, WithoutACommandEveryOpenIsRefusedAsNotConfigured) {
  TempDir root;
  auto backend = backend_with(std::nullopt, root, PortSource::none());
  // With no command configured, the open is refused before anything is spawned or listed.
  auto error = refusal_of([&] { start_process_workspace(*backend, first_id, std::nullopt, std::nullopt, {}); });
  EXPECT_EQ(error.kind(), BackendError::Kind::NotConfigured);
  EXPECT_STREQ(error.what(), "no workspace command is configured for this backend");
  EXPECT_EQ(error.open_failure_code(), proto::OpenFailureCode::NotConfigured);
  EXPECT_EQ(error.open_failure_reason(), "daemon has no workspace command configured");
  EXPECT_EQ(backend->workspace_count(), 0u);
}

// Sets two variables in the daemon's own environment before the start: the DEAMON_-prefixed one
// must be kept from the workspace, while the other is inherited.
TEST(ProcessBackend, TheWorkspaceGetsItsEnvironmentAndTheDaemonsSettingsStayOut) {
  TempDir root;
  ::setenv("DEAMON_ENROLL_TOKEN", "tw_enroll_secret", 1);
  ::setenv("WARDEND_PROCESS_TIER_TEST", "inherited", 1);
  auto backend = backend_with(recording_workspace(), root, PortSource::fixed(free_port()));
  // The request also tries to set the names the backend owns (WORKSPACE_ID, WORKSPACE_DIR, PORT
  // and the token); the checks below show the backend's values win over each of them.
  std::map<std::string, std::string> request = {{"REQUESTED", "yes"},         {"PORT", "1"},
                                                 {"WORKSPACE_ID", "spoofed"},   {"WORKSPACE_DIR", "/spoofed"},
                                                 {"DEAMON_X", "req"},           {"WARDEND_WORKSPACE_TOKEN", "chosen"}};
  start_process_workspace(*backend, first_id, "registry.example/img:1", std::nullopt, request);
  ::unsetenv("DEAMON_ENROLL_TOKEN");
  ::unsetenv("WARDEND_PROCESS_TIER_TEST");

  auto env = env_of(root, first_id);
  EXPECT_EQ(env["WORKSPACE_ID"], first_id.to_string());
  EXPECT_EQ(env["WORKSPACE_DIR"], root.path().string());
  // With a fixed port the backend's assigned port replaces the request's PORT of "1".
  EXPECT_EQ(env["PORT"], std::to_string(backend->endpoint_of(first_id)->port()));
  EXPECT_EQ(env["REQUESTED"], "yes");
  EXPECT_EQ(env["WARDEND_PROCESS_TIER_TEST"], "inherited");
  // Only the daemon's inherited DEAMON_ variables are filtered; a request entry with that prefix
  // reaches the workspace.
  EXPECT_EQ(env["DEAMON_X"], "req");  // the request's own entries pass, whatever their names
  EXPECT_FALSE(env.contains("DEAMON_ENROLL_TOKEN"));
  EXPECT_EQ(backend->endpoint_of(first_id)->address().to_string(), "127.0.0.1");
  // The token that marks the workspace's processes is the daemon's, never the request's, and new at each open.
  const std::string token = env["WARDEND_WORKSPACE_TOKEN"];
  // The token is expected to be exactly 32 lowercase hex digits.
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}"))) << token;
  stop(backend, first_id);
  // Removing the old record makes env_of wait for the next workspace's record instead of reading
  // the previous one at once.
  std::filesystem::remove(root / (first_id.to_string() + ".pids"));
  start_process_workspace(*backend, first_id, std::nullopt, std::nullopt, request);
  EXPECT_NE(env_of(root, first_id)["WARDEND_WORKSPACE_TOKEN"], token);
  stop(backend, first_id);
}

// PortSource::none assigns no endpoint, so the request's own PORT reaches the workspace, and a
// dial returns nothing without logging anything.
TEST(ProcessBackend, WithoutAPortTheRequestsPortPassesAndTheWorkspaceCannotBeDialled) {
  TempDir root;
  auto backend = backend_with(recording_workspace(), root, PortSource::none());
  start_process_workspace(*backend, first_id, std::nullopt, std::nullopt, {{"PORT", "1"}});
  EXPECT_EQ(env_of(root, first_id)["PORT"], "1");
  EXPECT_FALSE(backend->endpoint_of(first_id));
  testing::LogCapture log;
  EXPECT_FALSE(dial(backend, first_id));
  EXPECT_TRUE(log.lines.empty());
  stop(backend, first_id);
}

TEST(ProcessBackend, TheProgramIsFoundOnTheDaemonsPathNotTheRequests) {
  TempDir root;
  // A bare "sh" must be resolved on the daemon's PATH, since the request's PATH of /nonexistent
  // would make the spawn fail; the workspace itself still sees the request's PATH value.
  auto backend = backend_with(std::vector<std::string>{"sh", "-c", "echo \"$PATH\" > \"$WORKSPACE_DIR/path\"; exec /bin/sleep 300"},
                              root, PortSource::none());
  start_process_workspace(*backend, first_id, std::nullopt, std::nullopt, {{"PATH", "/nonexistent"}});
  ASSERT_TRUE(wait_for(root / "path"));
  // The shell creates the file before it writes the line.
  for (int i = 0; i < 500 && read_file(root / "path").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The shell echoes the value it was given, showing the request's PATH was passed on unchanged.
  EXPECT_EQ(read_file(root / "path"), "/nonexistent\n");
  stop(backend, first_id);
}

TEST(ProcessBackend, EnvEntriesThatCannotBePassedOnFailTheOpen) {
  TempDir root;
  // A range backend is used so the refusal comes from the env checks rather than from port
  // assignment.
  auto backend = backend_with(recording_workspace(), root, PortSource::range(8100, 8102));
  struct Case {
    std::string name;
    std::string value;
    std::string problem;
  } cases[] = {
      {"", "x", R"(its name "" is empty or holds "=" or NUL)"},
      {"A=B", "x", R"(its name "A=B" is empty or holds "=" or NUL)"},
      {std::string("A\0B", 3), "x", R"(its name "A\0B" is empty or holds "=" or NUL)"},
      {"GOOD", std::string("x\0y", 3), R"(the value of "GOOD" holds NUL)"},
      {"BIG", std::string(env_string_limit - 4, 'x'),
       R"(the entry of "BIG" takes 131073 bytes, more than the kernel's limit of 131072 bytes for one environment )"
       "string"},
  };
  // Each bad entry is refused with the same prefix, followed by its own problem text, and nothing
  // is left registered. For BIG, the name, '=' and the closing NUL add 5 bytes to a value of
  // env_string_limit - 4, giving the 131073 bytes in the message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.problem);
    auto error = refusal_of([&] { start_process_workspace(*backend, first_id, std::nullopt, std::nullopt, {{c.name, c.value}}); });
    EXPECT_EQ(error.kind(), BackendError::Kind::Process);
    EXPECT_EQ(std::string(error.what()),
              "workspace process error: refusing to open workspace 00000000-0000-4000-8000-000000000001: an entry of "
              "the request's env cannot be passed on: " + c.problem);
    EXPECT_EQ(backend->workspace_count(), 0u);
  }
  // The longest entry the kernel takes reaches the workspace.
  const std::string longest(env_string_limit - 5, 'x');
  // env_string_limit - 5 bytes of value plus "BIG=" and the closing NUL comes to exactly the
  // 131072-byte limit, which is still accepted.
  start_process_workspace(*backend, first_id, std::nullopt, std::nullopt, {{"BIG", longest}});
  EXPECT_EQ(env_of(root, first_id)["BIG"], longest);
  stop(backend, first_id);
}

// What exec accepts follows the stack limit the way the kernel computes it.
TEST(ExecStringsLimit, AQuarterOfTheStackBetween128KiBAnd6MiB) {
  // Each row pairs a stack rlimit with the expected exec limit: a quarter of the stack, capped at
  // 6 MiB and floored at 128 KiB. For example, 8 MiB gives 2 MiB, while 100 MiB and RLIM_INFINITY
  // both give 6 MiB.
  constexpr std::uint64_t kib = 1024, mib = 1024 * kib;
  const std::pair<std::uint64_t, std::size_t> rows[] = {
      {8 * mib, 2 * mib},          // the usual stack
      {16 * mib, 4 * mib},
      {24 * mib, 6 * mib},
      {100 * mib, 6 * mib},        // capped
      {RLIM_INFINITY, 6 * mib},    // no stack limit at all
      {512 * kib, 128 * kib},      // never below 32 pages
      {0, 128 * kib},
  };
  for (const auto& [stack, limit] : rows) {
    SCOPED_TRACE(stack);
    EXPECT_EQ(exec_strings_limit(stack), limit);
  }
}

// Entries that each fit but together exceed what exec takes are refused at the open with the words of the other
// env refusals; a total well inside the limit reaches the workspace whole.
TEST(ProcessBackend, AnEnvironmentTooLargeToExecFailsTheOpen) {
  TempDir root;
  auto backend = backend_with(recording_workspace(), root, PortSource::range(8100, 8102));
  // Each 127 KiB value, plus "Vnn=" and the closing NUL, stays well under the per-string limit, so
  // only the total can fail the open.
  const std::string value(127 * 1024, 'x');
  const std::size_t limit = exec_strings_limit();
  auto request = [&](std::size_t count) {
    std::map<std::string, std::string> env;
    for (std::size_t i = 0; i < count; ++i) env[fmt::format("V{:02}", i)] = value;
    return env;
  };
  // Under an 8 MiB stack the limit is 2097152 bytes; 2097152 / 130048 rounds down to 16, so 17
  // entries total 2210816 bytes, over the limit.
  const std::size_t over = limit / value.size() + 1;  // 17 under the usual 8 MiB stack
  auto error = refusal_of([&] { start_process_workspace(*backend, first_id, std::nullopt, std::nullopt, request(over)); });
  EXPECT_EQ(error.kind(), BackendError::Kind::Process);
  const std::string message = error.what();
  EXPECT_TRUE(message.starts_with("workspace process error: refusing to open workspace "
                                  "00000000-0000-4000-8000-000000000001: the environment cannot be passed on: its "))
      << message;
  EXPECT_TRUE(message.ends_with(fmt::format(
      " bytes, more than the kernel's limit of {} bytes for a new program's arguments and environment together",
      limit)))
      << message;
  EXPECT_EQ(backend->workspace_count(), 0u);

  // This leaves room for exec_strings_reserve plus 64 KiB for the inherited environment and
  // arguments, and counts 16 extra bytes per entry for its name, '=', NUL and pointer, so the
  // total stays below the limit.
  const std::size_t under = (limit - exec_strings_reserve - 65536) / (value.size() + 16);
  start_process_workspace(*backend, first_id, std::nullopt, std::nullopt, request(under));
  auto env = env_of(root, first_id);
  // Every entry of the smaller request arrives in the workspace unchanged.
  for (const auto& [name, sent] : request(under)) EXPECT_EQ(env[name], sent) << name;
  stop(backend, first_id);
}

TEST(ProcessBackend, DialReachesTheWorkspaceAndCloseKillsItsWholeGroup) {
  TempDir root;
  // socat listens on the assigned port and forks for each connection to a shell that echoes one
  // greeting line, so each dial reads that line and then EOF.
  auto backend = backend_with(
      recording_workspace("exec socat TCP-LISTEN:\"$PORT\",bind=127.0.0.1,reuseaddr,fork SYSTEM:'echo hello from $WORKSPACE_ID'"),
      root, PortSource::fixed(free_port()));
  start_process_workspace(*backend, first_id, std::nullopt, std::nullopt, {});
  Pids pids = pids_of(root, first_id);

  std::optional<std::string> reply;
  {
    testing::LogCapture quiet;  // refusals while socat starts up are expected
    // Up to 1000 tries 5 ms apart, because the first dials are refused until socat is listening.
    for (int i = 0; i < 1000 && !reply; ++i) {
      reply = dial(backend, first_id);
      if (!reply) std::this_thread::sleep_for(5ms);
    }
  }
  EXPECT_EQ(reply, "hello from " + first_id.to_string() + "\n");

  testing::LogCapture log;
  stop(backend, first_id);
  // The stop is logged exactly once, with the workspace id.
  EXPECT_EQ(log.matching({"INFO", "daemon_sandbox::process", "stopping workspace", first_id.to_string()}).size(), 1u);
  // Both the shell and its background child must die, which shows the stop reaches the whole
  // group, not only the spawned process.
  EXPECT_TRUE(testing::becomes_dead(pids.workspace));
  EXPECT_TRUE(testing::becomes_dead(pids.background));
  EXPECT_FALSE(has_process_workspace(*backend, first_id));
  // Once stopped, the workspace has no endpoint left to dial.
  EXPECT_FALSE(dial(backend, first_id));
}

TEST(ProcessBackend, AFailedDialIsLogged) {
  TempDir root;
  auto port = free_port();
  auto backend = backend_with(recording_workspace(), root, PortSource::fixed(port));
  start_process_workspace(*backend, first_id, std::nullopt, std::nullopt, {});
  testing::LogCapture log;
  // The workspace only sleeps, so nothing listens on the port and the connection is refused; the
  // failure is logged once as a warning naming the address and the id.
  EXPECT_FALSE(dial(backend, first_id));
  auto warnings = log.matching({"WARN", "daemon_sandbox::backend", "cannot reach the workspace",
                                "(os error 111)", "127.0.0.1:" + std::to_string(port), first_id.to_string()});
  EXPECT_EQ(warnings.size(), 1u) << (log.lines.empty() ? "" : log.lines.front());
  stop(backend, first_id);
}

TEST(ProcessBackend, AFixedPortServesOneWorkspace) {
  TempDir root;
  auto backend = backend_with(recording_workspace(), root, PortSource::fixed(8100));
  testing::LogCapture log;
  start_process_workspace(*backend, first_id, "img", std::nullopt, {});
  EXPECT_EQ(env_of(root, first_id)["PORT"], "8100");
  // The start line records the image, whether a policy was supplied, and the endpoint, all in the
  // quoted forms matched here.
  EXPECT_EQ(log.matching({"INFO", "daemon_sandbox::process", "starting workspace (process backend — NOT isolation)",
                          "image=\"Some(\\\"img\\\")\"", "policy_supplied=false", "endpoint=\"Some(127.0.0.1:8100)\""})
                .size(),
            1u)
      << log.lines.front();

  // A second workspace cannot share a fixed port that is already serving the first, and the
  // refusal maps to RuntimeError.
  auto error = refusal_of([&] { start_process_workspace(*backend, second_id, std::nullopt, std::nullopt, {}); });
  EXPECT_EQ(error.kind(), BackendError::Kind::Process);
  EXPECT_EQ(error.open_failure_code(), proto::OpenFailureCode::RuntimeError);
  EXPECT_EQ(error.open_failure_reason(), "workspace could not be started");
  EXPECT_EQ(std::string(error.what()),
            "workspace process error: refusing to open workspace 00000000-0000-4000-8000-000000000002: "
            "--workspace-port 8100 is already serving workspace 00000000-0000-4000-8000-000000000001, and this "
            "backend has no per-workspace network, so both would resolve to one address and its http/ws/file traffic "
            "would be delivered to the wrong workspace. Use --workspace-port-range for more than one workspace on "
            "this host.");

  // A repeated open of the running workspace succeeds and starts nothing.
  Pids before = pids_of(root, first_id);
  // Re-opening the running workspace with a different env leaves it as it was: still one
  // workspace, with the same shell pid.
  start_process_workspace(*backend, first_id, std::nullopt, std::nullopt, {{"NEW", "1"}});
  EXPECT_EQ(backend->workspace_count(), 1u);
  EXPECT_EQ(pids_of(root, first_id).workspace, before.workspace);

  stop(backend, first_id);
  // The stop freed the fixed port, so the second workspace now gets it.
  start_process_workspace(*backend, second_id, std::nullopt, std::nullopt, {});
  EXPECT_EQ(backend->endpoint_of(second_id)->port(), 8100);
}

TEST(ProcessBackend, ARangeHandsOutTheLowestFreePort) {
  TempDir root;
  // Three ports and four ids: the fourth open is refused until a stop frees a port.
  auto backend = backend_with(std::vector<std::string>{"sleep", "300"}, root, PortSource::range(8100, 8102));
  std::vector<Uuid> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(Uuid::random_v4());
  for (int i = 0; i < 3; ++i) {
    start_process_workspace(*backend, ids[i], std::nullopt, std::nullopt, {});
    EXPECT_EQ(backend->endpoint_of(ids[i])->port(), 8100 + i);
  }
  auto error = refusal_of([&] { start_process_workspace(*backend, ids[3], std::nullopt, std::nullopt, {}); });
  EXPECT_EQ(std::string(error.what()), "workspace process error: refusing to open workspace " + ids[3].to_string() +
                                           ": every port in 8100-8102 is already serving a workspace on this host");
  stop(backend, ids[1]);
  // After ids[1] is stopped, 8101 is the only free port and therefore the lowest, while 8100 and
  // 8102 stay with ids[0] and ids[2].
  start_process_workspace(*backend, ids[3], std::nullopt, std::nullopt, {});
  EXPECT_EQ(backend->endpoint_of(ids[3])->port(), 8101);
}

TEST(ProcessBackend, PortAssignmentEdges) {
  // An empty table, so only the port source and the host's listening sockets decide the result.
  ProcessTable empty;
  struct Case {
    PortSource ports;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {PortSource::none(), std::nullopt},
      {PortSource::fixed(65535), 65535},
      {PortSource::range(65535, 65535), 65535},
      {PortSource::range(9000, 9000), 9000},
  };
  for (const auto& c : cases) {
    auto endpoint = assign_workspace_port(c.ports, empty, first_id);
    EXPECT_EQ(endpoint ? std::optional<std::uint16_t>(endpoint->port()) : std::nullopt, c.port);
  }
  // A reversed range holds no ports, so it is refused with the same text as a range whose ports
  // are all taken.
  auto error = refusal_of([&] { assign_workspace_port(PortSource::range(9001, 9000), empty, first_id); });
  EXPECT_EQ(std::string(error.what()),
            "workspace process error: refusing to open workspace 00000000-0000-4000-8000-000000000001: every port in "
            "9001-9000 is already serving a workspace on this host");
}

// A port something on this host still listens on (a process that outlived its workspace, or any other
// program) is never handed to a workspace: a range passes over it, a fixed port refuses.
TEST(ProcessBackend, APortSomethingListensOnIsNotHandedOut) {
  ProcessTable empty;
  asio::io_context io;
  // The acceptor binds and listens on a kernel-chosen loopback port for as long as it is open,
  // holding that port for the cases below.
  tcp::acceptor holder(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto held = holder.local_endpoint().port();
  struct Case {
    PortSource ports;
    std::string refusal;
  } cases[] = {
      {PortSource::range(held, held), fmt::format("every port in {}-{} is already serving a workspace on this host",
                                                  held, held)},
      {PortSource::fixed(held), fmt::format("--workspace-port {} is already in use on this host by a process that "
                                            "is not one of this daemon's workspaces",
                                            held)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal);
    auto error = refusal_of([&] { assign_workspace_port(c.ports, empty, first_id); });
    EXPECT_EQ(std::string(error.what()),
              "workspace process error: refusing to open workspace 00000000-0000-4000-8000-000000000001: " + c.refusal);
  }
  holder.close();
  // Once the holder is closed, both the range and the fixed source hand out the port it held.
  for (const auto& c : cases) EXPECT_EQ(assign_workspace_port(c.ports, empty, first_id)->port(), held);
}

TEST(ProcessBackend, ASpawnFailureNamesTheProgram) {
  TempDir root;
  // The program is not on PATH, so the spawn fails; the error names the program and the OS error,
  // and nothing is registered.
  auto backend = backend_with(std::vector<std::string>{"no-such-workspace-program"}, root, PortSource::range(8100, 8100));
  auto error = refusal_of([&] { start_process_workspace(*backend, first_id, std::nullopt, std::nullopt, {}); });
  EXPECT_EQ(std::string(error.what()),
            "workspace process error: spawning no-such-workspace-program: No such file or directory (os error 2)");
  EXPECT_EQ(backend->workspace_count(), 0u);
}

TEST(ProcessBackend, StoppingWhatIsNotThereOrHasExitedSucceeds) {
  TempDir root;
  // The workspace writes its pid and exits with status 3 right away, without being stopped.
  auto backend = backend_with(std::vector<std::string>{"sh", "-c", "echo $$ > \"$WORKSPACE_DIR/pid\"; exit 3"}, root,
                              PortSource::none());
  {
    testing::LogCapture log;
    // Stopping an id that was never opened succeeds and logs nothing.
    stop(backend, first_id);
    EXPECT_TRUE(log.lines.empty());
  }
  start_process_workspace(*backend, first_id, std::nullopt, std::nullopt, {});
  ASSERT_TRUE(wait_for(root / "pid"));
  pid_t pid = 0;
  std::ifstream(root / "pid") >> pid;
  ASSERT_TRUE(testing::becomes_dead(pid));
  // Exited by itself: still listed until a close removes it.
  EXPECT_EQ(backend->workspace_ids(), std::vector<Uuid>{first_id});
  // The workspace exited by itself but stays listed until this stop removes it.
  stop(backend, first_id);
  EXPECT_EQ(backend->workspace_count(), 0u);
}

// A stop cancelled while it waits for a keeper that cannot end its tree (a process below it, traced by the test, stays
// a zombie its keeper cannot reap) keeps the workspace's token: a close of the workspace is still to be run, for
// what may carry it, though the table no longer holds it.
TEST(ProcessBackend, AStopCancelledWhileTheKeeperEndsKeepsTheToken) {
  TempDir root;
  auto backend = backend_with(recording_workspace(), root, PortSource::none());
  start_process_workspace(*backend, first_id, std::nullopt, std::nullopt, {});
  const Pids pids = pids_of(root, first_id);
  ASSERT_GT(pids.background, 0);
  // Seizing the background sleep makes the test its tracer; once it is killed, it remains a zombie
  // that its keeper cannot reap until the test waits for it. Where tracing is not permitted, the
  // test is skipped.
  if (::ptrace(PTRACE_SEIZE, pids.background, nullptr, nullptr) != 0) {
    GTEST_SKIP() << "cannot trace a workspace's process: " << std::strerror(errno);
  }
  // On scope exit, kills the traced process and reaps it as its tracer with __WALL, so its keeper
  // can then reap it and nothing is left behind.
  struct Untrace {
    pid_t traced;
    ~Untrace() {
      ::kill(traced, SIGKILL);
      ::waitpid(traced, nullptr, __WALL);  // lets its keeper reap it
    }
  } untrace{pids.background};
  // within gives up after 300 ms and cancels the stop, returning false because the keeper could
  // not finish ending its tree.
  const bool ended = testing::run_coroutine(async::within(300ms, stop_process_workspace(backend, first_id)));
  EXPECT_FALSE(ended) << "the keeper ended its tree though a zombie below it was held";
  // The cancelled stop has already removed the workspace from the table.
  EXPECT_FALSE(has_process_workspace(*backend, first_id));
  // begin_process_close still returns true, so the token is kept and a close can still be run.
  EXPECT_TRUE(begin_process_close(*backend, first_id)) << "the cancelled stop forgot the workspace's token";
}

TEST(ProcessBackend, DroppingTheBackendKillsEveryWorkspace) {
  TempDir root;
  std::vector<Pids> pids;
  {
    // The backend lives only inside this scope; its last shared_ptr goes away at the closing
    // brace, and the loop below checks that this killed both workspaces and their children.
    auto backend = backend_with(recording_workspace(), root, PortSource::none());
    start_process_workspace(*backend, first_id, std::nullopt, std::nullopt, {});
    start_process_workspace(*backend, second_id, std::nullopt, std::nullopt, {});
    pids = {pids_of(root, first_id), pids_of(root, second_id)};
    EXPECT_EQ(backend->workspace_ids(), (std::vector<Uuid>{first_id, second_id}));
  }
  for (const auto& p : pids) {
    EXPECT_TRUE(testing::becomes_dead(p.workspace));
    EXPECT_TRUE(testing::becomes_dead(p.background));
  }
}

TEST(ProcessBackend, AtMost256Workspaces) {
  // No workspace directory is given, and the plain sleep command writes no records, so only the
  // count matters here.
  auto backend = std::make_shared<ProcessBackend>(std::vector<std::string>{"sleep", "300"}, std::nullopt, PortSource::none());
  for (std::size_t i = 0; i < ProcessBackend::max_workspaces; ++i) {
    start_process_workspace(*backend, Uuid::random_v4(), std::nullopt, std::nullopt, {});
  }
  Uuid extra = Uuid::random_v4();
  // One open past max_workspaces is refused, and the message names the 256 cap.
  auto error = refusal_of([&] { start_process_workspace(*backend, extra, std::nullopt, std::nullopt, {}); });
  EXPECT_EQ(std::string(error.what()),
            "workspace process error: refusing to open workspace " + extra.to_string() + ": at the 256-workspace host cap");
}

TEST(BackendError, TextsCodesAndReasons) {
  using Code = proto::OpenFailureCode;
  struct Case {
    BackendError error;
    std::string text;
    Code code;
    std::string reason;
  } cases[] = {
      {BackendError::not_configured(), "no workspace command is configured for this backend", Code::NotConfigured,
       "daemon has no workspace command configured"},
      {BackendError::process("boom"), "workspace process error: boom", Code::RuntimeError, "workspace could not be started"},
      {BackendError::unsupported("gpus"), "unsupported on this backend: gpus", Code::Unsupported,
       "workspace is unsupported on this host"},
      {BackendError::disk_floor("img:1", 1048576, 42949672960ULL, 2),
       "workspace process error: refusing to pull img:1: the cache filesystem has 1048576 B free, below the "
       "42949672960 B floor that guarantees this and up to 2 concurrent pulls finish without ENOSPC; reschedule or "
       "free host disk",
       Code::DiskFloor, "host disk under the image-pull floor (1048576 B free < 42949672960 B)"},
      {BackendError::image_pull("img:1", "manifest unknown"), "workspace process error: cannot pull img:1: manifest unknown",
       Code::ImagePull, "workspace image could not be pulled"},
      {BackendError::host_busy("open net taken"), "workspace process error: open net taken", Code::HostBusy,
       "another workspace is already running on this machine; it shares the machine's network, so only one can run "
       "at a time — stop it first"},
  };
  // Each error's text, open-failure code and reason are checked against the expected values for
  // its kind.
  for (const auto& c : cases) {
    EXPECT_EQ(std::string(c.error.what()), c.text);
    EXPECT_EQ(c.error.open_failure_code(), c.code) << c.text;
    EXPECT_EQ(c.error.open_failure_reason(), c.reason);
  }
}

// The tier operations as the run command, the heartbeat and the stop sweep use them, with no knowledge of
// which tier is behind them.
TEST(WorkspaceBackend, OperationsReachTheProcessTier) {
  TempDir root;
  // make_process_backend returns the tier-neutral WorkspaceBackend, and the free functions below
  // are called on it without naming the tier.
  auto backend = make_process_backend(recording_workspace(), root.path(), PortSource::none());
  EXPECT_EQ(isolation_tier(*backend), proto::IsolationTier::Process);
  // begin_close returns false for an id the tier does not hold, so no close is run.
  EXPECT_FALSE(begin_close(*backend, first_id));  // not held: the close is dropped

  testing::run_coroutine(open_workspace(backend, OpenRequest{first_id, std::nullopt, std::nullopt, {}}));
  testing::run_coroutine(open_workspace(backend, OpenRequest{second_id, std::nullopt, std::nullopt, {}}));
  auto first = pids_of(root, first_id);
  auto second = pids_of(root, second_id);
  EXPECT_EQ(live_workspace_ids(*backend), (std::vector<Uuid>{first_id, second_id}));
  EXPECT_EQ(workspace_count(*backend), 2u);

  // begin_close must succeed before close_workspace is run; only then is the first workspace's
  // process killed.
  EXPECT_TRUE(begin_close(*backend, first_id));
  testing::run_coroutine(close_workspace(backend, first_id));
  EXPECT_TRUE(testing::becomes_dead(first.workspace));
  EXPECT_EQ(live_workspace_ids(*backend), std::vector<Uuid>{second_id});
  // The second workspace is still running, so nothing is offered as an exit candidate.
  EXPECT_TRUE(exit_candidates(*backend).empty());
  // Only checks that reconciling with one live workspace completes.
  testing::run_coroutine(reconcile_workspaces(backend));

  // close_all_workspaces ends the remaining workspace and its child, leaving the count at zero.
  testing::run_coroutine(close_all_workspaces(backend));
  EXPECT_TRUE(testing::becomes_dead(second.workspace));
  EXPECT_TRUE(testing::becomes_dead(second.background));
  EXPECT_EQ(workspace_count(*backend), 0u);
}

}  // namespace
}  // namespace wardend::sandbox
