// The egress wiring against the real kernel: a workspace wired into a stand-in container's network namespace,
// traffic to an allowlisted and a non-allowlisted port, and the teardown. Needs root, ip and nft.
//
// Nothing here touches the host's network or its /var/run/netns: the outer test re-runs this binary's
// `EgressWiringInside` tests under "unshare --net --mount", where the wiring's "host" namespace is a private
// one, /run is a private tmpfs, and the container and the outside world are two more namespaces held by child
// processes of the test. Everything dies with those processes; the test still deletes what it created by name.
// IPv4 forwarding, too, is this private namespace's own switch.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/process.hpp"
#include "sandbox/backend.hpp"
#include "sandbox/egress/wiring.hpp"
#include "sandbox/runtime_probe.hpp"
#include "support/coroutine.hpp"
#include "support/env.hpp"
#include "support/log_capture.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"
#include "support/require.hpp"

namespace wardend::sandbox::egress {
namespace {

namespace asio = boost::asio;
using wardend::testing::connects_from;
using wardend::testing::datagram_answered_from;
using wardend::testing::listen_in;
using wardend::testing::NamespaceHolder;
using wardend::testing::packet_arrives;
using wardend::testing::ScopedEnv;
using wardend::testing::sh;
using wardend::testing::TinyServer;
using wardend::testing::SyncLogCapture;
using wardend::testing::TempDir;

constexpr const char* kInsideMarker = "WARDEND_EGRESS_WIRING_INSIDE";

using wardend::testing::file_text;

TEST(EgressWiringRootTest, WiringInPrivateNamespaces) {
  if (!testing::require(testing::root, testing::program("ip"), testing::program("nft"), testing::program("unshare"),
                        testing::program("nsenter"))) {
    return;
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  process::Command command;
  command.argv = {"unshare", "--net", "--mount", "--propagation", "private", "--", self,
                  "--gtest_filter=EgressWiringInside.*"};
  command.env = process::Environment::inherited();
  // The namespace the inner run must not be in: ours.
  struct stat mine {};
  ASSERT_EQ(::stat("/proc/self/ns/net", &mine), 0);
  command.env->set(kInsideMarker, std::to_string(mine.st_ino));
  process::Output run = process::output(command);
  EXPECT_TRUE(run.status.success()) << process::describe(run.status) << "\n" << run.out << run.err;
  EXPECT_EQ(run.out.find("[  SKIPPED ]"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("[  PASSED  ] 8 tests."), std::string::npos) << run.out;
}

// Stand-ins for `tool` on the PATH (kept while the object lives): a shell body runs first, then the real tool.
class WrappedTool {
 public:
  WrappedTool(const std::filesystem::path& dir, const std::string& tool, const std::string& body) {
    const auto bin = dir / ("bin-" + tool);
    std::filesystem::create_directories(bin);
    const std::string real = find_on_path(tool)->string();  // before the PATH leads to the stand-in
    std::ofstream(bin / tool) << "#!/bin/sh\n" << body << "\nexec " << real << " \"$@\"\n";
    std::filesystem::permissions(bin / tool, std::filesystem::perms(0755));
    path_.emplace(ScopedEnv::Vars{{"PATH", bin.string() + ":" + std::string(std::getenv("PATH"))}});
  }

 private:
  std::optional<ScopedEnv> path_;
};

void set_forwarding(const std::string& value) { std::ofstream("/proc/sys/net/ipv4/ip_forward") << value; }

Uuid id(int n) { return Uuid::parse(fmt::format("00000000-0000-4000-8000-{:012}", n)); }

class EgressWiringInside : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv(kInsideMarker) == nullptr) {
      GTEST_SKIP() << "runs only inside the private namespaces EgressWiringRootTest makes";
    }
    // Never in the namespace of the test that started us, whatever went wrong in between.
    struct stat mine {};
    ASSERT_EQ(::stat("/proc/self/ns/net", &mine), 0);
    ASSERT_NE(std::to_string(mine.st_ino), std::getenv(kInsideMarker)) << "not in a private network namespace";
    // A private /run, so that the handles land in a /var/run/netns of our own.
    static bool mounted = false;
    if (!mounted) {
      ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0) << std::strerror(errno);
      mounted = true;
    }
    ASSERT_TRUE(sh("ip link set lo up").status.success());

