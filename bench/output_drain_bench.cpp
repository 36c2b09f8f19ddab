// What draining the containers' output costs the daemon, against the baseline of one reader thread per
// container that reads every byte into a buffer (and drops what is past the log's cap), measured in the same
// run:
// - threads of the process with 1 and with 256 containers;
// - the daemon's CPU for each CPU second of a workload that floods its output (a child writing 64 KiB blocks
//   as fast as it can), with 1 and with 4 such workloads at once.
// Usage: output_drain_bench [seconds per flood run, default 2]
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sandbox/oci/runtime_log.hpp"

namespace {

using wardend::sandbox::oci::RuntimeLog;
constexpr std::size_t cap = 1 << 20;

// The baseline: a thread per container, blocking reads into a buffer until every writer has gone.
void baseline_drain(int fd, std::unique_ptr<RuntimeLog> log) {
  std::thread([fd, log = std::move(log)] {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n > 0) {
        log->take(buffer.data(), static_cast<std::size_t>(n));
      } else if (!(n < 0 && errno == EINTR)) {
        break;
      }
    }
    ::close(fd);
  }).detach();
}

using DrainFn = void (*)(int, std::unique_ptr<RuntimeLog>);

void drain_new(int fd, std::unique_ptr<RuntimeLog> log) { wardend::sandbox::oci::drain_output(fd, std::move(log)); }

std::size_t threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A pipe handed to `drain` with a log under `dir`; its write end is returned.
int container(DrainFn drain, const std::filesystem::path& log_path) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::exit(1);
  int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log < 0) std::exit(1);
  drain(fds[0], std::make_unique<RuntimeLog>(log, cap));
  return fds[1];
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

double self_cpu() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Threads with 1 container, then with 256; every writer closed afterwards.
std::pair<std::size_t, std::size_t> thread_counts(DrainFn drain, const std::filesystem::path& dir) {
  std::vector<int> writers{container(drain, dir / "t0")};
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::size_t one = threads();
  for (int i = 1; i < 256; ++i) writers.push_back(container(drain, dir / ("t" + std::to_string(i))));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::size_t many = threads();
  for (int fd : writers) ::close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return {one, many};
}

// `workloads` children flood their pipes for `secs`: the daemon's CPU over the children's.
double flood(DrainFn drain, const std::filesystem::path& dir, int workloads, double secs) {
  std::vector<pid_t> pids;
  double before = self_cpu();
  for (int w = 0; w < workloads; ++w) {
    int writer = container(drain, dir / ("f" + std::to_string(w)));
    pid_t pid = ::fork();
    if (pid == 0) {
      ::signal(SIGPIPE, SIG_DFL);
      static char block[64 * 1024];
      for (auto& c : block) c = 'y';
      auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(secs);
      while (std::chrono::steady_clock::now() < end) {
        if (::write(writer, block, sizeof block) < 0) ::_exit(1);
      }
      ::_exit(0);
    }
    ::close(writer);
    pids.push_back(pid);
  }
  double children = 0;
  for (pid_t pid : pids) {
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    children += seconds(usage.ru_utime) + seconds(usage.ru_stime);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last blocks drained
  double daemon = self_cpu() - before;
  std::printf("    %d workload(s): workload %.2f CPU s, daemon %.2f CPU s\n", workloads, children, daemon);
  return daemon / children;
}

}  // namespace

int main(int argc, char** argv) {
  double secs = argc > 1 ? std::atof(argv[1]) : 2.0;
  auto dir = std::filesystem::temp_directory_path() / ("output_drain_bench." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  struct Mode {
    const char* name;
    DrainFn drain;
  } modes[] = {{"baseline (a reader thread per container, copies all)", baseline_drain},
               {"one drain (splice past the cap)", drain_new}};
  double ratios[2][2] = {};
  for (int m = 0; m < 2; ++m) {
    std::printf("%s\n", modes[m].name);
    auto [one, many] = thread_counts(modes[m].drain, dir);
    std::printf("  threads: %zu with 1 container, %zu with 256\n", one, many);
    ratios[m][0] = flood(modes[m].drain, dir, 1, secs);
    ratios[m][1] = flood(modes[m].drain, dir, 4, secs);
    std::printf("  daemon CPU per workload CPU: %.3f (1 workload), %.3f (4 workloads)\n", ratios[m][0], ratios[m][1]);
  }
  std::printf("one drain / baseline, daemon CPU per workload CPU: %.3f (1 workload), %.3f (4 workloads)\n",
              ratios[1][0] / ratios[0][0], ratios[1][1] / ratios[0][1]);
  std::filesystem::remove_all(dir);
  return 0;
}
