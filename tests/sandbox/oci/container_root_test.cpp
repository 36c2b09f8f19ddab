// A real runc container started from the configuration the daemon writes, with the built `wardend` as its PID 1:
// what a workspace sees from the inside (hostname, init, limits, masked and read-only kernel paths, the host
// binds and their flags, the seccomp denylist, no new user namespace).
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/json/read.hpp"
#include "base/process.hpp"
#include "base/uuid.hpp"
#include "proto/policy.hpp"
#include "sandbox/oci/bundle_config.hpp"
#include "sandbox/oci/ocispec.hpp"
#include "sandbox/oci/runtime.hpp"
#include "support/container.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace wardend::sandbox::oci {
namespace {

namespace stdfs = std::filesystem;
using testing::LogCapture;
using testing::TempDir;

// The kernel paths the configuration masks; which of them exist depends on the host's kernel.
const char* const masked_paths[] = {"/proc/acpi",
                                    "/proc/asound",
                                    "/proc/kcore",
                                    "/proc/keys",
                                    "/proc/latency_stats",
                                    "/proc/timer_list",
                                    "/proc/timer_stats",
                                    "/proc/sched_debug",
                                    "/proc/scsi",
                                    "/sys/firmware",
                                    "/sys/devices/virtual/powercap"};

// Runs inside the container as the workspace command. Every finding is one "key=value" line on standard output;
// the exit status is checked too, as init hands it on.
std::string probe_script() {
  std::string masked;
  for (const char* path : masked_paths) masked += std::string(masked.empty() ? "" : " ") + path;
  return "MASKED='" + masked + "'\n" + R"sh(ro="$1"
w() { out=$(touch "$1" 2>&1) && echo written || echo "$out"; }
echo "hostname=$(hostname)"
echo "cmdline=$(tr '\000' ' ' < /proc/1/cmdline)"
echo "ppid=$PPID"
echo "nofile=$(ulimit -n)"
for p in $MASKED; do
  if [ -d "$p" ]; then echo "masked:$p=dir $(ls -A "$p" | wc -l)"
  elif [ -e "$p" ]; then echo "masked:$p=file $(wc -c < "$p") $(stat -c %t:%T "$p")"
  else echo "masked:$p=absent"; fi
done
echo "procsys_options=$(awk '$2 == "/proc/sys" { print $4 }' /proc/mounts | cut -d, -f1)"
echo "procsys_write=$( { echo workspace > /proc/sys/kernel/hostname; } 2>&1 )"
echo "ro_top=$(w "$ro/new")"
echo "ro_sub=$(w "$ro/sub/new")"
echo "ro_sub_content=$(cat "$ro/sub/inner")"
echo "rw=$(w /out/new)"
/noexec/busybox true 2>/dev/null; echo "noexec_status=$?"
/tools/busybox true; echo "exec_root_status=$?"
for p in /a /b /escape /proc/x /missing; do [ -e "$p" ] && echo "present=$p"; done
/tools/seccomp_probe
exit 7
)sh";
}

using Findings = std::map<std::string, std::vector<std::string>>;

Findings findings_of(const std::string& out) {
  Findings found;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) found[line.substr(0, eq)].push_back(line.substr(eq + 1));
  }
  return found;
}

std::string one(const Findings& found, const std::string& key) {
  auto it = found.find(key);
  if (it == found.end()) return "<missing>";
  if (it->second.size() != 1) return "<" + std::to_string(it->second.size()) + " values>";
  return it->second.front();
}

// Deletes, by name, the containers the test created, whatever its outcome.
struct CreatedContainers {
  std::vector<std::string> names;
  ~CreatedContainers() {
    for (const auto& name : names) {
      process::Command command;
      command.argv = {testing::host_program("runc").string(), "delete", "--force", name};
      try {
        process::output(command);
      } catch (const std::exception&) {
      }
    }
  }
};

// A tmpfs on `dir`, taken down again at the end of the test (the private mount namespace would drop it anyway).
struct TmpfsMount {
  stdfs::path dir;
  explicit TmpfsMount(stdfs::path at) : dir(std::move(at)) {
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") != 0) {
      throw std::runtime_error(std::string("mounting a tmpfs: ") + std::strerror(errno));
    }
  }
  ~TmpfsMount() { ::umount2(dir.c_str(), MNT_DETACH); }
};