    // The outside world: 203.0.113.1 in a namespace of its own, reached over the pair tst0/tst1 from here.
    outside_ = std::make_unique<NamespaceHolder>();
    ASSERT_TRUE(sh("ip link add tst0 type veth peer name tst1 && ip link set tst1 netns " +
                   std::to_string(outside_->pid()) +
                   " && ip addr add 203.0.113.254/24 dev tst0 && ip link set tst0 up")
                    .status.success());
    ASSERT_TRUE(outside_->run("ip addr add 203.0.113.1/24 dev tst1 && ip link set tst1 up && ip link set lo up")
                    .status.success());
    container_ = std::make_unique<NamespaceHolder>();
  }
  void TearDown() override {
    if (std::getenv(kInsideMarker) == nullptr) return;
    sh("ip link del tst0 2>/dev/null");
    container_.reset();
    outside_.reset();
  }

  template <class T>
  std::string failure(asio::awaitable<T> body) {
    try {
      wardend::testing::run(rt_, std::move(body));
    } catch (const BackendError& e) {
      return e.text();
    }
    return "";
  }

  std::unique_ptr<NamespaceHolder> outside_;
  std::unique_ptr<NamespaceHolder> container_;
  TempDir dir_;
  EgressTable table_;
  std::mutex mutex_;
  EgressTableRef ref_{&table_, &mutex_};
  async::Runtime rt_{2};
};

