/*
 * Turns one open's request, policy and image configuration into the bundle's "config.json". The
 * environment is checked first, so a bad entry refuses the open before anything is staged. Then
 * come the network and cgroup choices, the staged host binds, the user-namespace mapping with the
 * persistent tree shifted to it, and the GPU nodes with their driver files. All of these are
 * gathered into an OciSpecInput for build_oci_spec. BundleConfigState supplies the settings and
 * the optional callbacks (claim_open_net, note_cgroup, allocate_userns, staging) that tie this
 * step to the backend's shared state.
 */
#include "sandbox/oci/bundle_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <limits>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "sandbox/log_targets.hpp"
#include "sandbox/oci/mounts.hpp"
#include "sandbox/oci/persistent.hpp"

namespace wardend::sandbox::oci {

namespace {

constexpr std::string_view target = targets::oci;

constexpr std::uint64_t pids_limit = 4096;
// Every workspace gets the same pid ceiling; the CPU quota is counted in this period of 100000 µs,
// so 2 cpus give a quota of 200000 µs per period.
constexpr std::uint64_t cpu_period = 100000;

// Only the starting PATH: build_environment lets the image's or the request's PATH replace it in
// place.
constexpr std::string_view default_path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Renders a list for a log field: {"a", "b"} becomes ["a", "b"] with each item passed through
// log::quote, and an empty list gives "[]".
std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += log::quote(items[i]);
  }
  out += ']';
  return out;
}

