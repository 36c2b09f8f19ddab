// The relay session against its baseline, in one run: bulk transfer to and from a stand-in workspace through
// the Go relay (reference yamux over a WebSocket) and the daemon's relay session (WebSocket bridge, yamux client,
// data-stream server, splice), against a direct TCP connection to the same workspace.
//
//   1. one stream, each way, on loopback;
//   2. 16 concurrent streams, each way, on loopback;
//   3. one stream, each way, across a relay link with added delay: a delay line (the Go peer's -delay-line
//      mode) between the daemon and the relay holds every chunk back in each direction. (tc netem would do it
//      in a network namespace, but kernels without sch_netem, like the one this was written on, refuse it.)
//      Relay to daemon is bounded by the daemon's receive window, which grows while it limits the stream;
//      daemon to relay by the Go relay's fixed 256 KiB window: what one stream gets without growth.
//
//   relay_session_bench [--mib N] [--streams N] [--delay-ms N] [--cases 1nd] [--directions ud] [--relay-window N]
//
// --cases picks the cases to run: "1" one stream, "n" the concurrent streams, "d" the delayed link;
// --directions the directions of the loopback cases: "u" relay to workspace, "d" workspace to relay;
// --relay-window the relay's per-stream receive window in bytes (default: the Go relay's 256 KiB).
#include "base/async/runtime.hpp"
#include "base/async/socket.hpp"
#include "tunnel/session.hpp"
#include "support/relay_peer.hpp"
#include "support/coroutine.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <sys/resource.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace wardend;
using testing::RelayPeer;

namespace {

const Uuid workspace_id = Uuid::parse("0b5e55ed-0000-4000-8000-00000000be4c");
const Uuid daemon_id = Uuid::parse("0b5e55ed-0000-4000-8000-0000000d0e0d");

class Dialer final : public tunnel::WorkspaceDialer {
 public:
  explicit Dialer(tcp::endpoint at) : at_(at) {}
  async::awaitable<std::optional<tcp::socket>> dial(const Uuid&) override { co_return co_await async::connect_tcp(at_); }

 private:
  tcp::endpoint at_;
};

tcp::endpoint endpoint_of(const std::string& address) {
  auto colon = address.rfind(':');
  return {asio::ip::make_address(address.substr(0, colon)),
          static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1)))};
}

// CPU seconds (user and system) this process, the daemon side, has used so far.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Seconds one relay bench command took, as the relay measured it; `cpu`, when given, receives the daemon
// side's CPU seconds spent meanwhile.
double timed(RelayPeer& relay, const std::string& command, double* cpu = nullptr) {
  double cpu_before = cpu_seconds();
  relay.command(command, std::chrono::seconds(600));
  if (cpu) *cpu = cpu_seconds() - cpu_before;
  auto line = relay.expect("bench ", std::chrono::seconds(5));
  std::istringstream in(line);
  std::string word, verb;
  long streams = 0;
  long long bytes = 0;
  double seconds = 0;
  in >> word >> verb >> streams >> bytes >> seconds;
  return seconds;
}

// Which directions the loopback cases measure: "u" relay to workspace, "d" workspace to relay.
std::string directions = "ud";

// The relay's receive window per stream (0: the Go relay's default of 256 KiB). The relay never grows it, so
// workspace-to-relay transfers move at most this much per round trip through the relay's own scheduling.
unsigned long relay_window = 0;

std::vector<std::string> relay_args() {
  if (relay_window == 0) return {};
  return {"-window", std::to_string(relay_window)};
}

struct Figures {
  double relay_up = 0, relay_down = 0, direct_up = 0, direct_down = 0;  // MB/s
  double cpu_up = 0, cpu_down = 0;  // the daemon's CPU seconds per GiB moved through the relay
};

// Moves `total` bytes each way over `streams` streams, through the session and directly.
Figures measure(RelayPeer& relay, const std::string& workspace, int streams, long long total) {
  long long each = total / streams;
  auto mbps = [&](double s) { return static_cast<double>(each) * streams / 1e6 / s; };
  auto args = [&](const std::string& target) {
    return " " + target + " " + std::to_string(streams) + " " + std::to_string(each);
  };
  auto per_gib = [&](double cpu) { return cpu / (static_cast<double>(each) * streams / (1024.0 * 1024 * 1024)); };
  Figures f;
  double cpu = 0;
  if (directions.find('u') != std::string::npos) {
    f.relay_up = mbps(timed(relay, "bench-upload" + args(workspace_id.to_string()), &cpu));
    f.cpu_up = per_gib(cpu);
    f.direct_up = mbps(timed(relay, "direct-upload" + args(workspace)));
  }
  if (directions.find('d') != std::string::npos) {
    f.relay_down = mbps(timed(relay, "bench-download" + args(workspace_id.to_string()), &cpu));
    f.cpu_down = per_gib(cpu);
    f.direct_down = mbps(timed(relay, "direct-download" + args(workspace)));
  }
  return f;
}

