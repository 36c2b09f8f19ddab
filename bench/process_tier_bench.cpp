// What the process tier's opens and closes cost, against the plain system calls measured in the same run: N
// opens of `sleep 300` (at most 8 in flight, as the daemon's open permits allow) against N posix_spawn of the
// same command one after another, and N closes (all at once) against a plain SIGKILL and reap of N such
// processes; then the same again with M more processes on the host (started by a helper, so that they are
// not this process's children, and ended by it). Then trees left by commands that have ended: one workspace
// whose command left a chain D deep in its group (D 3 and 200), closed, against a plain SIGKILL of that chain's
// group and a reap of it; and the daemon's stop (one close after another) of K such workspaces with chains 3
// deep, against the same for K chains. Then what killed keepers hand over: the close of one workspace whose
// command started H processes and killed its keeper, alone and beside 11 such closes at once, against a plain
// SIGKILL and reap of as many processes. The bench is a child subreaper, as the daemon is.
// Usage: process_tier_bench [N [M [K [H]]]] (default 200 1000 20 300)
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/async/semaphore.hpp"
#include "base/async/task.hpp"
#include "base/process.hpp"
#include "base/uuid.hpp"
#include "sandbox/error.hpp"
#include "sandbox/process.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
using namespace wardend;
using Clock = std::chrono::steady_clock;

constexpr int rounds = 5;  // each figure is the median of this many

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

pid_t spawn_sleep() {
  const char* argv[] = {"sleep", "300", nullptr};
  pid_t pid = -1;
  if (::posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  return pid;
}

// N posix_spawn of the command, one after another, then SIGKILL to each and a reap of each: the two timings.
std::pair<double, double> plain(int n) {
  std::vector<pid_t> pids;
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) pids.push_back(spawn_sleep());
  double spawned = seconds_since(start);
  start = Clock::now();
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
  for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
  return {spawned, seconds_since(start)};
}

asio::awaitable<void> open_one(std::shared_ptr<sandbox::ProcessBackend> backend, async::Semaphore& permits, Uuid id) {
  auto permit = co_await permits.acquire();
  co_await sandbox::open_process_workspace(backend, sandbox::OpenRequest{id, std::nullopt, std::nullopt, {}});
}

asio::awaitable<void> open_all(std::shared_ptr<sandbox::ProcessBackend> backend, std::vector<Uuid> ids) {
  auto executor = co_await asio::this_coro::executor;
  async::Semaphore permits(8);
  std::vector<async::Task> opens;
  for (const auto& id : ids) opens.push_back(async::Task::spawn(executor, open_one(backend, permits, id)));
  for (const auto& open : opens) co_await open.join();
}

asio::awaitable<void> close_all(std::shared_ptr<sandbox::ProcessBackend> backend, std::vector<Uuid> ids) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<async::Task> closes;
  for (const auto& id : ids) {
    closes.push_back(async::Task::spawn(executor, sandbox::stop_process_workspace(backend, id)));
  }
  for (const auto& close : closes) co_await close.join();
}

// N opens and then N closes through the process tier: the two timings.
std::pair<double, double> tier(async::Runtime& rt, int n) {
  auto backend = std::make_shared<sandbox::ProcessBackend>(std::vector<std::string>{"sleep", "300"}, std::nullopt,
                                                           sandbox::PortSource::none());
  std::vector<Uuid> ids;
  for (int i = 0; i < n; ++i) ids.push_back(Uuid::random_v4());
  auto start = Clock::now();
  rt.block_on(open_all(backend, ids));
  double opened = seconds_since(start);
  if (backend->workspace_count() != static_cast<std::size_t>(n)) {
    std::fprintf(stderr, "only %zu of %d workspaces opened\n", backend->workspace_count(), n);
    std::exit(1);
  }
  start = Clock::now();
  rt.block_on(close_all(backend, ids));
  double closed = seconds_since(start);
  if (backend->workspace_count() != 0) {
    std::fprintf(stderr, "%zu workspaces still open after the closes\n", backend->workspace_count());
    std::exit(1);
  }
  return {opened, closed};
}

