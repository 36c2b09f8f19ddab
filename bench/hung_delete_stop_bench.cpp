// How long the daemon's stop takes when every runtime delete hangs: N deletes side by side (the closes, each
// giving up at its deadline) and then the final sweep's orphan reap over the same N containers, against the
// baseline of one such container measured in the same run. A stand-in runc on PATH lists the containers and
// hangs in every delete until the run is over (or its directory is gone). Runs itself again in a mount
// namespace of its own with a tmpfs on /run/runc, so that the sweep sees no other container of the host.
// Usage: hung_delete_stop_bench [N...] (default 4 8)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/async/attempt.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "sandbox/oci/runtime.hpp"

namespace {

namespace asio = boost::asio;
using namespace wardend;
using sandbox::oci::RuntimeKind;

asio::awaitable<void> close_one(std::string name) {
  co_await async::attempt(sandbox::oci::delete_container(RuntimeKind::runc, name));
}

asio::awaitable<void> stop(std::vector<std::string> names) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<async::Task> closes;
  for (const auto& name : names) closes.push_back(async::Task::spawn(executor, close_one(name)));
  for (const auto& close : closes) co_await close.join();
  co_await sandbox::oci::reap_orphan_containers(RuntimeKind::runc);
}

// Seconds the stop takes with `n` containers whose deletes hang.
double stop_seconds(async::Runtime& rt, const std::filesystem::path& dir, int n, int round) {
  const auto listed = dir / "listed";
  const auto release = dir / "release";
  std::vector<std::string> names;
  {
    std::ofstream out(listed);
    for (int i = 0; i < n; ++i) {
      names.push_back(fmt::format("tw-{:04x}{:04x}-3f0a-4c53-9a8e-1d2f3c4b5a69", round, i));
      out << names.back() << "\n";
    }
  }
  std::filesystem::remove(release);
  auto start = std::chrono::steady_clock::now();
  rt.block_on(stop(names));
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::ofstream(release).put('x');  // the hung runtimes end
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("HUNG_DELETE_BENCH_PRIVATE") == nullptr) {
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args{"unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                                  "mkdir -p /run/runc && mount -t tmpfs -o mode=0700 tmpfs /run/runc && "
                                  "HUNG_DELETE_BENCH_PRIVATE=1 exec \"$@\"",
                                  "sh", self};
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    std::vector<char*> raw;
    for (auto& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    ::execvp(raw[0], raw.data());
    std::perror("unshare");
    return 1;
  }
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {4, 8};

  auto dir = std::filesystem::temp_directory_path() / ("hung_delete_bench." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "bin");
  {
    std::ofstream(dir / "bin" / "runc") << "#!/bin/sh\ncase \"$1\" in\nlist) cat " << (dir / "listed").string()
                                        << ";;\ndelete) while [ ! -e " << (dir / "release").string() << " ] && [ -e "
                                        << (dir / "listed").string()
                                        << " ]; do sleep 0.1; done; exit 0;;\n*) exit 99;;\nesac\n";
    std::filesystem::permissions(dir / "bin" / "runc", std::filesystem::perms(0755));
  }
  ::setenv("PATH", ((dir / "bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin").c_str(), 1);
  ::unsetenv("XDG_RUNTIME_DIR");

  async::Runtime rt(2);
  int round = 0;
  double base = stop_seconds(rt, dir, 1, round++);
  std::printf("stop with 1 hung delete: %.1f s (baseline)\n", base);
  for (int n : counts) {
    double secs = stop_seconds(rt, dir, n, round++);
    std::printf("stop with %d hung deletes: %.1f s, %.2fx the baseline\n", n, secs, secs / base);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