// Renders an optional ceiling for logs and refusals: 512 gives "Some(512)", nothing gives "None".
template <class T>
std::string option_text(const std::optional<T>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

std::string path_text(const std::filesystem::path& path) { return text::lossy_utf8(path.native()); }

// Own network namespace or the host's.
bool choose_network(const BundleConfigState& state, Uuid workspace,
                    const std::optional<proto::WorkspacePolicy>& policy) {
  // True means the workspace gets its own network namespace. Every case except Open ends here with
  // true, including no policy at all. An allowlist also gets true, and only the warning depends on
  // egress_tools_missing.
  if (!policy) return true;
  using Kind = proto::NetPolicy::Kind;
  switch (policy->net.kind) {
    case Kind::Deny:
    case Kind::RelayOnly:
      return true;
    case Kind::Allowlist:
      if (state.settings.egress_tools_missing) {
        log::warn(target,
                  "this host cannot shape egress; the workspace gets NO network rather than the requested allowlist",
                  {{"endpoints", list_text(policy->net.endpoints)}, {"workspace", workspace.to_string()}});
      }
      return true;
    case Kind::Open:
      break;
  }
  // Open network falls back to an isolated namespace unless the daemon allows it, and then needs
  // the host-wide claim.
  if (!state.settings.allow_open_net) {
    log::warn(target,
              "policy requests open network but this daemon was not started with                  "
              "--allow-open-net; the workspace gets NO network instead",
              {{"workspace", workspace.to_string()}});
    return true;
  }
  // claim_open_net yields the id of the workspace already holding the host network; this open then
  // fails as HostBusy instead of sharing the port.
  if (auto other = state.claim_open_net(workspace)) {
    throw BackendError::host_busy(fmt::format(
        "another open-network workspace ({}) is already running on this machine; workspaces that use the host's "
        "network share its :8080, so only one can run at a time \u2014 stop that workspace first",
        *other));
  }
  return false;
}

// Only a single, non-hidden path component of letters, digits, '.', '_' and '-' passes. For
// example, "team-a.1" is kept, while "", ".x", "a/b" and "../x" fall back to the workspace id.
bool cgroup_name_is_safe(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

std::optional<std::string> choose_cgroup(const BundleConfigState& state, Uuid workspace,
                                         const std::optional<proto::WorkspacePolicy>& policy) {
  // No cgroup path at all when cgroups are unusable. choose_ceilings then logs its ceilings as not
  // enforced.
  if (state.settings.cgroups_unusable) return std::nullopt;
  std::string name = workspace.to_string();
  if (policy) {
    if (cgroup_name_is_safe(policy->cgroup_id)) {
      name = policy->cgroup_id;
    } else {
      log::warn(target, "policy cgroup id is not a safe path component; using the workspace id instead",
                {{"cgroup_id", policy->cgroup_id}, {"workspace", workspace.to_string()}});
    }
  }
  return fmt::format("/{}/{}", "tarnwick", name);
}

// Collects the three kinds of requested mount: ro_paths and rw_paths appear at the same path
// inside, and mounts carry their own target. Each one is kept only if validate_host_mount accepts
// it against the mount root and the canonical exec roots.
std::vector<CheckedBind> host_binds(const BundleConfigState& state, const proto::WorkspacePolicy& policy) {
  std::vector<RequestedMount> requested;
  for (const auto& p : policy.ro_paths) requested.push_back({p, p, true});
  for (const auto& p : policy.rw_paths) requested.push_back({p, p, false});
  for (const auto& m : policy.mounts) requested.push_back({m.source, m.target, m.read_only});
  if (requested.empty()) return {};
  if (!state.settings.mount_root) {
    log::warn(target,
              "this workspace requested host mounts but no --workspace-mount-root is configured; exposing NONE",
              {{"count", requested.size()}});
    return {};
  }
  std::vector<std::filesystem::path> exec_roots;
  for (const auto& root : policy.exec_roots) {
    if (root.find('\0') != std::string::npos) continue;  // would name a shorter path once handed to the kernel
    std::error_code ec;
    // canonical resolves links and needs the path to exist; an exec root that cannot be resolved
    // is dropped without a message.
    auto resolved = std::filesystem::canonical(root, ec);
    if (!ec) exec_roots.push_back(std::move(resolved));
  }
  std::vector<CheckedBind> out;
  for (const auto& r : requested) {
    if (auto bind = validate_host_mount(r, *state.settings.mount_root, exec_roots)) out.push_back(std::move(*bind));
  }
  return out;
}

// Each checked bind staged in the bundle's "binds" directory, which the configuration then names as its source;
// one that cannot be staged is left out with a warning, as a refused one is.
std::vector<BindMount> stage_host_binds(const BundleConfigState& state, const std::filesystem::path& bundle_dir,
                                        std::vector<CheckedBind> checked) {
  std::vector<BindMount> out;
  if (checked.empty()) return out;
  const std::filesystem::path dir = bundle_dir / staged_binds_dir;
  try {
    // mkdir without an EEXIST allowance: a "binds" entry already in the bundle fails staging, and
    // no host mount is exposed.
    if (::mkdir(dir.c_str(), S_IRWXU) != 0) fs::throw_os_error(fmt::format("creating {}", fs::quote_path(dir)), errno);
    state.make_staging_private(dir);
  } catch (const std::exception&) {
    const int err = fs::os_errnum(std::current_exception());
    log::warn(targets::mounts, "cannot stage host mounts; exposing NONE",
              {{"dir", path_text(dir)},
               {"error", err != 0 ? fs::describe_os_error(err) : error_message(std::current_exception())},
               {"count", checked.size()}});
    return out;
  }
  for (std::size_t i = 0; i < checked.size(); ++i) {
    auto& bind = checked[i];
    // Named by its index in `checked`, so a bind that fails staging leaves a gap, such as 0 and 2
    // with no 1.
    const std::filesystem::path at = dir / std::to_string(i);
    try {
      state.stage_host_bind(bind.source.get(), at);
    } catch (const std::exception&) {
      log::warn(targets::mounts, "refusing a mount whose source could not be staged",
                {{"source", bind.mount.source}, {"error", error_message(std::current_exception())}});
      continue;
    }
    // The configuration mounts the staged entry, not the requested host path.
    bind.mount.source = path_text(at);
    out.push_back(std::move(bind.mount));
  }
  return out;
}

// "nvidia<k>" for a k below `gpus`, written the canonical way (no sign, no leading zero).
std::optional<std::uint64_t> gpu_index(std::string_view name, std::uint32_t gpus) {
  constexpr std::string_view prefix = "nvidia";
  if (!name.starts_with(prefix)) return std::nullopt;
  auto digits = name.substr(prefix.size());
  // Rejects "nvidia" with no digits and a leading zero such as "nvidia01". from_chars then rejects
  // "nvidiactl" and any trailing text, and k >= gpus rejects, for example, "nvidia3" when gpus is
  // 2.
  if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
  std::uint64_t k = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), k);
  if (ec != std::errc() || end != digits.data() + digits.size() || k >= gpus) return std::nullopt;
  return k;
}

