// Test support for the container tier: a busybox root filesystem, a minimal bundle, a directory of programs to
// put first on PATH, and a private runc state directory.
//
// Private state directory: the leftover sweep deletes every "tw-" container the runtime can see, so no two
// tests (or two builds) may share /run/runc. A test that runs a runtime begins with
//
//     if (testing::ran_in_private_runc_namespace()) return;
//
// The first call, in the test binary ctest started, runs this same test again in a child,
// `unshare --mount --propagation private` with a tmpfs of its own mounted on /run/runc (and one on
// /run/wardend: the container tier takes a host-wide lock there), and reports the child's
// outcome as this test's; in the child (marked by WARDEND_PRIVATE_RUNC=1) it returns false and the test body
// runs there. The mount namespace dies with the child, and the tmpfs with it, so a test still deletes every
// container it created (their processes would outlive it). A daemon under test gets the same treatment
// through `private_runc_argv`. Network namespaces are entered with nsenter or unshare, never `ip netns exec`:
// it remounts /sys and hides the cgroup mounts runc needs.
//
// Runtimes: tests that need a working runtime put `runc` (through a ToolDir) and nothing called crun on the
// PATH: crun, which the daemon prefers, cannot run on hosts whose cgroups are in hybrid mode. An empty file
// named "crun" (ToolDir::add_empty) is enough to test that preference.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "support/require.hpp"
#include "support/skip_exit.hpp"
#include "support/temp_dir.hpp"

namespace wardend::testing {

// A directory meant to stand first (or alone) on a test's PATH.
class ToolDir {
 public:
  const std::filesystem::path& path() const { return dir_.path(); }

  // A symbolic link to the host's program of that name.
  ToolDir& link(std::string_view name) {
    std::filesystem::create_symlink(host_program(name), dir_ / name);
    return *this;
  }
  ToolDir& link(std::initializer_list<std::string_view> names) {
    for (auto name : names) link(name);
    return *this;
  }
  // An empty, non-executable file: found by a PATH search that only asks for a regular file.
  ToolDir& add_empty(std::string_view name) {
    std::ofstream(dir_ / name).flush();
    return *this;
  }
  // An executable shell script; `body` runs with the system directories as its PATH, whatever PATH the test
  // gave the code that runs the script.
  ToolDir& add_script(std::string_view name, std::string_view body) {
    auto file = dir_ / name;
    std::ofstream(file) << "#!/bin/sh\nPATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n" << body << "\n";
    std::filesystem::permissions(file, std::filesystem::perms(0755));
    return *this;
  }

 private:
  TempDir dir_;
};

// A static busybox as "bin/busybox" under `root`, with a relative link in "bin" for each of its applets, and
// the empty directories a container mounts over.
inline void make_busybox_rootfs(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  for (const char* dir : {"bin", "proc", "dev", "sys", "tmp", "etc", "workspace"}) fs::create_directories(root / dir);
  auto busybox = host_program("busybox");
  fs::copy_file(busybox, root / "bin" / "busybox", fs::copy_options::overwrite_existing);
  process::Command list;
  list.argv = {busybox.string(), "--list"};
  auto applets = process::output(list);
  if (!applets.status.success()) throw std::runtime_error("busybox --list failed");
  std::istringstream names(applets.out);
  // Relative links: `busybox --install -s` would point them at the host path the installer ran from.
  for (std::string name; std::getline(names, name);) {
    if (name.empty() || name == "busybox" || name.find('/') != std::string::npos) continue;
    fs::create_symlink("busybox", root / "bin" / name);
  }
}

// A bundle under `dir`: a busybox "rootfs" and a minimal "config.json" that runs `args` as root in new pid,
// ipc, uts, mount and network namespaces, with no cgroup path (the runtime picks one, which also works on
// hybrid cgroup hosts). Returns the bundle directory.
inline std::filesystem::path make_minimal_bundle(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  std::filesystem::create_directories(dir);
  make_busybox_rootfs(dir / "rootfs");
  std::string argv;
  for (const auto& arg : args) argv += (argv.empty() ? "\"" : ", \"") + arg + "\"";
  std::ofstream(dir / "config.json") << R"({
  "ociVersion": "1.0.2",
  "process": {"args": [)" << argv << R"(], "cwd": "/", "env": ["PATH=/bin"], "user": {"uid": 0, "gid": 0}},
  "root": {"path": "rootfs"},
  "mounts": [{"destination": "/proc", "type": "proc", "source": "proc"}],
  "linux": {"namespaces": [{"type": "pid"}, {"type": "ipc"}, {"type": "uts"}, {"type": "mount"}, {"type": "network"}]}
}
)";
  return dir;
}