process::Output run_container(const stdfs::path& bundle, const std::string& name) {
  process::Command command;
  command.argv = {testing::host_program("runc").string(), "run", "--bundle", bundle.string(), name};
  return process::output(command);
}

void strip_seccomp(const stdfs::path& config) {
  auto document = json::parse(fs::read_file(config));
  for (auto& member : document.as_object()) {
    if (member.key != "linux") continue;
    std::erase_if(member.value.as_object(), [](const json::Member& m) { return m.key == "seccomp"; });
  }
  std::ofstream(config, std::ios::trunc) << config_json_text(document);
}

TEST(OciContainer, RealRuncRunsTheGeneratedConfigurationWithInitAsPid1) {
#if !WARDEND_BINARY_STATIC
  GTEST_SKIP() << "wardend is not linked static in this build; it cannot run inside a busybox root filesystem";
#endif
  if (testing::ran_in_private_runc_namespace()) return;
  TempDir dir;

  // The operator's mount root and what the policy asks of it.
  auto share = stdfs::canonical(dir.path()) / "share";
  for (const char* sub : {"ro/sub", "noexec", "tools", "out"}) stdfs::create_directories(share / sub);
  TmpfsMount submount(share / "ro/sub");
  std::ofstream(share / "ro/sub/inner") << "tmpfs";
  auto busybox = testing::host_program("busybox");
  stdfs::copy_file(busybox, share / "noexec/busybox");
  stdfs::copy_file(busybox, share / "tools/busybox");
  stdfs::copy_file(SECCOMP_PROBE_BINARY, share / "tools/seccomp_probe");
  std::ofstream(share / "tools/probe.sh") << probe_script();
  stdfs::create_symlink("/etc", share / "escape");

  proto::WorkspacePolicy policy;
  auto id = Uuid::random_v4();
  policy.workspace = id;
  const std::string ro = (share / "ro").string();
  policy.ro_paths = {ro};
  policy.mounts = {
      {(share / "noexec").string(), "/noexec", true},
      {(share / "tools").string(), "/tools", true},
      {(share / "out").string(), "/out", false},
      // Each refused, with its own warning.
      {ro, "/a/../b", true},
      {(share / "escape").string(), "/escape", true},
      {ro, "/proc/x", true},
      {(share / "missing").string(), "/missing", true},
  };
  policy.exec_roots = {(share / "tools").string()};

  OciSettings settings;
  settings.bundles_dir = dir / "bundles";
  settings.command = {"/bin/sh", "/tools/probe.sh", ro};
  settings.init_path = WARDEND_BINARY;
  settings.mount_root = share;
  settings.cgroups_unusable = true;  // hybrid cgroup hosts: the runtime picks the cgroup
  auto bundle = settings.bundles_dir / id.to_string();
  testing::make_busybox_rootfs(bundle / "rootfs");
  // The host binds the configuration stages in the bundle come off before the temporary tree is removed.
  struct StagedBinds {
    stdfs::path bundle;
    ~StagedBinds() { unmount_staged_binds(bundle); }
  } staged{bundle};

  LogCapture logs;
  BundleConfigState state{settings, [](Uuid) { return std::optional<Uuid>(); }};
  write_bundle_config(state, bundle, id, policy, {}, std::nullopt);
  struct Refusal {
    const char* message;
    std::string field;
  } refusals[] = {
      {"refusing a mount with a non-absolute or `..` target", "/a/../b"},
      {"refusing a mount whose real path is outside the operator's mount root", "escape"},
      {"refusing a mount that would shadow a pseudo-filesystem", "/proc/x"},
      {"refusing a mount whose source does not resolve", "missing"},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.message);
    EXPECT_EQ(logs.matching({"WARN", refusal.message, refusal.field}).size(), 1u);
  }

  CreatedContainers created;
  created.names = {container_name(id), container_name(Uuid::random_v4())};
  auto confined = run_container(bundle, created.names[0]);
  SCOPED_TRACE("stdout:\n" + confined.out + "stderr:\n" + confined.err);
  // init ends with its command's status.
  EXPECT_EQ(confined.status.code, 7);
  EXPECT_EQ(confined.status.signal, 0);
  auto found = findings_of(confined.out);

  EXPECT_EQ(one(found, "hostname"), "workspace");
  EXPECT_EQ(one(found, "cmdline"), "/sbin/tarnwick-init init -- /bin/sh /tools/probe.sh " + ro + " ");
  EXPECT_EQ(one(found, "ppid"), "1");
  EXPECT_EQ(one(found, "nofile"), std::to_string(std::min(nofile_soft_default, nofile_hard_limit())));
  int masked_seen = 0;
  for (const char* path : masked_paths) {
    SCOPED_TRACE(path);
    std::error_code ec;
    auto host = stdfs::status(path, ec).type();
    if (host == stdfs::file_type::not_found) continue;  // the runtime has nothing to mask
    ++masked_seen;
    // A directory is covered by an empty read-only tmpfs, a file by /dev/null.
    EXPECT_EQ(one(found, std::string("masked:") + path), host == stdfs::file_type::directory ? "dir 0" : "file 0 1:3");
  }
  EXPECT_GT(masked_seen, 0);
  EXPECT_EQ(one(found, "procsys_options"), "ro");
  EXPECT_NE(one(found, "procsys_write").find("Read-only file system"), std::string::npos);

  EXPECT_NE(one(found, "ro_top").find("Read-only file system"), std::string::npos);
  // The tmpfs below the read-only bind is carried in and read-only as well.
  EXPECT_EQ(one(found, "ro_sub_content"), "tmpfs");
  EXPECT_NE(one(found, "ro_sub").find("Read-only file system"), std::string::npos);
  EXPECT_TRUE(stdfs::exists(share / "out/new"));
  EXPECT_EQ(one(found, "rw"), "written");
  EXPECT_EQ(one(found, "noexec_status"), "126");
  EXPECT_EQ(one(found, "exec_root_status"), "0");
  EXPECT_EQ(found.count("present"), 0u);

  const char* denied[] = {"add_key", "io_uring_setup", "io_uring_enter", "perf_event_open"};
  for (const char* call : denied) {
    SCOPED_TRACE(call);
    EXPECT_EQ(one(found, call), "EPERM");
  }
  // No way to a user namespace of its own, while a plain fork still works.
  struct Answer {
    const char* call;
    const char* filtered;
  };
  const Answer user_namespace[] = {
      {"unshare_newuser", "EPERM"}, {"clone_newuser", "EPERM"}, {"clone3_newuser", "ENOSYS"}, {"fork", "ok"}};
  for (const auto& answer : user_namespace) {
    SCOPED_TRACE(answer.call);
    EXPECT_EQ(one(found, answer.call), answer.filtered);
  }

  // The same container without its seccomp section: the kernel itself answers, and never with EPERM here
  // (the arguments are ones it refuses for another reason), unless the host disabled io_uring for everyone.
  strip_seccomp(bundle / "config.json");
  auto open = run_container(bundle, created.names[1]);
  SCOPED_TRACE("without seccomp, stdout:\n" + open.out + "stderr:\n" + open.err);
  EXPECT_EQ(open.status.code, 7);
  auto unfiltered = findings_of(open.out);
  std::string io_uring_disabled = "0";
  std::ifstream("/proc/sys/kernel/io_uring_disabled") >> io_uring_disabled;
  for (const char* call : denied) {
    SCOPED_TRACE(call);
    auto answer = one(unfiltered, call);
    EXPECT_FALSE(answer.starts_with("<")) << answer;
    if (std::string_view(call) == "io_uring_setup" && io_uring_disabled != "0") continue;
    EXPECT_NE(answer, "EPERM");
  }
  // Unfiltered, the kernel lets the workload make a user namespace (where the host allows them at all): what
  // the filtered answers above stand between.
  std::string max_user_namespaces = "0";
  std::ifstream("/proc/sys/user/max_user_namespaces") >> max_user_namespaces;
  if (max_user_namespaces != "0") {
    for (const auto& answer : user_namespace) {
      SCOPED_TRACE(answer.call);
      EXPECT_EQ(one(unfiltered, answer.call), "ok");
    }
  }
}

}  // namespace
}  // namespace wardend::sandbox::oci