TEST_F(EgressWiringInside, AllowlistedPortReachableOthersNotUntilTeardown) {
  const int allowed = listen_in(outside_->netns(), "203.0.113.1", 8080);
  const int other = listen_in(outside_->netns(), "203.0.113.1", 8081);
  const int host_port = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in any = wardend::testing::ipv4("0.0.0.0", 8082);
  ASSERT_EQ(::bind(host_port, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(::listen(host_port, 8), 0);
  std::filesystem::create_directories(dir_ / "rootfs");

  set_forwarding("0");
  const std::vector<AllowlistRule> rules = {{{asio::ip::make_address_v4("203.0.113.1")}, 8080}};
  std::uint32_t n = 99;
  {
    SyncLogCapture logs("info");
    n = wardend::testing::run(rt_, wire_workspace_egress(ref_, id(1), dir_ / "rootfs", container_->pid(), rules));
    EXPECT_EQ(logs.count({"INFO daemon_sandbox::egress: workspace egress shaped subnet=0 endpoints=1"}), 1u);
  }
  ASSERT_EQ(n, 0u);
  EXPECT_EQ(table_.used, std::set<std::uint32_t>{0});
  EXPECT_EQ(table_.by_workspace, (std::map<Uuid, std::uint32_t>{{id(1), 0}}));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(netns_handle_path(0))));
  EXPECT_EQ(file_text("/proc/sys/net/ipv4/ip_forward"), "1\n");
  EXPECT_TRUE(sh("nft list table ip twfwd").status.success());
  EXPECT_TRUE(file_text(dir_ / "rootfs" / "etc" / "resolv.conf").starts_with("nameserver "));

  // Both ends of the pair, their /30 and the route; the table.
  EXPECT_NE(sh("ip -4 addr show dev twv0").out.find("inet 10.83.0.1/30"), std::string::npos);
  EXPECT_NE(container_->run("ip -4 addr show dev eth0").out.find("inet 10.83.0.2/30"), std::string::npos);
  EXPECT_NE(container_->run("ip route show default").out.find("default via 10.83.0.1 dev eth0"), std::string::npos);
  const process::Output listed = sh("nft list table inet twws0");
  EXPECT_TRUE(listed.status.success()) << listed.err;
  EXPECT_NE(listed.out.find("ip saddr 10.83.0.2 ip daddr 203.0.113.1 tcp dport 8080 accept"), std::string::npos)
      << listed.out;

  // The allowlisted port answers, masqueraded behind this namespace's address; the others are dropped, this
  // "host" itself included.
  EXPECT_TRUE(connects_from(container_->netns(), "203.0.113.1", 8080));
  sockaddr_in peer{};
  socklen_t peer_len = sizeof peer;
  const int accepted = ::accept4(allowed, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  EXPECT_STREQ(text, "203.0.113.254");
  ::close(accepted);
  EXPECT_FALSE(connects_from(container_->netns(), "203.0.113.1", 8081));
  EXPECT_FALSE(connects_from(container_->netns(), "10.83.0.1", 8082));

  // Teardown: the pair (both ends), the table and the index go.
  EXPECT_EQ(failure(release_workspace_egress(ref_, id(1))), "");
  EXPECT_FALSE(sh("ip link show twv0 2>/dev/null").status.success());
  EXPECT_FALSE(container_->run("ip link show eth0 2>/dev/null").status.success());
  EXPECT_FALSE(sh("nft list table inet twws0 2>/dev/null").status.success());
  EXPECT_TRUE(table_.used.empty());
  EXPECT_TRUE(table_.by_workspace.empty());
  EXPECT_FALSE(connects_from(container_->netns(), "203.0.113.1", 8080));
  // Forwarding, switched on by the wiring, is off again with no workspace left, and its guard gone with it.
  EXPECT_EQ(file_text("/proc/sys/net/ipv4/ip_forward"), "0\n");
  EXPECT_FALSE(sh("nft list table ip twfwd 2>/dev/null").status.success());

  ::close(allowed);
  ::close(other);
  ::close(host_port);
}

TEST_F(EgressWiringInside, AFailedStepUndoesTheWiringAndFreesTheIndex) {
  struct Row {
    std::string tool;
    std::string wrapper;  // the stand-in's shell body before it hands over to the real tool
    std::string error;
  };
  const std::vector<Row> rows = {
      {"ip", "case \"$*\" in *'name eth0'*) echo 'rename refused ' >&2; exit 1;; esac",
       "`ip -n tw0 link set twp0 name eth0` failed: rename refused"},
      {"nft", "case \"$1\" in -f) cat > /dev/null; echo 'Error: no nf_tables here' >&2; exit 1;; esac",
       "nft rejected the ruleset: Error: no nf_tables here"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.tool);
    WrappedTool tool(dir_.path(), row.tool, row.wrapper);
    std::filesystem::create_directories(dir_ / "rootfs");
    table_.used = {1};  // another workspace's index stays untouched

    SyncLogCapture logs("debug");
    EXPECT_EQ(failure(wire_workspace_egress(ref_, id(2), dir_ / "rootfs", container_->pid(), {})), row.error);
    EXPECT_EQ(table_.used, std::set<std::uint32_t>{1});
    EXPECT_TRUE(table_.by_workspace.empty());
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(netns_handle_path(0))));
    EXPECT_FALSE(sh("ip link show twv0 2>/dev/null").status.success());
    const std::string links = container_->run("ip -o link show").out;
    EXPECT_EQ(links.find("twp0"), std::string::npos) << links;
    EXPECT_EQ(links.find("eth0"), std::string::npos) << links;
    EXPECT_FALSE(sh("nft list table inet twws0 2>/dev/null").status.success());
    // The table delete of the teardown, when there is one, finds nothing to delete.
    EXPECT_EQ(logs.count({"could not delete a table"}), 0u);
  }
}

