/*
 * Builds a workspace container's OCI config.json as a json::Value tree. build_oci_spec assembles
 * the top-level members from linux_section, mounts_section and process_section plus fixed values.
 * Each object is built with the object and add helpers, which append members in call order, so
 * every call site lists keys already sorted. The fixed tables of capabilities, denied syscalls,
 * masked and read-only paths, and allowed devices go into each spec. The OciSpecInput decides
 * cgroup resources, extra devices, namespaces, id mappings, bind mounts and the init wrapper.
 * nofile_hard_limit and build_arch compute inputs the caller passes back in.
 */
#include "sandbox/oci/ocispec.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <limits>
#include <utility>

#include "base/json/write.hpp"

namespace wardend::sandbox::oci {

namespace {

// Every object below is written with its keys already in ascending byte order, so the document reads the same
// whether or not the writer sorts.

constexpr std::array<std::string_view, 8> capabilities = {
    "CAP_CHOWN", "CAP_DAC_OVERRIDE", "CAP_FOWNER", "CAP_FSETID",
    "CAP_KILL",  "CAP_NET_BIND_SERVICE", "CAP_SETGID", "CAP_SETUID",
};

// Kernel module loading, kexec, BPF, perf, io_uring, handle-based opens, every mount interface, keyrings,
// userfaultfd, the kernel log, fanotify, accounting, the clocks, swap, reboot and quotas.
constexpr std::array<std::string_view, 39> denied_syscalls = {
    "init_module",     "finit_module",   "delete_module",     "kexec_load",      "kexec_file_load",
    "bpf",             "perf_event_open", "io_uring_setup",   "io_uring_enter",  "io_uring_register",
    "open_by_handle_at", "mount",        "umount2",           "pivot_root",      "move_mount",
    "open_tree",       "fsopen",         "fsconfig",          "fsmount",         "fspick",
    "mount_setattr",   "add_key",        "keyctl",            "request_key",     "userfaultfd",
    "syslog",          "fanotify_init",  "acct",              "settimeofday",    "clock_settime",
    "adjtimex",        "swapon",         "swapoff",           "reboot",          "quotactl",
    "quotactl_fd",     "uselib",         "get_kernel_syms",   "query_module",
};

// CLONE_NEWUSER, the flag bit clone and unshare take in their first argument on every architecture built for.
constexpr std::uint64_t clone_newuser = 0x10000000;

constexpr std::array<std::string_view, 11> masked_paths = {
    "/proc/acpi",        "/proc/asound",      "/proc/kcore",       "/proc/keys",
    "/proc/latency_stats", "/proc/timer_list", "/proc/timer_stats", "/proc/sched_debug",
    "/proc/scsi",        "/sys/firmware",     "/sys/devices/virtual/powercap",
};

constexpr std::array<std::string_view, 5> readonly_paths = {
    "/proc/bus", "/proc/fs", "/proc/irq", "/proc/sys", "/proc/sysrq-trigger",
};

struct AllowedDevice {
  std::int64_t major;
  std::int64_t minor;  // -1: every minor
};
// /dev/null, zero, full, random, urandom, tty, ptmx and every /dev/pts/N.
constexpr std::array<AllowedDevice, 8> allowed_devices = {{
    {1, 3}, {1, 5}, {1, 7}, {1, 8}, {1, 9}, {5, 0}, {5, 2}, {136, -1},
}};

// Keeps members in the order given and does not sort or check for duplicate keys; the ascending
// key order of the output rests on each call site.
json::Value object(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Object out;
  out.reserve(members.size());
  for (const auto& [key, value] : members) out.push_back(json::Member{std::string(key), value});
  return json::Value(std::move(out));
}

// Requires `obj` to hold an object and appends at its end. linux_section therefore adds
// cgroupsPath, devices, gidMappings, maskedPaths, namespaces, readonlyPaths, resources, seccomp
// and uidMappings in that order to keep keys ascending.
void add(json::Value& obj, std::string_view key, json::Value value) {
  obj.as_object().push_back(json::Member{std::string(key), std::move(value)});
}

// Each element must convert to std::string_view, which covers std::string, string_view and string
// literals alike.
template <class Range>
json::Value strings(const Range& items) {
  json::Array out;
  for (const auto& item : items) out.emplace_back(std::string_view(item));
  return json::Value(std::move(out));
}

// OCI's swap figure counts memory and swap together, so doubling lets the workload swap as much as
// its memory limit. A limit of 1073741824 gives 2147483648. Any value above max/2 would wrap, so
// it is pinned to the maximum.
std::uint64_t saturating_double(std::uint64_t n) {
  return n > std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max() : n * 2;
}

json::Value device_rule(bool allow, std::optional<AllowedDevice> device) {
  auto rule = object({{"access", "rwm"}, {"allow", allow}});
  if (device) {
    add(rule, "major", device->major);
    add(rule, "minor", device->minor);
    add(rule, "type", "c");
  }
  return rule;
}

// Maps container ids from 0 to size-1 onto host ids from host_id on. With host_id 100000 and size
// 65536, container root is host id 100000.
json::Value id_mapping(std::uint32_t host_id, std::uint32_t size) {
  return object({{"containerID", 0}, {"hostID", host_id}, {"size", size}});
}

// Resources, including the device rules, are emitted only with a cgroups path, since the runtime
// applies them through that cgroup.
json::Value linux_section(const OciSpecInput& in) {
  auto linux = object({});
  if (in.cgroups_path) add(linux, "cgroupsPath", *in.cgroups_path);
  if (!in.devices.empty()) {
    json::Array devices;
    for (const auto& d : in.devices) {
      devices.push_back(object({{"fileMode", 0666},
                                {"gid", 0},
                                {"major", d.major},
                                {"minor", d.minor},
                                {"path", d.path},
                                {"type", "c"},
                                {"uid", 0}}));
    }
    add(linux, "devices", std::move(devices));
  }
  if (in.userns) add(linux, "gidMappings", json::Array{id_mapping(in.userns->gid_base, in.userns->size)});
  add(linux, "maskedPaths", strings(masked_paths));

  json::Array namespaces;
  // pid, ipc, uts and mount namespaces are always new. Without own_netns the container shares the
  // host's network, which is why an open-net workspace is reached on the host loopback.
  for (std::string_view type : {"pid", "ipc", "uts", "mount"}) namespaces.push_back(object({{"type", type}}));
  if (in.own_netns) namespaces.push_back(object({{"type", "network"}}));
  if (in.userns) namespaces.push_back(object({{"type", "user"}}));
  add(linux, "namespaces", std::move(namespaces));

  add(linux, "readonlyPaths", strings(readonly_paths));

  if (in.cgroups_path) {
    const auto& r = in.resources;
    auto resources = object({});
    // A cpu entry appears only with a quota, and carries the period with it. Quota 50000 over
    // period 100000 allows half a CPU.
    if (r.cpu_quota) add(resources, "cpu", object({{"period", r.cpu_period}, {"quota", *r.cpu_quota}}));
    json::Array rules;
    rules.push_back(device_rule(false, std::nullopt));
    for (const auto& d : allowed_devices) rules.push_back(device_rule(true, d));
    // Each requested device node also gets an allow rule, since the deny-all at the head would
    // otherwise block the nodes listed under devices.
    for (const auto& d : in.devices) rules.push_back(device_rule(true, AllowedDevice{d.major, d.minor}));
    add(resources, "devices", std::move(rules));
    if (r.memory_limit) {
      add(resources, "memory", object({{"limit", *r.memory_limit}, {"swap", saturating_double(*r.memory_limit)}}));
    }
    if (r.pids_limit) add(resources, "pids", object({{"limit", *r.pids_limit}}));
    add(linux, "resources", std::move(resources));
  }

  auto seccomp = object({});
  // For any other architecture the architectures key is left out entirely.
  if (in.arch == "x86_64") {
    add(seccomp, "architectures", strings(std::array{"SCMP_ARCH_X86_64", "SCMP_ARCH_X86", "SCMP_ARCH_X32"}));
  } else if (in.arch == "aarch64") {
    add(seccomp, "architectures", strings(std::array{"SCMP_ARCH_AARCH64", "SCMP_ARCH_ARM"}));
  }
  // Syscalls are allowed by default and refused only by the rules below. errnoRet 1 is EPERM, so
  // denied calls fail as a permission error rather than killing the process.
  add(seccomp, "defaultAction", "SCMP_ACT_ALLOW");
  // A new user namespace would hand the workload every capability over the namespaces it then makes (network,
  // mount, hostname), opening kernel surface (netfilter among it) its own capabilities keep closed. clone3
  // passes its flags in memory, out of a filter's reach: it is answered ENOSYS, so that the C library falls back
  // to clone, whose flags the filter does see.
  auto new_user_namespace = object({{"index", 0},
                                    {"op", "SCMP_CMP_MASKED_EQ"},
                                    {"value", clone_newuser},
                                    {"valueTwo", clone_newuser}});
  // The clone/unshare rule matches only when argument 0, masked with the CLONE_NEWUSER bit, equals
  // that bit. Calls without the bit, such as a plain fork through clone, pass.
  add(seccomp, "syscalls",
      json::Array{object({{"action", "SCMP_ACT_ERRNO"}, {"errnoRet", 1}, {"names", strings(denied_syscalls)}}),
                  object({{"action", "SCMP_ACT_ERRNO"},
                          {"args", json::Array{std::move(new_user_namespace)}},
                          {"errnoRet", 1},
                          {"names", strings(std::array{"clone", "unshare"})}}),
                  object({{"action", "SCMP_ACT_ERRNO"}, {"errnoRet", ENOSYS}, {"names", strings(std::array{"clone3"})}})});
  add(linux, "seccomp", std::move(seccomp));

  // Added last because uidMappings sorts after seccomp, while gidMappings went in before
  // maskedPaths.
  if (in.userns) add(linux, "uidMappings", json::Array{id_mapping(in.userns->uid_base, in.userns->size)});
  return linux;
}

// Mounts apply in array order: /dev comes before /dev/pts and /dev/shm so those land on the fresh
// tmpfs. Caller mounts follow the pseudo-filesystems, and the init binary is bound last.
json::Value mounts_section(const OciSpecInput& in) {
  json::Array mounts;
  mounts.push_back(object({{"destination", "/proc"}, {"source", "proc"}, {"type", "proc"}}));
  mounts.push_back(object({{"destination", "/dev"},
                           {"options", strings(std::array{"nosuid", "strictatime", "mode=755", "size=65536k"})},
                           {"source", "tmpfs"},
                           {"type", "tmpfs"}}));
  mounts.push_back(object(
      {{"destination", "/dev/pts"},
       {"options", strings(std::array{"nosuid", "noexec", "newinstance", "ptmxmode=0666", "mode=0620", "gid=5"})},
       {"source", "devpts"},
       {"type", "devpts"}}));
  mounts.push_back(object({{"destination", "/dev/shm"},
                           {"options", strings(std::array{"nosuid", "noexec", "nodev", "mode=1777", "size=65536k"})},
                           {"source", "shm"},
                           {"type", "tmpfs"}}));
  mounts.push_back(object({{"destination", "/sys"},
                           {"options", strings(std::array{"nosuid", "noexec", "nodev", "ro"})},
                           {"source", "sysfs"},
                           {"type", "sysfs"}}));
  for (const auto& m : in.mounts) mounts.push_back(oci_mount(m));
  // Bound read-only but with exec allowed, since it runs as PID 1 from inside the container.
  if (in.init_path) {
    mounts.push_back(oci_mount(
        BindMount{.source = *in.init_path, .target = std::string(init_target), .read_only = true, .allow_exec = true}));
  }
  return json::Value(std::move(mounts));
}

json::Value process_section(const OciSpecInput& in) {
  std::vector<std::string> args;
  // With an init path, the workload becomes arguments of the wrapper. Args {"sleep","1"} become
  // {init_target, "init", "--", "sleep", "1"}; without one they pass unchanged.
  if (in.init_path) args = {std::string(init_target), "init", "--"};
  args.insert(args.end(), in.args.begin(), in.args.end());

  auto env = strings(in.env);
  // Any requested device node adds the visible-devices variable, set to all.
  if (!in.devices.empty()) env.as_array().emplace_back("NVIDIA_VISIBLE_DEVICES=all");

  std::uint64_t hard = in.nofile_limit;
  // A hard limit of 4096 gives soft 4096, and 65536 gives soft 8192.
  std::uint64_t soft = std::min(nofile_soft_default, hard);
  return object({
      {"args", strings(args)},
      {"capabilities", object({{"ambient", json::Array{}},
                               {"bounding", strings(capabilities)},
                               {"effective", strings(capabilities)},
                               {"inheritable", json::Array{}},
                               {"permitted", strings(capabilities)}})},
      {"cwd", in.cwd},
      {"env", std::move(env)},
      {"noNewPrivileges", true},
      {"rlimits", json::Array{object({{"hard", hard}, {"soft", soft}, {"type", "RLIMIT_NOFILE"}})}},
      {"terminal", false},
      {"user", object({{"gid", 0}, {"uid", 0}})},
  });
}

}  // namespace

// A read-only, non-exec mount gives rbind, rprivate, nosuid, nodev, ro, noexec, rnosuid, rnodev,
// rro and rnoexec. A writable mount that allows exec drops ro, noexec, rro and rnoexec.
json::Value oci_mount(const BindMount& mount) {
  std::vector<std::string_view> options = {"rbind", "rprivate", "nosuid", "nodev"};
  if (mount.read_only) options.push_back("ro");
  if (!mount.allow_exec) options.push_back("noexec");
  options.push_back("rnosuid");
  options.push_back("rnodev");
  if (mount.read_only) options.push_back("rro");
  if (!mount.allow_exec) options.push_back("rnoexec");
  return object(
      {{"destination", mount.target}, {"options", strings(options)}, {"source", mount.source}, {"type", "bind"}});
}

// The root path "rootfs" is relative, so the runtime resolves it inside the bundle directory.
json::Value build_oci_spec(const OciSpecInput& input) {
  return object({
      {"hostname", "workspace"},
      {"linux", linux_section(input)},
      {"mounts", mounts_section(input)},
      {"ociVersion", "1.0.2"},
      {"process", process_section(input)},
      {"root", object({{"path", "rootfs"}, {"readonly", input.readonly_root}})},
  });
}

std::string config_json_text(const json::Value& document) { return json::to_pretty_text(document, true); }

// Decided at compile time. The "unknown" result matches neither branch of linux_section, so such a
// spec carries no seccomp architectures.
std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

// A failed getrlimit or an unlimited hard limit falls back to 65536; otherwise the lower of the
// two applies. A daemon hard limit of 4096 gives 4096, and 1048576 gives 65536.
std::uint64_t nofile_hard_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max == RLIM_INFINITY) return nofile_hard_default;
  return std::min<std::uint64_t>(nofile_hard_default, limit.rlim_max);
}

}  // namespace wardend::sandbox::oci
