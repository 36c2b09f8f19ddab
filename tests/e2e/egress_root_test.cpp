// `wardend run` with an allowlisted workspace in a real runc container. The test runs in a mount and a network
// namespace of its own (support/container.hpp), so the host the daemon shapes is the test's: its links, nft
// tables, named-namespace handles and IPv4 forwarding are nobody else's. Around it, two namespaces the test holds:
// an outside network (203.0.113.0/24, this host at .254, routing the workspaces' 10.83.0.0/16 and the private
// network through this host) and a private network behind this host (a database on 192.168.77.2). The host's
// resolver is a DNS server on its own outside address.
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "e2e/container_fixture.hpp"
#include "support/netns.hpp"
#include "support/require.hpp"

namespace wardend {
namespace {

using testing::connects_from;
using testing::listen_in;
using testing::NamespaceHolder;
using testing::sh;
using testing::TinyServer;

// The container tier's fixture under a suite name of this file's own (gtest wants one fixture class per suite).
class EgressE2e : public ContainerRunE2e {
 protected:
  // Root and the tools every test here needs (a skip says which is missing).
  static bool tools() {
    return testing::require(testing::root, testing::program("runc"), testing::program("ip"), testing::program("nft"),
                            testing::program("nsenter"));
  }
};

// An HTTP/1.0 answer carrying `body`, whatever was asked.
TinyServer::Answer http(std::string body) {
  return [body](std::string_view) {
    return fmt::format("HTTP/1.0 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
  };
}

// The answer to a standard DNS query for one name: for an A question one record, 203.0.113.1; for any other
// type none.
std::string dns_answer(std::string_view query) {
  if (query.size() < 12) return {};
  std::size_t end = 12;  // the question's name: labels up to the empty one
  while (end < query.size() && query[end] != 0) end += 1 + static_cast<unsigned char>(query[end]);
  if (end + 5 > query.size()) return {};
  const bool a = query[end + 1] == 0 && query[end + 2] == 1;
  std::string out(query.substr(0, 2));                                    // the query's id
  out += std::string("\x81\x80\x00\x01\x00", 5) + (a ? '\x01' : '\x00');  // a response, 1 question, 0 or 1 answers
  out += std::string(4, '\0');
  out += query.substr(12, end + 5 - 12);  // the question
  if (a) out += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\xcb\x00\x71\x01", 16);
  return out;
}

std::string forwarding() { return testing::file_text("/proc/sys/net/ipv4/ip_forward"); }

// What the workspace reaches and what reaches it, with IPv4 forwarding off before the daemon's first allowlisted
// open (the daemon switches it on behind its guard, and back off) and on (the operator's: left as it was). The
// workspace reaches exactly its allowlisted address and port, and its resolver on the host's own address; no
// other port, nothing else of the host. Nothing new comes in from outside, not even from an allowlisted address
// and port to the workspace's own server. The private network behind this host is reachable from outside only
// where the host routed it before.
TEST_F(EgressE2e, AnAllowlistedContainerReachesItsEndpointsAndNothingElseComesIn) {
  if (testing::ran_in_private_runc_namespace(true)) return;
  if (!tools()) return;
  NamespaceHolder outside;
  NamespaceHolder behind;
  ASSERT_TRUE(sh("ip link add tst0 type veth peer name tst1 && ip link set tst1 netns " +
                 std::to_string(outside.pid()) + " && ip addr add 203.0.113.254/24 dev tst0 && ip link set tst0 up && " +
                 "ip link add tsb0 type veth peer name tsb1 && ip link set tsb1 netns " + std::to_string(behind.pid()) +
                 " && ip addr add 192.168.77.1/24 dev tsb0 && ip link set tsb0 up")
                  .status.success());
  ASSERT_TRUE(outside.run("ip addr add 203.0.113.1/24 dev tst1 && ip link set tst1 up && ip link set lo up && "
                          "ip route add 10.83.0.0/16 via 203.0.113.254 && ip route add 192.168.77.0/24 via 203.0.113.254")
                  .status.success());
  ASSERT_TRUE(behind.run("ip addr add 192.168.77.2/24 dev tsb1 && ip link set tsb1 up && ip link set lo up && "
                         "ip route add default via 192.168.77.1")
                  .status.success());
  const fs::path resolv = dir_ / "resolv.conf";
  std::ofstream(resolv) << "nameserver 203.0.113.254\n";
  ASSERT_EQ(::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);

  const std::string self = "/proc/self/ns/net";
  const TinyServer allowed(outside.netns(), SOCK_STREAM, "203.0.113.1", 8080, http("outside on 8080\n"));
  const TinyServer other_port(outside.netns(), SOCK_STREAM, "203.0.113.1", 8081, http("outside on 8081\n"));
  const TinyServer host_itself(self, SOCK_STREAM, "0.0.0.0", 8082, http("the host itself\n"));
  const TinyServer resolver(self, SOCK_DGRAM, "203.0.113.254", 53, dns_answer);
  const int database = listen_in(behind.netns(), "192.168.77.2", 5432);

  const auto args = container_args();
  const auto env = container_env();
  struct Row {
    std::string before;
    bool behind_reachable;  // while the workspace runs
    std::uint16_t source;   // the allowlisted port the outside host comes in from, one per row: an earlier row's
                            // connection may still hold its address pair
  };
  for (const Row& row : {Row{"0", false, 8443}, Row{"1", true, 8444}}) {
    SCOPED_TRACE("forwarding before: " + row.before);
    std::ofstream("/proc/sys/net/ipv4/ip_forward") << row.before << std::flush;
    relay_.emplace(std::vector<std::string>{"-org", relay_org});  // each row's sessions counted from 1
    START_OR_SKIP(args, env);
    relay_->expect("session 1", 20s);
    next_heartbeat(*relay_);

    const Uuid ws = Uuid::random_v4();
    proto::WorkspacePolicy policy;
    policy.workspace = ws;
    policy.net.kind = proto::NetPolicy::Kind::Allowlist;
    policy.net.endpoints = {"203.0.113.1:8080", "203.0.113.1:8443", "203.0.113.1:8444"};
    send_control(*relay_, proto::OpenWorkspace{ws, std::nullopt, policy, std::nullopt});
    ASSERT_EQ(opened_reply(*relay_, ws, 60s), ok_reply(ws)) << daemon_->output();
    ASSERT_TRUE(daemon_->line({"INFO", "workspace egress shaped", "subnet=0", "endpoints=3"}, 30s)) << daemon_->output();
    // The workspace's own server is up before anyone tries to come in.
    const std::string page = fetch_when_served(*relay_, ws, "page-" + row.before, "/index.html", "served from the container");
    ASSERT_THAT(page, HasSubstr("served from the container"));
    EXPECT_EQ(forwarding(), "1\n");

    struct Reach {
      std::string what;
      std::string command;  // run in the container (this busybox's wget crashes on -T: a timeout bounds it)
      std::string answer;   // what its output holds when it reaches; empty: it must not
    };
    const std::vector<Reach> reaches = {
        {"the allowlisted address and port", "timeout 20 wget -q -O - http://203.0.113.1:8080/", "outside on 8080"},
        {"another port of that address", "timeout 3 wget -q -O - http://203.0.113.1:8081/", ""},
        {"the host's own address", "timeout 3 wget -q -O - http://203.0.113.254:8082/", ""},
        {"the host's end of the veth", "timeout 3 wget -q -O - http://10.83.0.1:8082/", ""},
        {"a name, through the resolver on the host's own address", "nslookup svc.test", "Address: 203.0.113.1"},
    };
    for (const auto& reach : reaches) {
      SCOPED_TRACE(reach.what);
      const auto run = testing::run_capture(
          {testing::host_program("runc").native(), "exec", "tw-" + ws.to_string(), "/bin/sh", "-c", reach.command});
      if (reach.answer.empty()) {
        EXPECT_NE(run.status, 0) << run.out;
        EXPECT_EQ(run.out, "");
      } else {
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_THAT(run.out, HasSubstr(reach.answer)) << run.err;
      }
    }
    // From outside: into the workspace's server from an allowlisted address and port, and from another port.
    EXPECT_FALSE(connects_from(outside.netns(), "10.83.0.2", 8080, std::pair{"203.0.113.1", row.source}));
    EXPECT_FALSE(connects_from(outside.netns(), "10.83.0.2", 8080));
    EXPECT_EQ(connects_from(outside.netns(), "192.168.77.2", 5432), row.behind_reachable);

    // Closed: forwarding as it was at once; stopped: nothing of the shaping left.
    send_control(*relay_, proto::CloseWorkspace{ws});
    EXPECT_TRUE(eventually([&] { return runc_list().empty(); }, 60s)) << daemon_->output();
    EXPECT_EQ(forwarding(), row.before + "\n");
    stop_cleanly();
    EXPECT_EQ(forwarding(), row.before + "\n");
    EXPECT_EQ(sh("nft list tables").out, "");
    EXPECT_EQ(sh("ip -o link | grep -c tw[vp]").out, "0\n");
    EXPECT_EQ(connects_from(outside.netns(), "192.168.77.2", 5432), row.behind_reachable);
  }
  ::umount("/etc/resolv.conf");
  ::close(database);
}

// Starts a daemon (with `args` and `env`) and a relay of its own (sessions counted from 1), and opens `ws` with an
// allowlist, served on `subnet`.
#define START_ALLOWLISTED_OR_SKIP(ws, subnet)                                                                        \
  do {                                                                                                             \
    relay_.emplace(std::vector<std::string>{"-org", relay_org});                                                   \
    START_OR_SKIP(args, env);                                                                                      \
    relay_->expect("session 1", 20s);                                                                              \
    next_heartbeat(*relay_);                                                                                       \
    proto::WorkspacePolicy policy;                                                                                 \
    policy.workspace = ws;                                                                                         \
    policy.net.kind = proto::NetPolicy::Kind::Allowlist;                                                           \
    policy.net.endpoints = {"203.0.113.1:8080"};                                                                   \
    send_control(*relay_, proto::OpenWorkspace{ws, std::nullopt, policy, std::nullopt});                           \
    ASSERT_EQ(opened_reply(*relay_, ws, 60s), ok_reply(ws)) << daemon_->output();                                  \
    ASSERT_TRUE(daemon_->line({"INFO", "workspace egress shaped", subnet}, 30s)) << daemon_->output();             \
  } while (0)

// The settings switching IPv4 forwarding on rewrites (every interface's "forwarding", conf/all/accept_redirects),
// with forwarding off and an operator's interface forwarding on its own: put back as found at the last close, at
// the stop with a workspace still open, and at the next start after the daemon was killed with one open.
TEST_F(EgressE2e, ForwardingAndWhatItsSwitchRewroteAreBackAsFound) {
  if (testing::ran_in_private_runc_namespace(true)) return;
  if (!tools()) return;
  const auto args = container_args();
  const auto env = container_env();
  ASSERT_TRUE(sh("ip link add tsf0 type veth peer name tsf1").status.success());
  const fs::path ipv4 = "/proc/sys/net/ipv4";
  const std::vector<std::string> keys = {"ip_forward", "conf/all/accept_redirects", "conf/default/forwarding",
                                         "conf/tsf0/forwarding", "conf/tsf1/forwarding"};
  auto settings = [&] {
    std::string out;
    for (const auto& key : keys) out += key + " " + testing::file_text(ipv4 / key);
    return out;
  };
  for (const std::string row : {"the last close", "the stop", "the start after a crash"}) {
    SCOPED_TRACE(row);
    std::ofstream(ipv4 / "ip_forward") << "0" << std::flush;
    std::ofstream(ipv4 / "conf/all/accept_redirects") << "0" << std::flush;
    std::ofstream(ipv4 / "conf/tsf0/forwarding") << "1" << std::flush;
    const std::string before = settings();
    const Uuid ws = Uuid::random_v4();
    START_ALLOWLISTED_OR_SKIP(ws, "subnet=0");
    EXPECT_EQ(forwarding(), "1\n");
    EXPECT_NE(settings(), before);
    if (row == "the last close") {
      send_control(*relay_, proto::CloseWorkspace{ws});
      EXPECT_TRUE(eventually([&] { return runc_list().empty(); }, 60s)) << daemon_->output();
      EXPECT_EQ(settings(), before);
      stop_cleanly();
    } else if (row == "the stop") {
      stop_cleanly();
    } else {
      ASSERT_TRUE(daemon_->stop(SIGKILL));
      EXPECT_NE(settings(), before);
      relay_.emplace(std::vector<std::string>{"-org", relay_org});
      START_OR_SKIP(args, env);
      relay_->expect("session 1", 20s);
      EXPECT_EQ(settings(), before);
      stop_cleanly();
    }
    EXPECT_EQ(settings(), before);
    EXPECT_EQ(sh("nft list tables").out, "");
    EXPECT_FALSE(fs::exists("/run/wardend/ipv4-forwarding"));
  }
  sh("ip link del tsf0");
}

// What the daemon did not make is never its sweeps' to delete, whatever its name: a veth twv0 with its address and
// peer, a veth twv7, tables inet twws0 and inet twws7, a named namespace tw3, and a table ip twfwd with forwarding
// switched on by the operator. The workspace is served on index 1; what the daemon left of it when killed goes at
// the next start.
TEST_F(EgressE2e, ItsSweepsTakeOnlyWhatCarriesItsMark) {
  if (testing::ran_in_private_runc_namespace(true)) return;
  if (!tools()) return;
  const auto args = container_args();
  const auto env = container_env();
  ASSERT_TRUE(sh("ip link add twv0 type veth peer name tsx0 && ip addr add 10.83.0.1/30 dev twv0 && "
                 "ip link add twv7 type veth peer name tsx7 && nft add table inet twws0 && "
                 "nft add chain inet twws0 mine && nft add table inet twws7 && ip netns add tw3 && "
                 "nft add table ip twfwd && echo 1 > /proc/sys/net/ipv4/ip_forward")
                  .status.success());
  auto intact = [] {
    return sh("ip -4 addr show dev twv0 | grep -q 'inet 10.83.0.1/30' && ip link show tsx0 && ip link show twv7 && "
              "nft list chain inet twws0 mine && nft list table inet twws7 && test -e /run/netns/tw3 && "
              "nft list table ip twfwd && grep -qx 1 /proc/sys/net/ipv4/ip_forward")
        .status.success();
  };
  auto left = [] {
    return sh("ip link show twv1 || nft list table inet twws1 || ls /run/netns/tw1").status.success();
  };
  for (const std::string row : {"the stop", "the start after a crash"}) {
    SCOPED_TRACE(row);
    const Uuid ws = Uuid::random_v4();
    START_ALLOWLISTED_OR_SKIP(ws, "subnet=1");
    EXPECT_TRUE(intact());
    if (row == "the start after a crash") {
      ASSERT_TRUE(daemon_->stop(SIGKILL));
      EXPECT_TRUE(left());
      relay_.emplace(std::vector<std::string>{"-org", relay_org});
      START_OR_SKIP(args, env);
      relay_->expect("session 1", 20s);
      EXPECT_FALSE(left()) << daemon_->output();
      EXPECT_TRUE(intact()) << daemon_->output();
    }
    stop_cleanly();
    EXPECT_TRUE(intact()) << daemon_->output();
    EXPECT_FALSE(left());
  }
  sh("ip link del twv0; ip link del twv7; nft delete table inet twws0; nft delete table inet twws7; "
     "ip netns del tw3; nft delete table ip twfwd; echo 0 > /proc/sys/net/ipv4/ip_forward");
}

}  // namespace
}  // namespace wardend