// One of index 0's names held by what this run did not make (another daemon's veth or table, an operator's
// named namespace): the wiring passes over the index, says so once, serves the workspace on index 1, and
// leaves what it found exactly as it was, through the release too.
TEST_F(EgressWiringInside, ATakenIndexIsPassedOverAndLeftAlone) {
  struct Row {
    std::string name;
    std::string make;     // the shell line that takes the name
    std::string check;    // succeeds while what it made is still there, unchanged
    std::string remove;
    std::string holder;   // how the warning names it
  };
  const std::vector<Row> rows = {
      {"a veth twv0", "ip link add twv0 type veth peer name tstp0 && ip addr add 10.83.0.1/30 dev twv0",
       "ip -4 addr show dev twv0 | grep -q 'inet 10.83.0.1/30' && ip link show tstp0", "ip link del twv0",
       "holder=\"link twv0\""},
      {"a link twp0", "ip link add twp0 type veth peer name tstq0", "ip link show twp0 && ip link show tstq0",
       "ip link del twp0", "holder=\"link twp0\""},
      {"a handle left as a link", "mkdir -p /var/run/netns && ln -s /proc/1/ns/net /var/run/netns/tw0",
       "test \"$(readlink /var/run/netns/tw0)\" = /proc/1/ns/net", "rm /var/run/netns/tw0",
       "holder=\"netns handle /var/run/netns/tw0\""},
      {"a named namespace tw0", "ip netns add tw0", "ip netns list | grep -qx 'tw0.*' && mountpoint -q /var/run/netns/tw0",
       "ip netns del tw0", "holder=\"netns handle /var/run/netns/tw0\""},
      {"an nft table twws0", "nft add table inet twws0 && nft add chain inet twws0 mine",
       "nft list chain inet twws0 mine", "nft delete table inet twws0", "holder=\"nft table inet twws0\""},
  };
  std::filesystem::create_directories(dir_ / "rootfs");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(sh(row.make).status.success());
    table_ = EgressTable{};
    SyncLogCapture logs("info");
    const std::string warning = "WARN daemon_sandbox::egress: an egress subnet's names are held by what this daemon "
                                "did not make; passing over it subnet=0 ";
    for (int round = 0; round < 2; ++round) {
      std::uint32_t n = 99;
      EXPECT_NO_THROW(
          n = wardend::testing::run(rt_, wire_workspace_egress(ref_, id(3), dir_ / "rootfs", container_->pid(), {})));
      EXPECT_EQ(n, 1u);
      EXPECT_EQ(table_.used, std::set<std::uint32_t>{1});
      EXPECT_NE(container_->run("ip -4 addr show dev eth0").out.find("inet 10.83.0.6/30"), std::string::npos);
      EXPECT_TRUE(sh(row.check).status.success()) << "what was there changed";
      // Said once, however often the index is passed over.
      EXPECT_EQ(logs.count({warning + row.holder}), 1u);
      EXPECT_EQ(failure(release_workspace_egress(ref_, id(3))), "");
      EXPECT_TRUE(sh(row.check).status.success()) << "the release took down what was there";
      EXPECT_FALSE(sh("ip link show twv1 2>/dev/null").status.success());
    }
    EXPECT_EQ(logs.count({"an egress subnet's names are held"}), 1u);
    wardend::testing::run(rt_, restore_host_forwarding(ref_));
    sh(row.remove);
  }
}

