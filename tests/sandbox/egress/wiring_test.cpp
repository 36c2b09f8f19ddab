/*
 * Tests the egress wiring of a workspace: the /30 subnet and interface names each index gets,
 * lowest-free index allocation in an EgressTable, the eleven `ip` commands that build a veth pair,
 * and the error text from running a command. Teardown, release and wiring are run against fake
 * `ip` and `nft` scripts placed first on PATH. These scripts append every call to one log file, so
 * a test can check which commands ran and in what order, or that none ran at all.
 */
#include "sandbox/egress/wiring.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "sandbox/backend.hpp"
#include "support/coroutine.hpp"
#include "support/env.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace wardend::sandbox::egress {
namespace {

using wardend::testing::ScopedEnv;
using wardend::testing::SyncLogCapture;
using wardend::testing::TempDir;

using wardend::testing::file_text;

// Writes an executable shell script. Because ASSERT_EQ sits in a void helper, a failed chmod only
// returns from this helper, and the calling test goes on.
void write_program(const std::filesystem::path& path, const std::string& body) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

// Zero-pads n into the last UUID group, so id(1) gives 00000000-0000-4000-8000-000000000001.
Uuid id(int n) { return Uuid::parse(fmt::format("00000000-0000-4000-8000-{:012}", n)); }

TEST(EgressSubnetTest, AddressesAndNamesOfAnIndex) {
  struct Row {
    std::uint32_t n;
    std::string network, host, workspace, broadcast;
  };
  const std::vector<Row> rows = {
      {0, "10.83.0.0", "10.83.0.1", "10.83.0.2", "10.83.0.3"},
      {1, "10.83.0.4", "10.83.0.5", "10.83.0.6", "10.83.0.7"},
      {63, "10.83.0.252", "10.83.0.253", "10.83.0.254", "10.83.0.255"},
      {64, "10.83.1.0", "10.83.1.1", "10.83.1.2", "10.83.1.3"},
      {16383, "10.83.255.252", "10.83.255.253", "10.83.255.254", "10.83.255.255"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.n);
    const SubnetAddresses a = subnet_addresses(row.n);
    EXPECT_EQ(a.network.to_string(), row.network);
    EXPECT_EQ(a.host.to_string(), row.host);
    EXPECT_EQ(a.workspace.to_string(), row.workspace);
    EXPECT_EQ(a.broadcast.to_string(), row.broadcast);
  }
  EXPECT_EQ(host_veth_name(12), "twv12");
  EXPECT_EQ(workspace_veth_name(12), "twp12");
  EXPECT_EQ(netns_handle_name(12), "tw12");
  EXPECT_EQ(netns_handle_path(12), "/var/run/netns/tw12");
  EXPECT_EQ(egress_table_name(12), "twws12");
}

// Allocation takes the lowest index missing from `used` and inserts it. With {0,2} used it returns
// 1, then 3, and once 0 is freed it returns 0 again.
TEST(EgressSubnetTest, LowestFreeIndexFirst) {
  EgressTable table;
  table.used = {0, 2};
  EXPECT_EQ(allocate_egress_subnet(table), 1u);
  EXPECT_EQ(allocate_egress_subnet(table), 3u);
  table.used.erase(0);
  EXPECT_EQ(allocate_egress_subnet(table), 0u);
  EXPECT_EQ(table.used, (std::set<std::uint32_t>{0, 1, 2, 3}));

  // Fills every index so the next allocation must throw rather than return an out-of-range index.
  for (std::uint32_t n = 0; n < egress_subnet_count; ++n) table.used.insert(n);
  try {
    allocate_egress_subnet(table);
    ADD_FAILURE() << "allocated beyond the last index";
  } catch (const BackendError& e) {
    EXPECT_EQ(e.text(), "all 16384 egress subnets are in use");
  }
  table.used.erase(16383);
  EXPECT_EQ(allocate_egress_subnet(table), 16383u);
}

TEST(EgressSubnetTest, TheElevenVethCommands) {
  using Argv = std::vector<std::string>;
  // The peer moves into the namespace of pid 4242. Every later command on it goes through the
  // named handle tw0, where it is renamed eth0 and routed through the host end.
  EXPECT_EQ(veth_commands(0, 4242),
            (std::vector<Argv>{
                {"ip", "link", "add", "twv0", "type", "veth", "peer", "name", "twp0"},
                {"ip", "link", "set", "twv0", "alias", "made by wardend"},
                {"ip", "link", "set", "twp0", "alias", "made by wardend"},
                {"ip", "link", "set", "twp0", "netns", "4242"},
                {"ip", "addr", "add", "10.83.0.1/30", "dev", "twv0"},
                {"ip", "link", "set", "twv0", "up"},
                {"ip", "-n", "tw0", "link", "set", "twp0", "name", "eth0"},
                {"ip", "-n", "tw0", "addr", "add", "10.83.0.2/30", "dev", "eth0"},
                {"ip", "-n", "tw0", "link", "set", "eth0", "up"},
                {"ip", "-n", "tw0", "link", "set", "lo", "up"},
                {"ip", "-n", "tw0", "route", "add", "default", "via", "10.83.0.1"},
            }));
  const auto commands = veth_commands(16383, 7);
  ASSERT_EQ(commands.size(), 11u);
  EXPECT_EQ(commands[4], (Argv{"ip", "addr", "add", "10.83.255.253/30", "dev", "twv16383"}));
  EXPECT_EQ(commands[10], (Argv{"ip", "-n", "tw16383", "route", "add", "default", "via", "10.83.255.253"}));
}

class EgressCommandTest : public ::testing::Test {
 protected:
  // The text of the BackendError `body` ends with ("" when it succeeds).
  template <class T>
  std::string failure(boost::asio::awaitable<T> body) {
    try {
      wardend::testing::run(rt_, std::move(body));
    } catch (const BackendError& e) {
      return e.text();
    }
    return "";
  }