// M more processes on the host, children of a helper of ours (not of this process); they end when `stop` runs.
class Crowd {
 public:
  explicit Crowd(int m) {
    int ready[2], hold[2];
    if (::pipe(ready) != 0 || ::pipe(hold) != 0) std::exit(1);
    helper_ = ::fork();
    if (helper_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      std::vector<pid_t> pids;
      for (int i = 0; i < m; ++i) pids.push_back(spawn_sleep());
      char x = 'x';
      if (::write(ready[1], &x, 1) != 1) ::_exit(1);
      while (::read(hold[0], &x, 1) > 0) {
      }
      for (pid_t pid : pids) ::kill(pid, SIGKILL);
      for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    char x;
    if (::read(ready[0], &x, 1) != 1) std::exit(1);
    ::close(ready[0]);
  }
  ~Crowd() {
    ::close(hold_);
    ::waitpid(helper_, nullptr, 0);
  }

 private:
  pid_t helper_ = -1;
  int hold_ = -1;
};

struct Figures {
  double spawn, kill, open, close;
};

Figures measure(async::Runtime& rt, int n) {
  std::vector<double> spawn, kill, open, close;
  for (int r = 0; r < rounds; ++r) {
    auto [s, k] = plain(n);
    auto [o, c] = tier(rt, n);
    spawn.push_back(s);
    kill.push_back(k);
    open.push_back(o);
    close.push_back(c);
  }
  return {median(spawn), median(kill), median(open), median(close)};
}

void report(const char* host, int n, const Figures& f) {
  std::printf("%s: %d posix_spawn %.1f ms, %d opens %.1f ms: opens %.2fx posix_spawn\n", host, n, f.spawn * 1e3, n,
              f.open * 1e3, f.open / f.spawn);
  std::printf("%s: %d kill+reap %.1f ms, %d closes %.1f ms: closes %.2fx kill+reap\n", host, n, f.kill * 1e3, n,
              f.close * 1e3, f.close / f.kill);
}

// ---- Trees whose command has ended ----

constexpr int tree_rounds = 3;  // each deep-tree figure is the median of this many

// One level of a chain: lists its pid in $1 and starts the next level ($2 more below it), then waits for it; the
// last lists "ready" and sleeps. Every level stays in the group it was started in.
constexpr const char* chain_script = R"sh(echo $$ >> "$1"
if [ "$2" -gt 0 ]; then "$0" "$1" $(($2 - 1)) & wait; exit; fi
echo ready >> "$1"
exec sleep 300)sh";

// A command that lists itself in `list`, starts a chain `depth` deep and ends.
std::string chain_command(const std::string& chain, const std::string& list, int depth) {
  return fmt::format("echo $$ >> {0}; {1} {0} {2} &", list, chain, depth);
}

