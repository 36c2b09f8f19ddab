/*
 * Produces the two operator reports over the data directory without taking its lock. `status`
 * loads the identity key only when "identity.key" can be stat'ed, prints its fingerprint, and then
 * prints the enrolled state if one loads. `doctor` first gathers every probe into a DoctorFacts,
 * so that the probes' log warnings come before any report line. It then renders the facts as
 * aligned label and value lines. Both reports escape the control plane's organisation id through
 * terminal_safe and treat an unloadable "state.json" as not enrolled.
 */
#include "wardend/status.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "enroll/identity.hpp"
#include "sandbox/host_probe.hpp"
#include "sandbox/imagecache.hpp"
#include "sandbox/metrics.hpp"
#include "sandbox/oci/container_probe.hpp"
#include "wardend/lock.hpp"
#include "tunnel/local.hpp"

namespace wardend {
namespace {

std::string shown(const std::filesystem::path& p) { return text::lossy_utf8(p.native()); }

// Follows symbolic links; any stat failure, such as absence or a denied search permission, reads
// as false rather than throwing.
bool metadata_readable(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// The organisation id came from the control plane: its control bytes are shown escaped, so that it cannot
// move the cursor, recolour or rewrite the operator's terminal.
std::string terminal_safe(std::string_view text) {
  std::string out;
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    // Only C0 controls and DEL are escaped; bytes from 0x80 up pass through here and are left to
    // lossy_utf8 below.
    if (b < 0x20 || b == 0x7F) {
      // Takes log::quote's form of the one byte and drops its first and last characters, the
      // delimiters around it.
      std::string quoted = log::quote(std::string_view(&c, 1));
      out += quoted.substr(1, quoted.size() - 2);
    } else {
      out.push_back(c);
    }
  }
  return text::lossy_utf8(out);
}

// Every std::exception counts as "not enrolled", so an absent file, an unreadable one, one over
// enrolled_state_bound and one that does not decode all report the same way in both commands.
std::optional<EnrolledState> try_load_enrolled_state(const std::filesystem::path& dir) {
  try {
    return load_enrolled_state(dir);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// What a `run` of this user would find at its start: a runtime directory for the container tier's host lock,
// then whether it can make a container, without --userns and, failing that, with it.
void probe_containers_of_this_user(DoctorFacts& facts) {
  // Without a runtime directory the lock cannot be placed, so no container is probed at all.
  auto place = user_runtime_dir();
  if (!place.dir) {
    facts.no_containers = fmt::format("the container tier has no place for its host lock: {}", place.why_none);
    return;
  }
  sandbox::oci::OciSettings settings;
  settings.runtime = *facts.runtime;
  settings.bundles_dir = join_component(facts.data_dir.directory, "bundles");
  std::error_code ec;
  // init_path is set only when /proc/self/exe resolves; otherwise the probe runs with its default.
  if (auto self = std::filesystem::read_symlink("/proc/self/exe", ec); !ec) settings.init_path = self;
  // probe_container returns a reason on failure and nullopt on success. A success leaves
  // no_containers empty; a failure on a host without user namespaces stores that reason alone.
  auto without = sandbox::oci::probe_container(settings, false);
  if (!without || !facts.host.has_userns) {
    facts.no_containers = std::move(without);
    return;
  }
  // Example: if the probe without --userns fails with "X" and the probe with it succeeds,
  // containers_only_with_userns becomes "X". If both fail, no_containers becomes "X; with
  // --userns: Y".
  if (auto with = sandbox::oci::probe_container(settings, true)) {
    facts.no_containers = fmt::format("{}; with --userns: {}", *without, *with);
  } else {
    facts.containers_only_with_userns = std::move(without);
  }
}

}  // namespace

void status_command(const std::optional<std::filesystem::path>& data_dir, std::ostream& out) {
  ReportDataDir report = resolve_report_data_dir(data_dir);
  const std::filesystem::path& dir = report.directory;
  if (report.note) out << fmt::format("data dir:    {} ({})\n", shown(dir), *report.note);

  std::filesystem::path key_path = join_component(dir, "identity.key");
  // An absent or unstatable key is a normal "not enrolled" report rather than an error. A key that
  // exists but fails load_identity_key throws with context.
  if (!metadata_readable(key_path)) {
    out << fmt::format("enrolled:    {}\n", describe_missing_enrollment(report));
    return;
  }
  // The loaded key wipes itself when this scope ends, however the command ends.
  auto identity = with_context(fmt::format("failed to load the daemon identity from {}", shown(key_path)),
                               [&] { return load_identity_key(key_path); });
  out << fmt::format("fingerprint: {}\n", enroll::key_fingerprint(identity.public_key()));

  // Reached only with a loadable key, so this message means the key exists but the state does not
  // load.
  auto state = try_load_enrolled_state(dir);
  if (!state) {
    out << "not enrolled — run `wardend enroll --token-file <path>`\n";
    return;
  }
  out << fmt::format("daemon id:   {}\n", state->daemon_id);
  out << fmt::format("owner scope: {}\n", terminal_safe(state->org_id.str()));
}

DoctorFacts gather_doctor_facts(const std::optional<std::filesystem::path>& data_dir) {
  DoctorFacts facts;
  facts.data_dir = resolve_report_data_dir(data_dir);
  const std::filesystem::path& dir = facts.data_dir.directory;
  facts.host = enroll::probe_host_facts();
  facts.runtime = sandbox::find_runtime();
  // The probes the tier choice runs, with their warnings in the report's order.
  sandbox::HostProbe probe({.bundles_dir = join_component(dir, "bundles")});
  facts.limits_unenforced = probe.cgroups_unusable();
  facts.quotas_unavailable = probe.quotas_unavailable();
  facts.egress_tools_missing = probe.egress_tools_missing();
  // The per-user container probe runs only when a runtime exists and the process is not root.
  if (facts.runtime && ::geteuid() != 0) probe_containers_of_this_user(facts);
  // The images directory may not exist yet, so free space is measured on its nearest existing
  // ancestor's filesystem.
  facts.images_free_bytes =
      sandbox::disk_free_bytes(sandbox::nearest_existing_ancestor(join_component(dir, "images")));
  facts.pull_floor_bytes = sandbox::pull_floor_bytes();
  facts.local_socket = tunnel::local_socket_path(dir);
  facts.local_socket_present = metadata_readable(facts.local_socket);
  facts.enrolled = try_load_enrolled_state(dir);
  return facts;
}

// Labels are left-aligned in 14 columns; "resource caps:" is exactly 14 characters, so it is
// written directly with one space instead of through line().
std::string render_doctor(const DoctorFacts& f) {
  std::string out;
  auto line = [&out](std::string_view label, std::string_view value) {
    out += fmt::format("{:<14}{}\n", label, value);
  };
  line("arch:", enroll::variant_name(f.host.arch));
  line("kernel:", f.host.kernel);
  line("has_kvm:", f.host.has_kvm ? "true (unused: this daemon serves containers; there is no micro-VM tier yet)"
                                  : "false");
  line("has_userns:", f.host.has_userns ? "true" : "false");
  // The cases are checked in order: no runtime, then no container for this user, then containers
  // only with --userns, then plain container.
  line("would serve:",
       !f.runtime ? "process (no isolation — the container tier needs crun or runc on PATH; none found)"
       : f.no_containers
           ? fmt::format("process (no isolation — no container can be made as this user; run the daemon as root to "
                         "serve containers: {})",
                         *f.no_containers)
       : f.containers_only_with_userns
           ? fmt::format("container (with --userns only; without it: {})", *f.containers_only_with_userns)
       : f.host.has_userns
           ? "container"
           : "container (rootful with masked paths — this host cannot create user namespaces, so --userns is not "
             "honoured)");
  line("oci runtime:", f.runtime ? sandbox::runtime_name(*f.runtime)
                                 : "NONE found on PATH (install crun or runc) — would degrade to bare processes");
  out += fmt::format("resource caps: {}\n",
                     f.limits_unenforced
                         ? "NOT ENFORCED — workspaces can exhaust this host. On systemd, run the daemon in a unit "
                           "with `Delegate=yes`."
                         : "memory + pids enforced (CPU shared by the scheduler, not hard-capped)");
  line("disk caps:",
       f.quotas_unavailable
           ? "none by default (workspaces may use the whole data partition); this host could NOT enforce one either "
             "— a cap needs the data_dir filesystem mounted with `prjquota` (ext4) / `pquota` (xfs) and the daemon "
             "run as root"
           : "none by default (workspaces may use the whole data partition); this host CAN enforce a per-workspace "
             "cap — pass --workspace-disk-gb N to the run command");
  // The shifts truncate to whole GiB, while the comparison uses exact bytes. With a 5 GiB floor,
  // one byte short of 5 GiB shows "4 GiB free, BELOW the 5 GiB floor", and 5.9 GiB shows "5 GiB
  // free".
  std::uint64_t free_gib = f.images_free_bytes >> 30;
  std::uint64_t floor_gib = f.pull_floor_bytes >> 30;
  line("image pulls:",
       f.images_free_bytes < f.pull_floor_bytes
           ? fmt::format("{} GiB free, BELOW the {} GiB floor — cold image pulls will be REFUSED (fail-safe, not a "
                         "crash) until disk is freed; give the cache partition more space",
                         free_gib, floor_gib)
           : fmt::format("{} GiB free (>= {} GiB floor) — cold pulls OK", free_gib, floor_gib));
  line("egress:", f.egress_tools_missing
                      ? "NOT available (install `ip` and `nft`) — allowlisted workspaces get no network"
                      : "available");
  const auto& dir = f.data_dir;
  line("data dir:", dir.note ? fmt::format("{} ({})", shown(dir.directory), *dir.note) : shown(dir.directory));
  line("local socket:", fmt::format("{} {}", f.local_socket,
                                    f.local_socket_present ? "(present)"
                                                           : "(absent — no daemon running, or --no-local-socket)"));
  // With no loadable state, describe_missing_enrollment explains the absence relative to the
  // resolved data directory.
  line("enrolled:", f.enrolled ? fmt::format("yes ({} for {})", f.enrolled->daemon_id,
                                             terminal_safe(f.enrolled->org_id.str()))
                               : describe_missing_enrollment(dir));
  return out;
}

void doctor_command(const std::optional<std::filesystem::path>& data_dir, std::ostream& out) {
  DoctorFacts facts = gather_doctor_facts(data_dir);
  out << render_doctor(facts);
  // The flush makes the whole report visible before the command returns.
  out.flush();
}

}  // namespace wardend