// What reaches the workspace from outside, and what the host forwards for others, with forwarding off before the
// first wiring (the daemon switches it on, behind its guard) and on (the operator's, left as it was). Whatever
// forwarding the host does, nothing new gets into the workspace, not even from an allowlisted address and port.
// A private network behind this host stays out of reach from outside unless the host routed it before.
TEST_F(EgressWiringInside, NothingComesInAndTheHostRoutesNoMoreThanBefore) {
  NamespaceHolder behind;
  ASSERT_TRUE(sh("ip link add tsb0 type veth peer name tsb1 && ip link set tsb1 netns " + std::to_string(behind.pid()) +
                 " && ip addr add 192.168.77.1/24 dev tsb0 && ip link set tsb0 up")
                  .status.success());
  ASSERT_TRUE(behind.run("ip addr add 192.168.77.2/24 dev tsb1 && ip link set tsb1 up && ip link set lo up && "
                         "ip route add default via 192.168.77.1")
                  .status.success());
  ASSERT_TRUE(outside_->run("ip route add 10.83.0.0/16 via 203.0.113.254 && "
                            "ip route add 192.168.77.0/24 via 203.0.113.254")
                  .status.success());
  const int database = listen_in(behind.netns(), "192.168.77.2", 5432);
  const int allowed = listen_in(outside_->netns(), "203.0.113.1", 8080);
  const int served = listen_in(container_->netns(), "0.0.0.0", 8080);
  std::filesystem::create_directories(dir_ / "rootfs");
  // The workspace may reach 203.0.113.1 on 8080 (its listener), 8443 and 8444; the outside host tries to come in
  // from one of the latter two, and from a port no rule names.
  const auto outside = asio::ip::make_address_v4("203.0.113.1");
  const std::vector<AllowlistRule> rules = {{{outside}, 8080}, {{outside}, 8443}, {{outside}, 8444}};
  struct Row {
    std::string before;
    bool behind_reachable;   // while the workspace runs
    std::uint16_t source;    // an allowlisted port the outside host comes in from, one per row: a connection of
                             // an earlier row may still hold its address pair
  };
  for (const Row& row : {Row{"0", false, 8443}, Row{"1", true, 8444}}) {
    SCOPED_TRACE("forwarding before: " + row.before);
    set_forwarding(row.before);
    EXPECT_EQ(connects_from(outside_->netns(), "192.168.77.2", 5432), row.behind_reachable);

    const std::uint32_t n =
        wardend::testing::run(rt_, wire_workspace_egress(ref_, id(4), dir_ / "rootfs", container_->pid(), rules));
    ASSERT_EQ(n, 0u);
    EXPECT_EQ(file_text("/proc/sys/net/ipv4/ip_forward"), "1\n");
    EXPECT_TRUE(connects_from(container_->netns(), "203.0.113.1", 8080));
    EXPECT_EQ(connects_from(outside_->netns(), "192.168.77.2", 5432), row.behind_reachable);
    EXPECT_FALSE(connects_from(outside_->netns(), "10.83.0.2", 8080, std::pair{"203.0.113.1", row.source}));
    EXPECT_FALSE(connects_from(outside_->netns(), "10.83.0.2", 8080));

    EXPECT_EQ(failure(release_workspace_egress(ref_, id(4))), "");
    EXPECT_EQ(file_text("/proc/sys/net/ipv4/ip_forward"), row.before + "\n");
    wardend::testing::run(rt_, restore_host_forwarding(ref_));
    EXPECT_EQ(file_text("/proc/sys/net/ipv4/ip_forward"), row.before + "\n");
    EXPECT_FALSE(sh("nft list table ip twfwd 2>/dev/null").status.success());
    EXPECT_EQ(connects_from(outside_->netns(), "192.168.77.2", 5432), row.behind_reachable);
    // What the accepted connections left queued goes before the next row.
    for (int fd : {allowed, served}) {
      while (true) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) != 1) break;
        ::close(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
      }
    }
  }
  set_forwarding("0");
  ::close(database);
  ::close(allowed);
  ::close(served);
  sh("ip link del tsb0 2>/dev/null");
}

