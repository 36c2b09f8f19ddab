// Dialling container workspaces: the open network on the host's loopback and a workspace's own network
// namespace, entered from a thread of its own. Needs root (network namespaces). The whole test runs in a
// private network namespace of its own, so its "host" loopback port 8080 is nobody else's; each "container"
// is a child process in a further namespace of its own, made with `unshare -n`.
#include "sandbox/oci/netns.hpp"

#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "base/async/socket.hpp"
#include "base/async/task.hpp"
#include "base/async/time.hpp"
#include "base/process.hpp"
#include "sandbox/backend.hpp"
#include "sandbox/oci/state.hpp"
#include "support/coroutine.hpp"
#include "support/log_capture.hpp"
#include "support/oci_table.hpp"
#include "support/proc.hpp"
#include "support/require.hpp"

namespace wardend::sandbox::oci {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

const Uuid in_namespace = Uuid::parse("00000000-0000-4000-8000-0000000000a1");
const Uuid not_listening = Uuid::parse("00000000-0000-4000-8000-0000000000a2");
const Uuid open_net = Uuid::parse("00000000-0000-4000-8000-0000000000a3");
const Uuid still_opening = Uuid::parse("00000000-0000-4000-8000-0000000000a4");

constexpr const char* namespace_greeting = "hello from the workspace namespace\n";
constexpr const char* host_greeting = "hello from the shared loopback\n";

void bring_loopback_up() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  ASSERT_EQ(::ioctl(fd, SIOCGIFFLAGS, &ifr), 0);
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ASSERT_EQ(::ioctl(fd, SIOCSIFFLAGS, &ifr), 0);
  ::close(fd);
}

// Runs `body` on a thread that has a fresh network namespace of its own (loopback up), which the runtime's
// workers it creates share. Nothing the test does is seen on the machine's own loopback.
template <class F>
void in_private_netns(F body) {
  std::thread thread([&] {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    bring_loopback_up();
    body();
  });
  thread.join();
}

// A "container": a process in a network namespace of its own with its loopback up, running `then`.
process::Child container(const std::string& then) {
  process::Command command;
  command.argv = {"unshare", "-n", "--", "/bin/sh", "-c", "ip link set lo up && exec " + then};
  return process::spawn(command);
}

std::string listener_script() {
  return std::string("/usr/bin/python3 -c '") +
         "import socket\n"
         "s = socket.socket()\n"
         "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
         "s.bind((\"127.0.0.1\", 8080))\n"
         "s.listen(128)\n"
         "while True:\n"
         "    c, _ = s.accept()\n"
         "    c.sendall(b\"" + std::string("hello from the workspace namespace\\n") + "\")\n"
         "    c.close()\n'";
}

// Whether `pid`'s network namespace has a listener on 127.0.0.1:8080 (waits a generous bound, no timing).
bool listens_on_8080(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream tcp_table("/proc/" + std::to_string(pid) + "/net/tcp");
    std::string line;
    while (std::getline(tcp_table, line)) {
      if (line.find("0100007F:1F90 00000000:0000 0A") != std::string::npos) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool namespace_ready(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    std::error_code ec;
    auto mine = std::filesystem::read_symlink("/proc/self/ns/net", ec);
    auto theirs = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/net", ec);
    // `ip` has brought loopback up once the shell has exec'd into the sleeper.
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (!ec && mine != theirs && name == "sleep") return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::size_t entries_in(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}
std::size_t open_descriptors() { return entries_in("/proc/self/fd"); }
std::size_t threads() { return entries_in("/proc/self/task"); }

asio::awaitable<std::string> read_all(tcp::socket socket) {
  std::string text;
  auto [ec, n] = co_await asio::async_read(socket, asio::dynamic_buffer(text), asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec != asio::error::eof) throw boost::system::system_error(ec);
  co_return text;
}

class NamespaceDial : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::require(testing::root)) return;
  }
};