  // Fake "ip" and "nft" that append their arguments to one log, list every table as one carrying the daemon's
  // mark (handle 7), and fail their deletes when `fail` is set.
  void fake_tools(bool fail) {
    // Listing a table prints it with handle 7 and the daemon's comment, filling in family and name
    // from $4 and $5. That listing exits 0 even when `fail` is set, so only link deletes and table
    // deletes fail with exit 2.
    for (const char* tool : {"ip", "nft"}) {
      write_program(dir_ / "bin" / tool,
                    std::string("echo \"") + tool + " $*\" >> \"" + (dir_ / "calls").string() + "\"\n" +
                        "case \"$*\" in -a\\ list\\ table*) printf 'table %s %s { # handle 7\\n\\tcomment \"made by "
                        "wardend\"\\n}\\n' \"$4\" \"$5\"; exit 0;; esac\n" +
                        (fail ? std::string("echo \"no such object\" >&2; exit 2") : ""));
    }
  }
  std::string calls() { return file_text(dir_ / "calls"); }

  TempDir dir_;
  // This initializer reads dir_, so it relies on dir_ being declared, and therefore constructed,
  // before it.
  ScopedEnv path_{{{"PATH", (dir_ / "bin").string() + ":/usr/bin:/bin"}}};
  async::Runtime rt_{2};
};

TEST_F(EgressCommandTest, CommandOutcomes) {
  // Empty argv and a missing program fail before anything runs. A nonzero exit reports stderr
  // trimmed of surrounding whitespace, and ignores stdout. Stderr on exit 0 is still success.
  EXPECT_EQ(failure(run_egress_command({})), "an empty egress command");
  EXPECT_EQ(failure(run_egress_command({"wardend-no-such-tool", "x"})),
            "spawning wardend-no-such-tool: No such file or directory (os error 2)");
  EXPECT_EQ(failure(run_egress_command({"sh", "-c", "echo out; printf ' \\n  it broke\\t\\n' >&2; exit 3"})),
            "`sh -c echo out; printf ' \\n  it broke\\t\\n' >&2; exit 3` failed: it broke");
  EXPECT_EQ(failure(run_egress_command({"sh", "-c", "echo fine >&2"})), "");
}

// The failed link delete is only logged at debug level, and the table is still listed and deleted
// by the handle the listing reported. A failed table delete is a warning, yet teardown as a whole
// succeeds.
TEST_F(EgressCommandTest, TeardownRunsBothStepsWhateverTheFirstDid) {
  fake_tools(true);
  SyncLogCapture logs("debug");
  EXPECT_EQ(failure(teardown_egress(5)), "");
  EXPECT_EQ(calls(), "ip link del twv5\nnft -a list table inet twws5\nnft delete table inet handle 7\n");
  EXPECT_EQ(logs.count({"DEBUG daemon_sandbox::egress: egress teardown step failed (may already be gone)",
                        "error=\"`ip link del twv5` failed: no such object\""}),
            1u);
  EXPECT_EQ(logs.count({"WARN daemon_sandbox::egress: could not delete a table this daemon made; it stays known as "
                        "its own table=\"inet twws5\"",
                        "error=\"`nft delete table inet handle 7` failed: no such object\""}),
            1u);
}

TEST_F(EgressCommandTest, ReleaseFreesOnlyWhatTheWorkspaceHeld) {
  fake_tools(false);
  EgressTable table;
  std::mutex mutex;
  table.used = {0, 1};
  table.by_workspace = {{id(1), 1}};
  // The ref points at a table and mutex that both live past every call below.
  const EgressTableRef ref{&table, &mutex};

  // No wiring for this workspace: no command at all.
  EXPECT_EQ(failure(release_workspace_egress(ref, id(2))), "");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "calls"));

  EXPECT_EQ(failure(release_workspace_egress(ref, id(1))), "");
  EXPECT_EQ(calls(), "ip link del twv1\nnft -a list table inet twws1\nnft delete table inet handle 7\n");
  // Release tears down index 1, then removes it from both `used` and `by_workspace`.
  EXPECT_EQ(table.used, std::set<std::uint32_t>{0});
  EXPECT_TRUE(table.by_workspace.empty());
}

// Resolver files are written before the running check, so a stopped container still gets
// resolv.conf but takes no index and runs no tool.
TEST_F(EgressCommandTest, WiringWithoutARunningContainerTakesNoIndex) {
  fake_tools(false);
  EgressTable table;
  std::mutex mutex;
  std::filesystem::create_directories(dir_ / "rootfs");
  EXPECT_EQ(failure(wire_workspace_egress(EgressTableRef{&table, &mutex}, id(1), dir_ / "rootfs", std::nullopt,
                                          {})),
            "the container is not running, so it has no namespace to wire");
  // The resolvers were written first; nothing was allocated or run.
  EXPECT_TRUE(file_text(dir_ / "rootfs" / "etc" / "resolv.conf").starts_with("nameserver "));
  EXPECT_TRUE(table.used.empty());
  EXPECT_TRUE(table.by_workspace.empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "calls"));

  // Given a pid, a missing rootfs fails at opening it, and again no index is taken.
  EXPECT_TRUE(failure(wire_workspace_egress(EgressTableRef{&table, &mutex}, id(1), dir_ / "no-rootfs", 1, {}))
                  .starts_with("opening rootfs "));
  EXPECT_TRUE(table.used.empty());
}

}  // namespace
}  // namespace wardend::sandbox::egress