// This host itself, from any of its addresses, gets nothing new into the workspace: a SYN, a datagram and an echo
// request are dropped on their way out, as from anywhere else. And nothing leaves the workspace's veth under a
// source address it made up, neither to the host nor through it, with the operator's forwarding on and so no
// guard behind the workspace's table. Each packet arrives once that table is gone.
TEST_F(EgressWiringInside, TheHostSendsNothingInAndNoMadeUpSourceGetsOut) {
  for (const std::string& ns : {std::string("/proc/self/ns/net"), outside_->netns()}) {
    wardend::testing::NetnsScope scope(ns);
    for (const char* conf : {"all", "default"}) {
      std::ofstream(fmt::format("/proc/sys/net/ipv4/conf/{}/rp_filter", conf)) << "0" << std::flush;
    }
  }
  set_forwarding("1");
  std::filesystem::create_directories(dir_ / "rootfs");
  const std::vector<AllowlistRule> rules = {{{asio::ip::make_address_v4("203.0.113.1")}, 8080}};
  ASSERT_EQ(wardend::testing::run(rt_, wire_workspace_egress(ref_, id(6), dir_ / "rootfs", container_->pid(), rules)),
            0u);
  ASSERT_TRUE(container_->run("ip addr add 10.99.0.5/32 dev eth0 && ip addr add 10.83.0.6/32 dev eth0 && "
                              "echo 0 > /proc/sys/net/ipv4/conf/all/rp_filter")
                  .status.success());

  const std::string host = "/proc/self/ns/net";
  const std::string workspace = container_->netns();
  const std::string outside = outside_->netns();
  struct Row {
    std::string from;
    std::string to;
    int protocol;
    const char* source;
    const char* address;
    std::uint16_t port;
  };
  const std::vector<Row> rows = {
      {host, workspace, IPPROTO_TCP, "10.83.0.1", "10.83.0.2", 8080},
      {host, workspace, IPPROTO_UDP, "10.83.0.1", "10.83.0.2", 8080},
      {host, workspace, IPPROTO_ICMP, "10.83.0.1", "10.83.0.2", 0},
      {host, workspace, IPPROTO_TCP, "203.0.113.254", "10.83.0.2", 8080},
      {host, workspace, IPPROTO_UDP, "203.0.113.254", "10.83.0.2", 8080},
      {host, workspace, IPPROTO_ICMP, "203.0.113.254", "10.83.0.2", 0},
      {workspace, outside, IPPROTO_TCP, "10.99.0.5", "203.0.113.1", 8080},
      {workspace, outside, IPPROTO_UDP, "10.83.0.6", "203.0.113.1", 8080},
      {workspace, host, IPPROTO_UDP, "10.99.0.5", "10.83.0.1", 9999},
      {workspace, host, IPPROTO_UDP, "10.83.0.6", "203.0.113.254", 9999},
  };
  for (const bool table : {true, false}) {
    if (!table) {
      ASSERT_TRUE(sh("nft delete table inet twws0").status.success());
    }
    for (const auto& row : rows) {
      SCOPED_TRACE(fmt::format("{} from {} to {}:{}{}", row.protocol, row.source, row.address, row.port,
                               table ? "" : " with the table gone"));
      EXPECT_EQ(packet_arrives(row.from, row.to, row.protocol, row.source, row.address, row.port), !table);
    }
  }

  EXPECT_EQ(failure(release_workspace_egress(ref_, id(6))), "");
  wardend::testing::run(rt_, restore_host_forwarding(ref_));
  set_forwarding("0");
}

// The settings the forwarding switch rewrites, as this namespace has them now.
std::vector<std::string> switch_settings() {
  std::vector<std::string> out;
  for (const char* key : {"ip_forward", "conf/all/accept_redirects", "conf/default/forwarding", "conf/tst0/forwarding",
                          "conf/lo/forwarding"}) {
    out.push_back(fmt::format("{} {}", key, file_text(std::filesystem::path("/proc/sys/net/ipv4") / key)));
  }
  return out;
}