TEST_F(NamespaceDial, ReachesEachContainerWhereItListensAndTellsWhyNot) {
  in_private_netns([] {
    auto listening = container(listener_script());
    auto silent = container("sleep 300");
    ASSERT_TRUE(listens_on_8080(listening.pid()));
    ASSERT_TRUE(namespace_ready(silent.pid()));
    auto gone = container("true");
    gone.wait();

    auto backend = std::make_shared<OciBackend>(OciSettings{}, UsernsBaseTable{});
    std::map<Uuid, pid_t> pids{{in_namespace, listening.pid()}, {not_listening, silent.pid()}};
    backend->set_container_pid_lookup([pids](Uuid id) -> asio::awaitable<std::optional<pid_t>> {
      auto it = pids.find(id);
      if (it == pids.end()) co_return std::nullopt;
      co_return it->second;
    });
    for (const Uuid& id : {in_namespace, not_listening, open_net}) wardend::testing::place_in_table(*backend, id, {"live"});
    wardend::testing::place_in_table(*backend, still_opening, {"opening"});
    ASSERT_EQ(backend->claim_open_net(open_net), std::nullopt);

    async::Runtime rt{4};
    wardend::testing::SyncLogCapture logs("trace");
    wardend::testing::run(rt, [](std::shared_ptr<OciBackend> backend, pid_t silent_pid, pid_t gone_pid,
                                 wardend::testing::SyncLogCapture& logs) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      // The open network with nothing on the shared loopback: its own WARN.
      auto unreachable = co_await dial_container_workspace(backend, open_net);
      EXPECT_FALSE(unreachable);
      EXPECT_EQ(logs.count({"WARN", "daemon_sandbox::oci", "cannot reach the open-net workspace on shared loopback",
                            "error=\"Connection refused (os error 111)\"", open_net.to_string()}),
                1u);

      // The open network: a listener on this namespace's own loopback, reached without entering any other.
      // The serving task owns the listener, so only its own strand ever touches it.
      auto serve = [](tcp::acceptor acceptor) -> asio::awaitable<void> {
        for (;;) {
          auto peer = co_await async::accept<tcp>(acceptor);
          co_await asio::async_write(peer, asio::buffer(std::string_view(host_greeting)), asio::use_awaitable);
        }
      };
      auto server = async::Task::spawn(ex, serve(async::listen_tcp(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 8080))));

      auto shared = co_await dial_container_workspace(backend, open_net);
      if (!shared) {
        ADD_FAILURE() << "the open-net workspace was not reached";
        co_return;
      }
      auto shared_text = co_await read_all(std::move(*shared));
      EXPECT_EQ(shared_text, host_greeting);

      // Its own namespace: the workspace's listener, not this namespace's.
      auto inside = co_await dial_container_workspace(backend, in_namespace);
      if (!inside) {
        ADD_FAILURE() << "the workspace in its namespace was not reached";
        co_return;
      }
      auto inside_text = co_await read_all(std::move(*inside));
      EXPECT_EQ(inside_text, namespace_greeting);

      // Two dials at once: two threads, two connections of their own.
      auto both = co_await (dial_container_workspace(backend, in_namespace) &&
                            dial_container_workspace(backend, in_namespace));
      EXPECT_TRUE(std::get<0>(both) && std::get<1>(both));
      if (std::get<0>(both) && std::get<1>(both)) {
        EXPECT_NE(std::get<0>(both)->local_endpoint(), std::get<1>(both)->local_endpoint());
      }

      // Nothing listening inside: the WARN with the port and the connection-refused error.
      auto refused = co_await dial_container_workspace(backend, not_listening);
      EXPECT_FALSE(refused);
      EXPECT_EQ(logs.count({"WARN", "daemon_sandbox::oci", "cannot reach the workspace inside its namespace",
                            "error=\"Connection refused (os error 111)\"", fmt::format("pid={}", silent_pid),
                            "port=8080"}),
                1u);
      // A namespace whose process is gone: the open of its namespace file fails, told the same way.
      auto vanished = co_await dial_in_netns(gone_pid, container_service_port);
      EXPECT_FALSE(vanished);
      EXPECT_EQ(logs.count({"WARN", "cannot reach the workspace inside its namespace",
                            "error=\"No such file or directory (os error 2)\"", fmt::format("pid={}", gone_pid)}),
                1u);

      // Not live (still opening, or unknown): absent and silent.
      auto before = logs.count({"daemon_sandbox"});
      auto opening = co_await dial_container_workspace(backend, still_opening);
      auto unknown = co_await dial_container_workspace(backend, Uuid::parse("00000000-0000-4000-8000-0000000000ff"));
      EXPECT_FALSE(opening);
      EXPECT_FALSE(unknown);
      EXPECT_EQ(logs.count({"daemon_sandbox"}), before);
    }(backend, silent.pid(), gone.pid(), logs));
  });
}

TEST_F(NamespaceDial, ADroppedDialClosesTheDescriptorItsThreadHandsBack) {
  in_private_netns([] {
    auto listening = container(listener_script());
    ASSERT_TRUE(listens_on_8080(listening.pid()));
    async::Runtime rt{2};
    pid_t pid = listening.pid();
    wardend::testing::run(rt, [](pid_t pid) -> asio::awaitable<void> {
      auto baseline_threads = threads();
      auto warm = co_await dial_in_netns(pid, container_service_port);  // the runtime's own descriptors settle
      EXPECT_TRUE(warm);
      warm.reset();
      for (int i = 0; i < 500 && threads() > baseline_threads; ++i) co_await async::sleep_for(10ms);
      auto baseline = open_descriptors();
      for (int i = 0; i < 20; ++i) {
        auto dropped = co_await async::within(std::chrono::microseconds(1), dial_in_netns(pid, container_service_port));
        (void)dropped;
      }
      // The threads end on their own; every descriptor they made is closed by then. A thread that has not
      // opened its descriptors yet would make a descriptor count alone look settled too early.
      for (int i = 0; i < 500 && (threads() > baseline_threads || open_descriptors() > baseline); ++i) {
        co_await async::sleep_for(10ms);
      }
      EXPECT_EQ(threads(), baseline_threads);
      EXPECT_EQ(open_descriptors(), baseline);
    }(pid));
  });
}

TEST_F(NamespaceDial, MedianTimeOfANamespaceDial) {
  in_private_netns([] {
    auto listening = container(listener_script());
    ASSERT_TRUE(listens_on_8080(listening.pid()));
    async::Runtime rt{2};
    pid_t pid = listening.pid();
    auto times = wardend::testing::run(rt, [](pid_t pid) -> asio::awaitable<std::vector<double>> {
      std::vector<double> micros;
      for (int i = 0; i < 50; ++i) {
        auto start = std::chrono::steady_clock::now();
        auto stream = co_await dial_in_netns(pid, container_service_port);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(stream);
        micros.push_back(std::chrono::duration<double, std::micro>(took).count());
      }
      co_return micros;
    }(pid));
    std::sort(times.begin(), times.end());
    auto median = (times[24] + times[25]) / 2;
    std::cout << fmt::format("namespace dial over {} dials: median {:.0f} us, min {:.0f} us, max {:.0f} us\n",
                             times.size(), median, times.front(), times.back());
    RecordProperty("median_namespace_dial_us", static_cast<int>(median));
  });
}

}  // namespace
}  // namespace wardend::sandbox::oci
