// The two read-only operator reports: `status` (is this host enrolled, and as what) and `doctor` (what this
// host could serve right now). Neither takes the data-directory lock, so both run beside a live `run`; each
// file is read once. `status` writes nothing; `doctor` writes only what its probes create.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "enroll/facts.hpp"
#include "sandbox/runtime_probe.hpp"
#include "wardend/home.hpp"
#include "wardend/state.hpp"

namespace wardend {

// `status`. Fails only when "identity.key" exists and cannot be loaded.
void status_command(const std::optional<std::filesystem::path>& data_dir, std::ostream& out = std::cout);

// Everything `doctor` reports, gathered before a line is printed so that the probes' warnings come first.
struct DoctorFacts {
  ReportDataDir data_dir;
  enroll::HostFacts host;
  std::optional<sandbox::RuntimeKind> runtime;
  bool limits_unenforced = true;    // probe_cgroups
  bool quotas_unavailable = true;   // probe_project_quotas on <data dir>/bundles
  std::uint64_t images_free_bytes = 0;
  std::uint64_t pull_floor_bytes = 0;
  bool egress_tools_missing = true;  // probe_egress_tools
  // Not root, with a runtime: why this user can serve no container here (no runtime directory of its own, or
  // what `probe_container` found without and, where user namespaces exist, with --userns); or, when only
  // --userns makes one, why none is made without it.
  std::optional<std::string> no_containers;
  std::optional<std::string> containers_only_with_userns;
  std::string local_socket;          // local_socket_path of the data directory
  bool local_socket_present = false;
  std::optional<EnrolledState> enrolled;
};

// Runs every probe, in the order the report needs.
DoctorFacts gather_doctor_facts(const std::optional<std::filesystem::path>& data_dir);

// The report's lines, each ending with a line feed.
std::string render_doctor(const DoctorFacts& facts);

// `doctor`. Never fails.
void doctor_command(const std::optional<std::filesystem::path>& data_dir, std::ostream& out = std::cout);

}  // namespace wardend