inline bool in_private_runc_namespace() {
  const char* mark = std::getenv("WARDEND_PRIVATE_RUNC");
  return mark != nullptr && std::string_view(mark) == "1";
}

// `argv` run in a mount namespace of its own with a fresh tmpfs on /run/runc and one on /run/wardend, where
// the container tier's host lock lives (and WARDEND_PRIVATE_RUNC=1 in its environment): daemons started from
// there share both, and no other test's. argv[0] must be a path: the shell in between execs it.
// With `own_network`, a network namespace of its own too (loopback up), and a tmpfs on /run/netns: the
// daemons' veths, nft tables, named-namespace handles and IPv4 forwarding are then the test's alone.
inline std::vector<std::string> private_runc_argv(const std::vector<std::string>& argv, bool own_network = false) {
  std::vector<std::string> out{host_program("unshare").string(), "--mount", "--propagation", "private"};
  if (own_network) out.push_back("--net");
  out.insert(out.end(), {"--", "/bin/sh", "-c",
                         // The caller's PATH may hold none of the tools; the command gets it back.
                         std::string("p=$PATH; PATH=/usr/sbin:/usr/bin:/sbin:/bin; ") +
                             "mkdir -p /run/runc && mount -t tmpfs -o mode=0700 tmpfs /run/runc && "
                             "mkdir -p /run/wardend && mount -t tmpfs -o mode=0755 tmpfs /run/wardend && " +
                             (own_network ? "ip link set lo up && mkdir -p /run/netns && "
                                            "mount -t tmpfs -o mode=0755 tmpfs /run/netns && "
                                          : "") +
                             "PATH=$p && export WARDEND_PRIVATE_RUNC=1 && exec \"$@\"",
                         "sh"});
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// What the child's output says of a test it skipped: the skip's message, or nullopt when it did not skip it.
// gtest prints "<file>:<line>: Skipped", the message, and "[  SKIPPED ] <suite>.<name>".
inline std::optional<std::string> skipped_in(const std::string& output, const std::string& test) {
  auto end = output.find("[  SKIPPED ] " + test + " (");
  if (end == std::string::npos) return std::nullopt;
  auto mark = output.rfind(": Skipped\n", end);
  if (mark == std::string::npos) return std::string();
  auto text = output.substr(mark + 10, end - mark - 10);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// See the top of this file (and `private_runc_argv` for `own_network`). True in the test binary ctest started,
// once the child has run this test (its failure, if any, is recorded here, and so is its skip); false inside the
// child, where the body is to run.
inline bool ran_in_private_runc_namespace(bool own_network = false) {
  if (in_private_runc_namespace()) return false;
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(test->test_suite_name()) + "." + test->name();
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  process::Command command;
  command.argv = private_runc_argv({self, "--gtest_filter=" + name, "--gtest_color=no"}, own_network);
  auto env = process::Environment::inherited();
  env.remove("GTEST_TOTAL_SHARDS");
  env.remove("GTEST_SHARD_INDEX");
  env.remove("GTEST_OUTPUT");
  command.env = env;
  // The child's output goes to a file, not a pipe: a container or daemon it leaves behind may keep the
  // descriptor open, and the file is read once the child is gone, whatever still holds it.
  TempDir dir;
  const auto output_file = dir / "output";
  int fd = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + output_file.native());
  command.out = process::Stdio::descriptor;
  command.out_fd = fd;
  auto status = process::spawn(command).wait();
  ::close(fd);
  std::string output;
  {
    std::ifstream in(output_file);
    output.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::fwrite(output.data(), 1, output.size(), stdout);
  std::fflush(stdout);
  // The child's main exits kSkippedExit only when its one test skipped itself; its output alone proves no skip.
  const bool skipped = status.signal == 0 && status.code == kSkippedExit;
  EXPECT_TRUE(status.success() || skipped) << "the test, run in a private mount namespace, ended with "
                                           << process::describe(status);
  if (skipped) {
    const auto why = skipped_in(output, name);
    [&] { GTEST_SKIP() << "skipped in its private mount namespace: " << why.value_or("(no reason found)"); }();
  }
  return true;
}

}  // namespace wardend::testing