// The pids `list` names once it says "ready" and `done` holds of them; the bench ends when that takes too long.
template <class Done>
std::vector<pid_t> listed(const std::string& list, Done done) {
  auto deadline = Clock::now() + std::chrono::seconds(120);
  for (;;) {
    std::ifstream in(list);
    std::vector<pid_t> pids;
    bool ready = false;
    for (std::string line; std::getline(in, line);) {
      if (line == "ready") ready = true;
      else if (!line.empty()) pids.push_back(static_cast<pid_t>(std::stol(line)));
    }
    if (ready && done(pids)) return pids;
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "what %s lists was not ready\n", list.c_str());
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The pids `list` names once its chain is built and the command has ended (its keeper or this process reaped
// it): the command's first, then each level's.
std::vector<pid_t> built_chain(const std::string& list) {
  return listed(list, [](const std::vector<pid_t>& pids) { return ::kill(pids.front(), 0) != 0; });
}

// Medians of `tree_rounds` timings of the plain way and of the tier's, taken one after the other.
template <class Plain, class Tier>
std::pair<double, double> medians(Plain plain_way, Tier tier_way) {
  std::vector<double> plain_times, tier_times;
  for (int r = 0; r < tree_rounds; ++r) {
    plain_times.push_back(plain_way());
    tier_times.push_back(tier_way());
  }
  return {median(plain_times), median(tier_times)};
}

struct ChainDir {
  std::filesystem::path dir;
  std::string chain;
  ChainDir() {
    std::string name = (std::filesystem::temp_directory_path() / "process_tier_bench.XXXXXX").native();
    if (::mkdtemp(name.data()) == nullptr) std::exit(1);
    dir = name;
    chain = (dir / "chain").native();
    std::ofstream(chain) << "#!/bin/sh\n" << chain_script << "\n";
    std::filesystem::permissions(chain, std::filesystem::perms::owner_all);
  }
  ~ChainDir() { std::filesystem::remove_all(dir); }
  // An empty list file of its own.
  std::string fresh_list(const std::string& name) {
    auto list = dir / name;
    std::filesystem::remove(list);
    return list.native();
  }
};

// K commands (plain children, each leading a group) that leave chains `depth` deep, each group then killed and
// every level reaped: the kill and reap timing.
double plain_chains(ChainDir& d, int k, int depth) {
  std::vector<pid_t> groups;
  std::set<pid_t> levels;
  for (int i = 0; i < k; ++i) {
    std::string list = d.fresh_list("plain" + std::to_string(i));
    std::string script = chain_command(d.chain, list, depth);
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    if (::posix_spawn(&pid, "/bin/sh", nullptr, &attr, const_cast<char**>(argv), environ) != 0) std::exit(1);
    posix_spawnattr_destroy(&attr);
    ::waitpid(pid, nullptr, 0);
    auto pids = built_chain(list);
    groups.push_back(pid);
    levels.insert(pids.begin() + 1, pids.end());
  }
  auto start = Clock::now();
  for (pid_t group : groups) ::kill(-group, SIGKILL);
  // The levels come to this process, the subreaper, as the ones above them die.
  while (!levels.empty()) {
    pid_t pid = ::waitpid(-1, nullptr, 0);
    if (pid < 0) break;
    levels.erase(pid);
  }
  return seconds_since(start);
}

// K workspaces whose commands left chains `depth` deep, then one close (K 1) or the daemon's stop of them all:
// that timing.
double tier_chains(async::Runtime& rt, ChainDir& d, int k, int depth) {
  std::string list = (d.dir / "$WORKSPACE_ID").native();
  auto backend = std::make_shared<sandbox::ProcessBackend>(
      std::vector<std::string>{"/bin/sh", "-c", chain_command(d.chain, list, depth)}, std::nullopt,
      sandbox::PortSource::none());
  std::vector<Uuid> ids;
  for (int i = 0; i < k; ++i) ids.push_back(Uuid::random_v4());
  rt.block_on(open_all(backend, ids));
  for (const auto& id : ids) built_chain((d.dir / id.to_string()).native());
  auto start = Clock::now();
  if (k == 1) {
    rt.block_on(close_all(backend, ids));
  } else {
    rt.block_on(sandbox::stop_all_process_workspaces(backend));
  }
  double closed = seconds_since(start);
  if (backend->workspace_count() != 0) {
    std::fprintf(stderr, "%zu workspaces still open after the closes\n", backend->workspace_count());
    std::exit(1);
  }
  for (const auto& id : ids) std::filesystem::remove(d.dir / id.to_string());
  return closed;
}

// Median timings of the tier and of the plain kill and reap for K chains `depth` deep, and their report.
void trees(async::Runtime& rt, ChainDir& d, int k, int depth) {
  const auto [p, t] =
      medians([&] { return plain_chains(d, k, depth); }, [&] { return tier_chains(rt, d, k, depth); });
  if (k == 1) {
    std::printf("a chain %d deep below an ended command: kill+reap %.1f ms, close %.1f ms: close %.2fx kill+reap\n",
                depth, p * 1e3, t * 1e3, t / p);
  } else {
    std::printf("%d chains %d deep below ended commands: kill+reap %.1f ms, stop %.1f ms: stop %.2fx kill+reap\n", k,
                depth, p * 1e3, t * 1e3, t / p);
  }
}

// ---- What killed keepers hand over ----

// A command that lists itself in "$1/$WORKSPACE_ID", starts $2 sleeps, listing each, lists "ready", kills its
// keeper (its parent) and waits: the shell and the sleeps then come to this process, the subreaper.
constexpr const char* handing_script = R"sh(l="$1/$WORKSPACE_ID"; echo $$ >> "$l"
i=0; while [ $i -lt "$2" ]; do sleep 300 & echo $! >> "$l"; i=$((i + 1)); done
echo ready >> "$l"; kill -9 $PPID; wait)sh";

// The pids `list` names once its command has started them all and its shell has been handed over.
std::vector<pid_t> handed_over(const std::string& list) {
  return listed(list, [](const std::vector<pid_t>& pids) {
    auto shell = process::stat_of(pids.front());
    return shell && shell->parent == ::getpid();
  });
}

// Processes that outlived their workspace's close in the handed-over cases of this run (ended by the bench).
int outlived_closes = 0;

// `k` workspaces whose commands started `h` processes each and killed their keepers, closed at once: that timing.
double tier_handed(async::Runtime& rt, ChainDir& d, int k, int h) {
  auto backend = std::make_shared<sandbox::ProcessBackend>(
      std::vector<std::string>{"/bin/sh", "-c", handing_script, "sh", d.dir.native(), std::to_string(h)}, std::nullopt,
      sandbox::PortSource::none());
  std::vector<Uuid> ids;
  for (int i = 0; i < k; ++i) ids.push_back(Uuid::random_v4());
  rt.block_on(open_all(backend, ids));
  std::vector<pid_t> all;
  for (const auto& id : ids) {
    auto pids = handed_over((d.dir / id.to_string()).native());
    all.insert(all.end(), pids.begin(), pids.end());
  }
  auto start = Clock::now();
  rt.block_on(close_all(backend, ids));
  double closed = seconds_since(start);
  for (pid_t pid : all) {
    auto stat = process::stat_of(pid);
    if (stat && stat->state != 'Z') {
      ++outlived_closes;
      ::kill(pid, SIGKILL);
    }
  }
  process::reap_unwaited_children();
  for (const auto& id : ids) std::filesystem::remove(d.dir / id.to_string());
  return closed;
}

// Median timings of `k` such closes and of a plain kill and reap of as many processes, and their report.
void handed(async::Runtime& rt, ChainDir& d, int k, int h) {
  outlived_closes = 0;
  const auto [p, t] = medians([&] { return plain(k * h).second; }, [&] { return tier_handed(rt, d, k, h); });
  std::printf("%d close%s at once of workspaces whose killed keepers handed over %d processes each: kill+reap %.1f ms, "
              "close %.1f ms: close %.2fx kill+reap; %d of %d processes outlived their closes\n",
              k, k == 1 ? "" : "s", h, p * 1e3, t * 1e3, t / p, outlived_closes, tree_rounds * k * (h + 1));
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 200;
  const int m = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int k = argc > 3 ? std::atoi(argv[3]) : 20;
  const int h = argc > 4 ? std::atoi(argv[4]) : 300;
  if (!process::become_child_subreaper()) std::fprintf(stderr, "not a child subreaper\n");
  async::Runtime rt(std::max(1u, std::thread::hardware_concurrency()));

  Figures quiet = measure(rt, n);
  report("quiet host", n, quiet);
  Figures busy;
  {
    Crowd crowd(m);
    busy = measure(rt, n);
  }
  char host[64];
  std::snprintf(host, sizeof host, "+%d processes", m);
  report(host, n, busy);
  std::printf("closes with %d more processes on the host: %.2fx the quiet host's ratio\n", m,
              (busy.close / busy.kill) / (quiet.close / quiet.kill));
  {
    ChainDir chains;
    trees(rt, chains, 1, 3);
    trees(rt, chains, 1, 200);
    trees(rt, chains, k, 3);
    handed(rt, chains, 1, h);
    handed(rt, chains, 12, h);
  }
  rt.shutdown(std::chrono::seconds(5));
  return 0;
}
