/*
 * Builds one heartbeat from fresh host readings and the backend's live workspaces. CPU use is
 * measured against the caller's previous sample, and the GPU query is the only step that suspends
 * the coroutine. The result carries the daemon and org ids, online status, isolation tier,
 * version, a Unix-seconds timestamp and the runtime reports passed in.
 */
#include "wardend/heartbeat.hpp"

#include <chrono>

#include "base/clock.hpp"
#include "sandbox/backend.hpp"

namespace wardend {

boost::asio::awaitable<proto::Heartbeat> build_heartbeat(Uuid daemon_id, const proto::OrgId& org_id,
                                                         const sandbox::WorkspaceBackend& backend,
                                                         const std::filesystem::path& data_dir,
                                                         std::optional<sandbox::CpuTimes>& previous_cpu,
                                                         std::vector<proto::RuntimeReport> reports) {
  proto::ResourceMetrics m;
  // Busy percentage over the interval since `previous_cpu`, which the header says is replaced here
  // by this sample, so the caller's optional carries it to the next tick.
  m.cpu_pct = sandbox::cpu_busy_pct(previous_cpu, sandbox::read_cpu_times());
  auto memory = sandbox::read_memory_figures();
  m.mem_used_bytes = memory.used_bytes;
  m.mem_total_bytes = memory.total_bytes;
  m.disk_free_bytes = sandbox::disk_free_bytes(data_dir);
  m.gpu_busy_pct = co_await sandbox::GpuQuery::shared().busy_pct();
  m.pull_floor_bytes = sandbox::pull_floor_bytes();

  std::vector<Uuid> ids = sandbox::live_workspace_ids(backend);
  m.running_workspaces = static_cast<std::uint32_t>(sandbox::workspace_count(backend));
  // `reports` was taken by value and is moved in, so the caller's vector passes whole into the
  // heartbeat.
  proto::Heartbeat hb{.daemon = daemon_id,
                      .org = org_id,
                      .status = proto::DaemonStatus::online(),
                      .tier = sandbox::isolation_tier(backend),
                      .version = WARDEND_VERSION,
                      .ts = clock::unix_seconds_now(),
                      .metrics = m,
                      .reports = std::move(reports),
                      .running_workspace_ids = std::move(ids)};
  co_return hb;
}

}  // namespace wardend
