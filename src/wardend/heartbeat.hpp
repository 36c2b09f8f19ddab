// The heartbeat the run loop queues at the start of each relay connection and at every tick.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/uuid.hpp"
#include "proto/control.hpp"
#include "sandbox/backend.hpp"
#include "sandbox/metrics.hpp"

namespace wardend {


// Never fails: every source that cannot be read gives its default. `previous_cpu` is the run loop's CPU
// sample, replaced here by the new one.
boost::asio::awaitable<proto::Heartbeat> build_heartbeat(Uuid daemon_id, const proto::OrgId& org_id,
                                                         const sandbox::WorkspaceBackend& backend,
                                                         const std::filesystem::path& data_dir,
                                                         std::optional<sandbox::CpuTimes>& previous_cpu,
                                                         std::vector<proto::RuntimeReport> reports);

}  // namespace wardend