std::vector<DeviceNode> find_gpu_nodes(const std::filesystem::path& dev_root, std::uint32_t gpus) {
  auto dev = dev_root / "dev";
  std::vector<std::pair<std::uint64_t, std::string>> numbered;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dev, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().native();
    if (auto k = gpu_index(name, gpus)) numbered.emplace_back(*k, name);
  }
  // Sorted by number, not by name, so nvidia2 comes before nvidia10.
  std::sort(numbered.begin(), numbered.end());
  std::vector<std::string> names;
  for (auto& [k, name] : numbered) names.push_back(std::move(name));
  // The control nodes are added after the numbered ones, whatever the count granted.
  for (const char* fixed : {"nvidiactl", "nvidia-uvm", "nvidia-uvm-tools", "nvidia-modeset"}) names.emplace_back(fixed);

  std::vector<DeviceNode> nodes;
  for (const auto& name : names) {
    struct stat st {};
    // stat follows links; a name kept must end at a character device, and its major and minor
    // numbers go into the config. The container path is always "/dev/<name>", whatever dev_root
    // is.
    if (::stat((dev / name).c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
    nodes.push_back(DeviceNode{.path = "/dev/" + name,
                               .major = static_cast<std::uint32_t>(major(st.st_rdev)),
                               .minor = static_cast<std::uint32_t>(minor(st.st_rdev))});
  }
  return nodes;
}

bool is_driver_file_name(std::string_view name) {
  if (!text::is_valid_utf8(name)) return false;
  // Names that are not valid UTF-8 are never matched, so path_text never has to convert one of
  // them.
  for (std::string_view prefix : {"libcuda.", "libcudadebugger.", "libnvidia-", "libnvoptix."}) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

std::vector<BindMount> find_gpu_driver_files(const std::filesystem::path& root) {
  std::vector<BindMount> files;
  auto add = [&](const std::string& relative) {
    files.push_back(BindMount{
        .source = path_text(root / relative), .target = "/" + relative, .read_only = true, .allow_exec = true});
  };
  for (const char* dir : {"usr/lib/x86_64-linux-gnu", "usr/lib/aarch64-linux-gnu", "usr/lib64", "usr/lib"}) {
    std::error_code ec;
    // The four library directories are scanned in turn. A directory that is missing or unreadable
    // stops only its own scan.
    for (std::filesystem::directory_iterator it(root / dir, ec), end; !ec && it != end; it.increment(ec)) {
      auto name = it->path().filename().native();
      if (!is_driver_file_name(name)) continue;
      std::error_code type_ec;
      auto status = it->symlink_status(type_ec);  // the entry's own type, links not followed
      if (type_ec) continue;
      using std::filesystem::file_type;
      // Links are mounted as found, not followed; directories, devices and sockets with a matching
      // name are skipped.
      if (status.type() != file_type::regular && status.type() != file_type::symlink) continue;
      add(fmt::format("{}/{}", dir, name));
    }
  }
  std::error_code ec;
  // exists follows the link, so a dangling nvidia-smi link is not bound.
  if (std::filesystem::exists(root / "usr/bin/nvidia-smi", ec)) add("usr/bin/nvidia-smi");
  // Sorted by target so the mount list has one order whatever the directory iteration gave; the
  // same name in two library directories yields two entries.
  std::sort(files.begin(), files.end(), [](const BindMount& a, const BindMount& b) { return a.target < b.target; });
  return files;
}

ResourceCeilings choose_ceilings(Uuid workspace, const std::optional<proto::WorkspacePolicy>& policy, bool enforced) {
  ResourceCeilings ceilings;
  ceilings.pids_limit = pids_limit;
  ceilings.cpu_period = cpu_period;
  if (policy && policy->resources) {
    const auto& r = *policy->resources;
    // An engaged zero is refused, since an optional equals 0u only when it holds 0; a missing
    // field means no ceiling.
    if (r.memory_mb == 0u || r.cpus == 0u) {
      throw BackendError::process(fmt::format(
          "refusing a zero resource ceiling (memory_mb={}, cpus={}); a size omits a field for no ceiling",
          option_text(r.memory_mb), option_text(r.cpus)));
    }
    if (r.memory_mb) {
      constexpr std::uint64_t mib = 1048576;
      // MiB to bytes, saturating: 512 gives 536870912, and a value whose product would overflow
      // gives the largest uint64.
      ceilings.memory_limit = *r.memory_mb > std::numeric_limits<std::uint64_t>::max() / mib
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : *r.memory_mb * mib;
    }
    if (r.cpus) ceilings.cpu_quota = std::uint64_t{*r.cpus} * cpu_period;
  }
  log::info(target, "workspace resource ceilings",
            {{"workspace", workspace.to_string()},
             {"memory_bytes", option_text(ceilings.memory_limit)},
             {"cpu_quota_us", option_text(ceilings.cpu_quota)},
             {"enforced", enforced}});
  return ceilings;
}

// The workspace's environment: the defaults, then the image's, then the request's, a later value of a name
// replacing an earlier one in place.
EnvList build_environment(const std::optional<image::ImageConfig>& image,
                          const std::map<std::string, std::string>& env) {
  EnvList list;
  EnvIndex index;
  // The defaults take the first two positions. An image entry "PATH=/opt/bin" replaces the value
  // at position 0 rather than appending.
  set_env_var(list, index, "PATH", default_path);
  set_env_var(list, index, "TERM", "xterm");
  if (image) {
    for (const auto& entry : image->env) {
      // Split at the first '=', so "A=b=c" sets A to "b=c"; an entry with no '=' is dropped.
      auto eq = entry.find('=');
      if (eq == std::string::npos) continue;
      set_env_var(list, index, std::string_view(entry).substr(0, eq), std::string_view(entry).substr(eq + 1));
    }
  }
  for (const auto& [name, value] : env) set_env_var(list, index, name, value);
  return list;
}

void write_config(const std::filesystem::path& bundle_dir, const json::Value& document) {
  std::string bytes;
  try {
    bytes = config_json_text(document);
  } catch (const std::exception& e) {
    throw BackendError::process(fmt::format("encoding config.json: {}", e.what()));
  }
  try {
    // O_NOFOLLOW makes a symbolic link standing at "config.json" fail the write. O_TRUNC replaces
    // any earlier contents.
    auto fd = fs::open_file(bundle_dir / "config.json", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
    fs::write_all(fd.get(), std::as_bytes(std::span(bytes.data(), bytes.size())));
  } catch (const std::exception& e) {
    throw BackendError::process(fmt::format("writing config.json: {}", e.what()));
  }
}

}  // namespace

void set_env_var(EnvList& list, EnvIndex& index, std::string_view name, std::string_view value) {
  // The index maps each name to its position in the list. The first occurrence fixes the position,
  // and later ones overwrite only the value.
  auto [at, added] = index.try_emplace(std::string(name), list.size());
  if (added) {
    list.emplace_back(std::string(name), std::string(value));
  } else {
    list[at->second].second = value;
  }
}

GpuGrant find_gpus(const GpuHost& host, std::uint32_t gpus) {
  GpuGrant grant;
  // No search when no GPU is granted. Driver files are looked for only once at least one device
  // node was found.
  if (gpus == 0) return grant;
  grant.devices = find_gpu_nodes(host.dev_root, gpus);
  if (!grant.devices.empty()) grant.driver_files = find_gpu_driver_files(host.driver_root);
  return grant;
}

void write_bundle_config(const BundleConfigState& state, const std::filesystem::path& bundle_dir, Uuid workspace,
                         const std::optional<proto::WorkspacePolicy>& policy,
                         const std::map<std::string, std::string>& env,
                         const std::optional<image::ImageConfig>& image, const GpuHost& gpu_host) {
  const auto& settings = state.settings;
  const std::string id = workspace.to_string();
  // The request's entries are checked alone first, so a failure here names the request rather than
  // the image.
  for (const auto& [name, value] : env) {
    if (auto problem = env_entry_problem(name, value)) {
      throw BackendError::process(fmt::format(
          "refusing to open workspace {}: an entry of the request's env cannot be passed on: {}", id, *problem));
    }
  }
  auto request_env = env;
  // Set after that check, so it replaces any WORKSPACE_ID the request carried.
  request_env["WORKSPACE_ID"] = id;
  const EnvList pairs = build_environment(image, request_env);
  // The request's entries passed above, and the defaults always do: what fails here came from the image. Checked
  // as passed on, so that an entry a later one replaces is not held against the open.
  std::vector<std::string> environment;
  environment.reserve(pairs.size());
  for (const auto& [name, value] : pairs) {
    if (auto problem = env_entry_problem(name, value)) {
      throw BackendError::process(fmt::format(
          "refusing to open workspace {}: an entry of the image's env cannot be passed on: {}", id, *problem));
    }
    environment.push_back(fmt::format("{}={}", name, value));
  }
  // Refused here rather than by exec, once the container has been reported as started.
  if (auto problem = exec_total_problem(settings.command, environment)) {
    throw BackendError::process(
        fmt::format("refusing to open workspace {}: the environment cannot be passed on: {}", id, *problem));
  }

  bool own_netns = choose_network(state, workspace, policy);
  auto cgroups_path = choose_cgroup(state, workspace, policy);
  // note_cgroup is optional; it is told only when a cgroup path was chosen.
  if (cgroups_path && state.note_cgroup) state.note_cgroup(workspace, *cgroups_path);

  std::vector<BindMount> binds;
  // Host binds only with a policy. The /workspace bind below is added in every case.
  if (policy) binds = stage_host_binds(state, bundle_dir, host_binds(state, *policy));

  // The same base as the bundle's root filesystem: one allocation per open, repeated calls give it back.
  std::optional<UsernsMapping> mapping;
  if (state.allocate_userns) mapping = state.allocate_userns(workspace);

  std::filesystem::path persistent;
  try {
    // The persistent directory is shifted to the open's mapping, or used unshifted when there is
    // none.
    persistent = shift_persistent_tree(settings.bundles_dir, workspace, mapping);
  } catch (const std::exception& e) {
    throw BackendError::process(fmt::format("preparing the persistent workspace directory: {}", e.what()));
  }
  binds.push_back(
      BindMount{.source = path_text(persistent), .target = "/workspace", .read_only = false, .allow_exec = true});

  std::vector<DeviceNode> devices;
  // A policy without a devices entry counts as zero GPUs.
  std::uint32_t gpus = policy && policy->devices ? policy->devices->nvidia_gpus : 0;
  if (gpus > 0) {
    auto grant = find_gpus(gpu_host, gpus);
    if (grant.devices.empty()) {
      log::warn(target,
                "policy grants NVIDIA GPUs but this host exposes no /dev/nvidia*                      nodes; the "
                "workspace runs CPU-only",
                {{"workspace", id}, {"requested", gpus}});
    } else {
      log::info(target, "granting NVIDIA devices to the workspace",
                {{"workspace", id}, {"nodes", grant.devices.size()}, {"userspace_files", grant.driver_files.size()}});
      devices = std::move(grant.devices);
      for (auto& file : grant.driver_files) binds.push_back(std::move(file));
    }
  }

  log::debug(target, "exposing validated host mounts", {{"workspace", id}, {"count", binds.size()}});
  if (settings.userns_mode != UsernsMode::off) {
    log::warn(target,
              "user namespace is on: host bind mounts are not id-mapped, so the workspace sees them as `nobody` and "
              "cannot write them",
              {{"workspace", id}, {"count", binds.size()}});
  }

  std::string cwd = "/";
  // The image's working directory is used only when absolute; otherwise the process starts at "/".
  if (image && image->working_dir && image->working_dir->starts_with('/')) cwd = *image->working_dir;

  // Ceilings are reported as enforced only when a cgroup path was chosen.
  auto ceilings = choose_ceilings(workspace, policy, cgroups_path.has_value());

  OciSpecInput input;
  input.resources = ceilings;
  input.args = settings.command;
  input.env = std::move(environment);
  input.cwd = std::move(cwd);
  input.arch = std::string(build_arch());
  input.mounts = std::move(binds);
  input.devices = std::move(devices);
  input.cgroups_path = std::move(cgroups_path);
  if (settings.init_path) input.init_path = path_text(*settings.init_path);
  input.userns = mapping;
  input.readonly_root = false;
  input.own_netns = own_netns;
  input.nofile_limit = nofile_hard_limit();

  write_config(bundle_dir, build_oci_spec(input));
}

}  // namespace wardend::sandbox::oci