void print(const char* name, const Figures& f) {
  std::printf("%-34s %10.0f %10.0f %10.0f %10.0f %8.2f %8.2f %8.2f %8.2f\n", name, f.relay_up, f.direct_up,
              f.relay_down, f.direct_down, f.relay_up / f.direct_up, f.relay_down / f.direct_down, f.cpu_up, f.cpu_down);
}

// A relay, a stand-in workspace and one daemon session between them; with `delay`, the session reaches the
// relay through a delay line that holds every chunk back that long in each direction.
struct Rig {
  // The delayed link keeps the relay's default window: its case measures what a fixed 256 KiB allows.
  explicit Rig(std::optional<std::string> delay = std::nullopt)
      : relay(delay ? std::vector<std::string>{} : relay_args()), workspace(std::vector<std::string>{"-workspace"}) {
    std::string relay_address = relay.address();
    if (delay) {
      line.emplace(std::vector<std::string>{"-delay-line", relay.address(), "-delay", *delay});
      relay_address = line->address();
    }
    auto context = tunnel::make_data_plane_context(std::make_shared<Dialer>(endpoint_of(workspace.address())), 0);
    auto identity = [] {
      std::array<std::uint8_t, 32> seed{};
      seed.fill(7);
      return enroll::DaemonIdentity::from_seed(seed);
    }();
    auto url = "ws://" + relay_address + "/";
    session.emplace(testing::run(rt, tunnel::connect_tunnel(std::move(context), url, identity, daemon_id)));
    relay.expect("stream-in 1");
  }

  RelayPeer relay;
  RelayPeer workspace;
  std::optional<RelayPeer> line;
  async::Runtime rt;
  std::optional<tunnel::TunnelSession> session;
};

}  // namespace

int main(int argc, char** argv) {
  long long mib = 512;
  int streams = 16;
  int delay_ms = 25;
  std::string cases = "1nd";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--mib") mib = std::stoll(argv[i + 1]);
    if (opt == "--streams") streams = std::stoi(argv[i + 1]);
    if (opt == "--delay-ms") delay_ms = std::stoi(argv[i + 1]);
    if (opt == "--cases") cases = argv[i + 1];
    if (opt == "--directions") directions = argv[i + 1];
    if (opt == "--relay-window") relay_window = std::stoul(argv[i + 1]);
  }
  const long long total = mib * 1024 * 1024;

  std::printf("%llu MiB each way per case; MB/s = 10^6 bytes per second; relay window per stream: %lu bytes\n", mib,
              relay_window == 0 ? 256ul * 1024 : relay_window);
  std::printf("%-34s %10s %10s %10s %10s %8s %8s %8s %8s\n", "case", "up relay", "up direct", "down relay",
              "down direct", "up x", "down x", "cpu up", "cpu dn");
  std::printf("(cpu up / cpu dn: the daemon side's user+system CPU seconds per GiB moved through the relay)\n");
  auto wanted = [&](char c) { return cases.find(c) != std::string::npos; };
  if (wanted('1') || wanted('n')) {
    Rig rig;
    if (wanted('1')) print("1 stream, loopback", measure(rig.relay, rig.workspace.address(), 1, total));
    if (wanted('n')) {
      print((std::to_string(streams) + " streams, loopback").c_str(),
            measure(rig.relay, rig.workspace.address(), streams, total));
    }
  }

  if (wanted('d')) {
    long long delayed_total = std::min<long long>(total, 128LL * 1024 * 1024);
    Rig rig(std::to_string(delay_ms) + "ms");  // only the relay link is far: the workspace stays near
    // The round trip as a yamux stream sees it: a ping through the whole relay path.
    auto start = std::chrono::steady_clock::now();
    rig.relay.command("ping");
    rig.relay.expect("ping ok");
    double rtt = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    auto mbps = [&](const char* verb) {
      auto command = std::string(verb) + " " + workspace_id.to_string() + " 1 " + std::to_string(delayed_total);
      return static_cast<double>(delayed_total) / 1e6 / timed(rig.relay, command);
    };
    double up = mbps("bench-upload");
    double down = mbps("bench-download");
    double cap = 256.0 * 1024 / 1e6 / rtt;
    std::printf("\none stream across a relay link with %d ms added each way (%llu MiB each way)\n", delay_ms,
                delayed_total / 1024 / 1024);
    std::printf("round trip measured by a relay ping: %.1f ms; a fixed 256 KiB window allows %.1f MB/s\n", rtt * 1e3,
                cap);
    std::printf("relay -> daemon (the daemon's window grows):     %7.1f MB/s = %5.1f x that bound\n", up, up / cap);
    std::printf("daemon -> relay (the Go relay's fixed 256 KiB):   %7.1f MB/s = %5.1f x that bound\n", down,
                down / cap);
  }
  return 0;
}
