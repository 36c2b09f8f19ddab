// What the process tier's opens and closes cost, against the plain system calls measured in the same run: N
// opens of `sleep 300` (at most 8 in flight, as the daemon's open permits allow) against N posix_spawn of the
// same command one after another, and N closes (all at once) against a plain SIGKILL and reap of N such
// processes; then the same again with M more processes on the host (started by a helper, so that they are
// not this process's children, and ended by it). The bench is a child subreaper, as the daemon is.
// Usage: process_tier_bench [N [M]] (default 200 1000)
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/this_coro.hpp>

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

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 200;
  const int m = argc > 2 ? std::atoi(argv[2]) : 1000;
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
  rt.shutdown(std::chrono::seconds(5));
  return 0;
}
