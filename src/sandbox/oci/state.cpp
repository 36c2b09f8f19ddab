#include "sandbox/oci/state.hpp"

#include "base/log.hpp"
#include "sandbox/log_targets.hpp"
#include "sandbox/oci/persistent.hpp"

namespace wardend::sandbox::oci {

namespace {
constexpr std::string_view target = targets::oci;
}  // namespace

std::string_view rootfs_mode_name(RootfsMode mode) {
  switch (mode) {
    case RootfsMode::Overlay: return "Overlay";
    case RootfsMode::Copy: return "Copy";
  }
  return "Copy";
}

namespace {

// The ids the bundles of an earlier run carry, and those its persistent directories still carry.
QuotaTable restored_quota_ids(const std::filesystem::path& bundles_dir) {
  QuotaTable table = restore_quota_ids(bundles_dir);
  restore_persistent_quota_ids(table, persistent_workspace_dir(bundles_dir, Uuid{}).parent_path());
  return table;
}

}  // namespace

OciBackend::OciBackend(OciSettings settings, UsernsBaseTable userns_bases)
    : settings_(std::move(settings)),
      userns_bases_(std::move(userns_bases)),
      quota_table_(restored_quota_ids(settings_.bundles_dir)) {}

bool OciBackend::is_live_workspace(Uuid id) const {
  std::lock_guard lock(table_mutex_);
  return table_.live.contains(id);
}

int OciBackend::remove_live_workspace(Uuid id) {
  std::lock_guard lock(table_mutex_);
  auto& t = table_;
  bool with_open = t.opening.contains(id) || t.admitted.contains(id);
  if (t.live.erase(id) > 0) {
    t.closing.insert(id);
    // An open for this id was accepted while it was live: it must not leave a container running.
    if (with_open) t.close_requested.insert(id);
    return 0;
  }
  if (with_open) {
    t.close_requested.insert(id);
    return 1;
  }
  return 2;
}

bool OciBackend::begin_container_close(Uuid id) {
  switch (remove_live_workspace(id)) {
    case 0: return true;
    case 1:
      log::info(target, "close requested during open; deferred to the open", {{"workspace", id.to_string()}});
      return false;
    default: return false;
  }
}

void OciBackend::clear_opening_state(Uuid id) {
  {
    std::lock_guard lock(table_mutex_);
    table_.opening.erase(id);
    table_.admitted.erase(id);
    table_.close_requested.erase(id);
  }
  remove_open_net(id);
}

void OciBackend::forget_workspace(Uuid id, bool torn_down) {
  {
    std::lock_guard lock(table_mutex_);
    table_.closing.erase(id);
    if (!torn_down) table_.wedged.insert(id);
  }
  // A wedged container may still hold the host's loopback port: it keeps its open-network mark until the
  // reconcile task reaps it.
  if (torn_down) remove_open_net(id);
  table_changed_.notify_all();
}

std::vector<Uuid> OciBackend::live_workspace_ids() const {
  std::lock_guard lock(table_mutex_);
  return {table_.live.begin(), table_.live.end()};
}

std::size_t OciBackend::live_workspace_count() const {
  std::lock_guard lock(table_mutex_);
  return table_.live.size();
}

std::size_t OciBackend::workspace_count() const {
  std::lock_guard lock(table_mutex_);
  return table_.live.size() + table_.opening.size() + table_.closing.size() + table_.wedged.size();
}

boost::asio::awaitable<std::optional<pid_t>> OciBackend::container_pid(Uuid id) const {
  if (!container_pid_) co_return std::nullopt;
  auto lookup = container_pid_;  // the frame owns its own copy (rule 3)
  co_return co_await lookup(id);
}

void OciBackend::mark_admitted(Uuid id) {
  std::lock_guard lock(table_mutex_);
  table_.admitted.insert(id);
  // A close still waiting for an earlier open came before this open, and the later request wins: the earlier
  // open must leave the workspace running, since this one finds it opening and does nothing of its own.
  table_.close_requested.erase(id);
}

bool OciBackend::is_open_net(Uuid id) const {
  std::lock_guard lock(open_net_mutex_);
  return open_net_.contains(id);
}

std::optional<Uuid> OciBackend::claim_open_net(Uuid id) {
  std::lock_guard lock(open_net_mutex_);
  for (const auto& other : open_net_) {
    if (other != id) return other;
  }
  open_net_.insert(id);
  return std::nullopt;
}

void OciBackend::remove_open_net(Uuid id) {
  std::lock_guard lock(open_net_mutex_);
  open_net_.erase(id);
}

void OciBackend::hold_image(Uuid id, std::string cache_key) {
  std::lock_guard lock(holds_mutex_);
  image_holds_.insert_or_assign(id, std::move(cache_key));
}

std::vector<std::string> OciBackend::held_image_keys() const {
  std::lock_guard lock(holds_mutex_);
  std::vector<std::string> keys;
  keys.reserve(image_holds_.size());
  for (const auto& [id, key] : image_holds_) keys.push_back(key);
  return keys;
}

void OciBackend::release_image_hold(Uuid id) {
  std::lock_guard lock(holds_mutex_);
  image_holds_.erase(id);
}

}  // namespace wardend::sandbox::oci