// Switching forwarding on rewrites every interface's "forwarding" and conf/all/accept_redirects (to the opposite of
// forwarding, so switching it back off makes the host accept redirects). The last release, the stop and the sweep
// after a crash put each back as found, from what was saved beside the host lock. While forwarding cannot be
// switched back off it stays the daemon's: the guard and the saved settings stay, and a later try puts all back.
TEST_F(EgressWiringInside, WhatTheForwardingSwitchRewroteIsPutBackAsFound) {
  std::filesystem::create_directories(dir_ / "rootfs");
  const std::filesystem::path saved = table_.forwarding_snapshot;
  const std::filesystem::path ip_forward = "/proc/sys/net/ipv4/ip_forward";
  std::ofstream(dir_ / "on") << "1\n";
  NamespaceHolder second;
  auto wire = [&](int workspace) {
    const pid_t pid = workspace == 7 ? container_->pid() : second.pid();
    return wardend::testing::run(rt_, wire_workspace_egress(ref_, id(workspace), dir_ / "rootfs", pid, {}));
  };
  auto guard_exists = [] { return sh("nft list table ip twfwd 2>/dev/null").status.success(); };
  for (const std::string row : {"the last release", "the stop", "the sweep after a crash", "a switch that fails"}) {
    SCOPED_TRACE(row);
    set_forwarding("0");
    for (const auto& [key, value] : {std::pair{"conf/all/accept_redirects", "0"}, std::pair{"conf/default/forwarding", "1"},
                                     std::pair{"conf/tst0/forwarding", "1"}, std::pair{"conf/lo/forwarding", "0"}}) {
      std::ofstream(std::filesystem::path("/proc/sys/net/ipv4") / key) << value << std::flush;
    }
    const std::vector<std::string> before = switch_settings();
    ASSERT_EQ(wire(7), 0u);
    EXPECT_EQ(file_text(ip_forward), "1\n");
    EXPECT_NE(switch_settings(), before);
    EXPECT_TRUE(std::filesystem::exists(saved));
    SyncLogCapture logs("info");
    if (row == "the last release") {
      EXPECT_EQ(failure(release_workspace_egress(ref_, id(7))), "");
    } else if (row == "the stop") {
      ASSERT_EQ(wire(8), 1u);
      wardend::testing::run(rt_, restore_host_forwarding(ref_));
      EXPECT_EQ(switch_settings(), before);
      EXPECT_EQ(failure(release_workspace_egress(ref_, id(8))), "");
      EXPECT_EQ(failure(release_workspace_egress(ref_, id(7))), "");
    } else if (row == "the sweep after a crash") {
      wardend::testing::run(rt_, reap_forwarding(saved));
      EXPECT_EQ(switch_settings(), before);
      EXPECT_EQ(logs.count({"INFO daemon_sandbox::egress: an earlier run switched ipv4 forwarding on"}), 1u);
      table_.forwarding_ours = false;  // the crashed run's memory, gone with it
      EXPECT_EQ(failure(release_workspace_egress(ref_, id(7))), "");
    } else {
      ASSERT_EQ(::mount((dir_ / "on").c_str(), ip_forward.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
      ASSERT_EQ(::mount(nullptr, ip_forward.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
      EXPECT_EQ(failure(release_workspace_egress(ref_, id(7))), "");
      wardend::testing::run(rt_, reap_forwarding(saved));
      EXPECT_EQ(logs.count({"WARN daemon_sandbox::egress: could not switch ipv4 forwarding back off; it stays on "
                            "behind its guard"}),
                2u);
      EXPECT_TRUE(guard_exists());
      EXPECT_TRUE(std::filesystem::exists(saved));
      ASSERT_EQ(::umount(ip_forward.c_str()), 0);
      EXPECT_EQ(file_text(ip_forward), "1\n");
      EXPECT_TRUE(guard_exists());
      wardend::testing::run(rt_, restore_host_forwarding(ref_));
    }
    EXPECT_EQ(switch_settings(), before);
    EXPECT_FALSE(guard_exists());
    EXPECT_FALSE(std::filesystem::exists(saved));
    EXPECT_TRUE(table_.used.empty());
  }
  set_forwarding("0");
}

// What the wiring made stays its own, by its mark, even when a delete of it failed: the next wiring deletes it and
// takes its index again, with no word of a foreign holder. A table of someone else's made between the check that
// found the index free and the load is neither replaced nor deleted: the load fails, and the index is free again.
TEST_F(EgressWiringInside, ItsOwnLeftoversAreItsOwnAndAForeignTableIsNeverReplaced) {
  std::filesystem::create_directories(dir_ / "rootfs");
  auto wiring = [&] { return wire_workspace_egress(ref_, id(9), dir_ / "rootfs", container_->pid(), {}); };
  auto wire = [&] { return wardend::testing::run(rt_, wiring()); };
  SyncLogCapture logs("debug");
  {
    WrappedTool nft(dir_.path(), "nft",
                    "case \"$*\" in 'delete table inet'*) [ -e " + (dir_ / "refused").string() + " ] || { touch " +
                        (dir_ / "refused").string() + "; echo 'Error: refused' >&2; exit 1; };; esac");
    ASSERT_EQ(wire(), 0u);
    EXPECT_EQ(failure(release_workspace_egress(ref_, id(9))), "");
  }
  EXPECT_EQ(logs.count({"WARN daemon_sandbox::egress: could not delete a table this daemon made; it stays known as "
                        "its own table=\"inet twws0\""}),
            1u);
  EXPECT_TRUE(sh("nft list table inet twws0").status.success());
  EXPECT_TRUE(table_.used.empty());
  EXPECT_EQ(wire(), 0u);
  EXPECT_EQ(logs.count({"held by what this daemon did not make"}), 0u);
  EXPECT_EQ(failure(release_workspace_egress(ref_, id(9))), "");
  EXPECT_FALSE(sh("nft list table inet twws0 2>/dev/null").status.success());

  {
    WrappedTool nft(dir_.path(), "nft",
                    "[ \"$1\" = -f ] && [ ! -e " + (dir_ / "raced").string() + " ] && touch " +
                        (dir_ / "raced").string() + " && " + find_on_path("nft")->string() +
                        " add table inet twws0 && " + find_on_path("nft")->string() + " add chain inet twws0 mine");
    EXPECT_TRUE(failure(wiring()).starts_with("nft rejected the ruleset: "));
  }
  EXPECT_TRUE(sh("nft list chain inet twws0 mine").status.success());
  EXPECT_TRUE(table_.used.empty());
  EXPECT_TRUE(table_.by_workspace.empty());
  EXPECT_FALSE(sh("ip link show twv0 2>/dev/null").status.success());
  sh("nft delete table inet twws0");
  wardend::testing::run(rt_, restore_host_forwarding(ref_));
}

// The host's resolver on one of its own addresses (a DNS server on its LAN address, 203.0.113.254 here): the
// workspace's resolv.conf names it, and DNS to it over UDP and TCP passes; nothing else of the host does.
TEST_F(EgressWiringInside, AResolverOnTheHostsOwnAddressAnswers) {
  const auto resolv = dir_ / "host-resolv.conf";
  std::ofstream(resolv) << "nameserver 203.0.113.254\n";
  ASSERT_EQ(::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  const TinyServer dns("/proc/self/ns/net", SOCK_DGRAM, "203.0.113.254", 53,
                       [](std::string_view query) { return std::string(query); });
  const int dns_tcp = listen_in("/proc/self/ns/net", "203.0.113.254", 53);
  const int other = listen_in("/proc/self/ns/net", "203.0.113.254", 5353);
  std::filesystem::create_directories(dir_ / "rootfs");

  const std::uint32_t n =
      wardend::testing::run(rt_, wire_workspace_egress(ref_, id(5), dir_ / "rootfs", container_->pid(), {}));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(file_text(dir_ / "rootfs" / "etc" / "resolv.conf"), "nameserver 203.0.113.254\n");
  EXPECT_TRUE(datagram_answered_from(container_->netns(), "203.0.113.254", 53));
  EXPECT_TRUE(connects_from(container_->netns(), "203.0.113.254", 53));
  EXPECT_FALSE(connects_from(container_->netns(), "203.0.113.254", 5353));

  EXPECT_EQ(failure(release_workspace_egress(ref_, id(5))), "");
  wardend::testing::run(rt_, restore_host_forwarding(ref_));
  ::umount("/etc/resolv.conf");
  ::close(dns_tcp);
  ::close(other);
}

}  // namespace
}  // namespace wardend::sandbox::egress
