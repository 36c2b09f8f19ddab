// The egress wiring against the real kernel: a workspace wired into a stand-in container's network namespace,
// traffic to an allowlisted and a non-allowlisted port, and the teardown. Needs root, ip and nft.
//
// Nothing here touches the host's network or its /var/run/netns: the outer test re-runs this binary's
// `EgressWiringInside` tests under "unshare --net --mount", where the wiring's "host" namespace is a private
// one, /run is a private tmpfs, and the container and the outside world are two more namespaces held by child
// processes of the test. Everything dies with those processes; the test still deletes what it created by name.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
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
#include <sstream>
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
#include "support/registry.hpp"
#include "support/temp_dir.hpp"
#include "support/require.hpp"

namespace wardend::sandbox::egress {
namespace {

namespace asio = boost::asio;
using wardend::testing::NetnsScope;
using wardend::testing::ScopedEnv;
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
  EXPECT_NE(run.out.find("[  PASSED  ] 3 tests."), std::string::npos) << run.out;
}

// A network namespace of its own, held by a child that does nothing else; killed and reaped on destruction.
class NamespaceHolder {
 public:
  NamespaceHolder() {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls between fork and exit: the parent has threads.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      char ok = ::unshare(CLONE_NEWNET) == 0 ? '1' : '0';
      (void)!::write(ready[1], &ok, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = 0;
    const bool read = ::read(ready[0], &ok, 1) == 1;
    ::close(ready[0]);
    if (pid_ < 0 || !read || ok != '1') {
      stop();
      throw std::runtime_error("cannot hold a network namespace");
    }
  }
  NamespaceHolder(const NamespaceHolder&) = delete;
  NamespaceHolder& operator=(const NamespaceHolder&) = delete;
  ~NamespaceHolder() { stop(); }

  pid_t pid() const { return pid_; }
  std::string netns() const { return "/proc/" + std::to_string(pid_) + "/ns/net"; }
  // Runs `command` (a shell line) inside this namespace.
  process::Output run(const std::string& command) const {
    process::Command c;
    c.argv = {"nsenter", "--net=" + netns(), "sh", "-c", command};
    return process::output(c);
  }

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid_ = -1;
};

process::Output sh(const std::string& command) {
  process::Command c;
  c.argv = {"sh", "-c", command};
  return process::output(c);
}

sockaddr_in ipv4(const char* address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &sa.sin_addr);
  return sa;
}

// A listening socket made in the namespace at `netns` (a socket keeps the namespace it was made in).
int listen_in(const std::string& netns, const char* address, std::uint16_t port) {
  NetnsScope scope(netns);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa = ipv4(address, port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 8) != 0) {
    throw std::runtime_error("cannot listen on " + std::string(address) + ":" + std::to_string(port));
  }
  return fd;
}

// Whether a TCP connection from the namespace at `netns` to address:port completes within two seconds (a
// dropped SYN is what a refusal by the ruleset looks like).
bool connects_from(const std::string& netns, const char* address, std::uint16_t port) {
  int ns = ::open(netns.c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0) throw std::runtime_error("cannot open " + netns);
  pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::setns(ns, CLONE_NEWNET) != 0) ::_exit(2);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in sa = ipv4(address, port);
    ::_exit(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 0 : 1);
  }
  ::close(ns);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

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
  sockaddr_in any = ipv4("0.0.0.0", 8082);
  ASSERT_EQ(::bind(host_port, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(::listen(host_port, 8), 0);
  std::filesystem::create_directories(dir_ / "rootfs");

  // A stale handle of the same index (a crash) is replaced.
  std::filesystem::create_directories("/var/run/netns");
  std::filesystem::create_symlink("/proc/1/ns/net", netns_handle_path(0));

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

  ::close(allowed);
  ::close(other);
  ::close(host_port);
}

TEST_F(EgressWiringInside, AFailedStepUndoesTheWiringAndFreesTheIndex) {
  struct Row {
    std::string tool;
    std::string wrapper;  // the stand-in's shell body before it hands over to the real tool
    std::string error;
    std::size_t table_deletes;  // the wiring deletes the table only once it has tried to load one
  };
  const std::vector<Row> rows = {
      {"ip", "case \"$*\" in *'name eth0'*) echo 'rename refused ' >&2; exit 1;; esac",
       "`ip -n tw0 link set twp0 name eth0` failed: rename refused", 0},
      {"nft", "case \"$1\" in -f) cat > /dev/null; echo 'Error: no nf_tables here' >&2; exit 1;; esac",
       "nft rejected the ruleset: Error: no nf_tables here", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.tool);
    const auto bin = dir_ / ("bin-" + row.tool);
    std::filesystem::create_directories(bin);
    const std::string real = find_on_path(row.tool)->string();
    std::ofstream(bin / row.tool) << "#!/bin/sh\n" << row.wrapper << "\nexec " << real << " \"$@\"\n";
    ASSERT_EQ(::chmod((bin / row.tool).c_str(), 0755), 0);
    ScopedEnv path({{"PATH", bin.string() + ":" + std::string(std::getenv("PATH"))}});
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
    EXPECT_EQ(logs.count({"DEBUG daemon_sandbox::egress: egress teardown step failed (may already be gone)",
                          "nft delete table inet twws0"}),
              row.table_deletes);
  }
}

// The index's veth name already taken (by another workspace's wiring, as far as this one can tell): the
// wiring fails at the pair's creation and undoes only what it made itself, the handle; the link that was
// there, and the table of the same index, stay as they were.
TEST_F(EgressWiringInside, ATakenVethNameFailsTheWiringAndLeavesTheLinkAlone) {
  ASSERT_TRUE(sh("ip link add twv0 type veth peer name tstp0 && ip addr add 10.83.0.1/30 dev twv0 && "
                 "ip link set twv0 up && nft add table inet twws0")
                  .status.success());
  std::filesystem::create_directories(dir_ / "rootfs");

  SyncLogCapture logs("debug");
  EXPECT_EQ(failure(wire_workspace_egress(ref_, id(3), dir_ / "rootfs", container_->pid(), {})),
            "`ip link add twv0 type veth peer name twp0` failed: RTNETLINK answers: File exists");
  EXPECT_TRUE(table_.used.empty());
  EXPECT_TRUE(table_.by_workspace.empty());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(netns_handle_path(0))));
  const process::Output link = sh("ip -4 addr show dev twv0");
  EXPECT_TRUE(link.status.success()) << link.err;
  EXPECT_NE(link.out.find("inet 10.83.0.1/30"), std::string::npos) << link.out;
  EXPECT_TRUE(sh("ip link show tstp0").status.success());
  EXPECT_TRUE(sh("nft list table inet twws0").status.success());
  EXPECT_EQ(logs.count({"egress teardown step failed"}), 0u);
  const std::string links = container_->run("ip -o link show").out;
  EXPECT_EQ(links.find("twp0"), std::string::npos) << links;

  sh("ip link del twv0; nft delete table inet twws0");
}

}  // namespace
}  // namespace wardend::sandbox::egress
