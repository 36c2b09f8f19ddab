// The messages of the control stream: heartbeats and open answers from the daemon, open and close requests
// from the relay, and pings. One JSON object each, tagged by "op".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/uuid.hpp"
#include "proto/metrics.hpp"
#include "proto/org_id.hpp"
#include "proto/policy.hpp"
#include "proto/report.hpp"

namespace wardend::proto {

struct DaemonStatus {
  enum class State : std::uint8_t { Provisioning, Online, Degraded, Untrusted, Offline };
  State state = State::Online;
  std::string detail;  // Degraded only

  static DaemonStatus online() { return {}; }
  static DaemonStatus degraded(std::string detail) { return {State::Degraded, std::move(detail)}; }

  friend bool operator==(const DaemonStatus&, const DaemonStatus&) = default;
};

enum class IsolationTier : std::uint8_t { MicroVm, Container, Process };
std::string_view tier_name(IsolationTier tier);  // "micro_vm", "container", "process"

enum class OpenFailureCode : std::uint8_t {
  DiskFloor,
  ImagePull,
  ConcurrencyLimit,
  Unsupported,
  NotConfigured,
  RuntimeError,
  HostBusy,
};
std::string_view code_name(OpenFailureCode code);      // "disk_floor", ...
std::string_view code_log_name(OpenFailureCode code);  // "DiskFloor", ...

struct Heartbeat {
  Uuid daemon;
  OrgId org;
  DaemonStatus status;
  IsolationTier tier = IsolationTier::Process;
  std::string version;
  std::int64_t ts = 0;
  ResourceMetrics metrics;
  std::vector<RuntimeReport> reports;                     // left out when empty
  std::optional<std::vector<Uuid>> running_workspace_ids;  // left out when absent

  friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
};

struct OpenWorkspace {
  Uuid workspace;
  std::optional<std::string> image;
  std::optional<WorkspacePolicy> policy;
  std::optional<std::map<std::string, std::string>> env;

  friend bool operator==(const OpenWorkspace&, const OpenWorkspace&) = default;
};

struct WorkspaceOpened {
  Uuid workspace;
  bool ok = false;
  std::optional<std::string> reason;
  std::optional<OpenFailureCode> code;

  friend bool operator==(const WorkspaceOpened&, const WorkspaceOpened&) = default;
};

struct CloseWorkspace {
  Uuid workspace;

  friend bool operator==(const CloseWorkspace&, const CloseWorkspace&) = default;
};

struct Ping {
  std::int64_t ts = 0;

  friend bool operator==(const Ping&, const Ping&) = default;
};

// The alternatives in their declaration order.
using ControlMessage = std::variant<Heartbeat, OpenWorkspace, WorkspaceOpened, CloseWorkspace, Ping>;

// "heartbeat", "open_workspace", "workspace_opened", "close_workspace", "ping".
std::string_view op_name(const ControlMessage& message);

// Appends the compact JSON of the message to `out`.
void encode_control_message(const ControlMessage& message, std::string& out);
std::string encode_control_message(const ControlMessage& message);

// Exactly one JSON value; throws json::ReadError with the reader's text and position.
ControlMessage decode_control_message(std::string_view bytes);

}  // namespace wardend::proto
