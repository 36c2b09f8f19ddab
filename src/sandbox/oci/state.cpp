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

void WorkspaceTable::settle(std::map<Uuid, std::shared_ptr<CloseEnd>>& closes, Uuid id, bool failed) {
  auto node = closes.extract(id);
  if (node.empty()) return;
  node.mapped()->ended = true;
  node.mapped()->failed = failed;
}

void WorkspaceTable::admit(Uuid id) {
  admitted_.insert(id);
  // A close still waiting for an earlier open came before this open, and the later request wins: the earlier
  // open must leave the workspace running, since this one finds it opening and does nothing of its own.
  settle(close_requested_, id, false);
}

WorkspaceTable::Admission WorkspaceTable::opening(Uuid id, bool retry_stranded) {
  const auto current = stage(id);
  if (current == Stage::stranded && retry_stranded) {
    // The open deletes the container left behind first; a close that comes meanwhile is this open's.
    stages_[id] = Stage::closing;
    return Admission::tear_down_first;
  }
  if (current == Stage::wedged || current == Stage::stranded) {
    admitted_.erase(id);
    // The workspace a close was to leave closed stays where it is.
    settle(close_requested_, id, true);
    return current == Stage::wedged ? Admission::wedged : Admission::stranded;
  }
  if (current == Stage::live || current == Stage::opening) {
    admitted_.erase(id);
    return Admission::repeated;
  }
  if (current == Stage::closing) return Admission::wait_for_close;
  if (stages_.size() >= capacity) {
    admitted_.erase(id);
    settle(close_requested_, id, false);
    return Admission::full;
  }
  stages_.emplace(id, Stage::opening);
  admitted_.erase(id);
  opens_under_way_.insert_or_assign(id, std::make_shared<OpenEnd>());
  return Admission::admitted;
}

std::optional<WorkspaceTable::Stage> WorkspaceTable::opened(Uuid id) {
  auto it = stages_.find(id);
  if (it == stages_.end() || it->second != Stage::opening) return std::nullopt;
  auto request = close_requested_.extract(id);
  it->second = request.empty() ? Stage::live : Stage::closing;
  if (!request.empty()) teardown_ends_.insert_or_assign(id, std::move(request.mapped()));
  return it->second;
}

WorkspaceTable::CloseStart WorkspaceTable::closing(Uuid id) {
  const auto current = stage(id);
  const bool with_open = current == Stage::opening || admitted_.contains(id);
  const auto hand_to_the_open = [&] {
    close_requested_.try_emplace(id, std::make_shared<CloseEnd>());
    return CloseStart::by_the_open;
  };
  if (!current) return with_open ? hand_to_the_open() : CloseStart::nothing;
  switch (*current) {
    case Stage::opening: return hand_to_the_open();
    case Stage::stranded:
    case Stage::live:
      stages_[id] = Stage::closing;
      // A repeated open looking at the container came before this close: it answers with nothing done.
      looks_.erase(id);
      // An open for this id was accepted while it was live: it must not leave a container running.
      if (with_open) close_requested_.try_emplace(id, std::make_shared<CloseEnd>());
      return CloseStart::now;
    case Stage::closing: {
      // The open admitted behind the running teardown waits for it and then builds the workspace again, so this
      // later close is that open's to carry out.
      if (with_open) return hand_to_the_open();
      // Another teardown (the exit scan's, the stop's, an earlier close's) has it: this close is done when that
      // one is, and comes out as it does.
      auto& end = teardown_ends_[id];
      if (!end) end = std::make_shared<CloseEnd>();
      return CloseStart::behind_the_teardown;
    }
    case Stage::wedged:
      // Its container would not delete and may still run: no close can say it is gone until the reconcile
      // has deleted it. An open admitted meanwhile is refused as wedged.
      return CloseStart::wedged;
  }
  return CloseStart::nothing;
}

bool WorkspaceTable::exited(Uuid id, bool by_an_open) {
  auto it = stages_.find(id);
  if (it == stages_.end() || it->second != Stage::live) return false;
  it->second = Stage::closing;
  auto looks = looks_.extract(id);
  if (by_an_open || !looks.empty()) admitted_.insert(id);
  if (!looks.empty()) {
    for (const auto& look : looks.mapped()) look->exited = true;
  }
  return true;
}

std::shared_ptr<WorkspaceTable::Look> WorkspaceTable::looking(Uuid id) {
  if (stage(id) != Stage::live) return nullptr;
  auto look = std::make_shared<Look>();
  looks_[id].push_back(look);
  return look;
}

bool WorkspaceTable::look_ended(Uuid id, const std::shared_ptr<Look>& look) {
  if (auto it = looks_.find(id); it != looks_.end()) {
    std::erase(it->second, look);
    if (it->second.empty()) looks_.erase(it);
  }
  return look->exited;
}

void WorkspaceTable::open_ended(Uuid id, const std::shared_ptr<OpenEnd>& end, std::exception_ptr failure) {
  end->ended = true;
  end->failure = std::move(failure);
  // A later open of the id may already be under way (this one failed and left the table): its end stays.
  auto it = opens_under_way_.find(id);
  if (it != opens_under_way_.end() && it->second == end) opens_under_way_.erase(it);
}

std::shared_ptr<WorkspaceTable::CloseEnd> WorkspaceTable::requested_close(Uuid id) const {
  auto it = close_requested_.find(id);
  return it == close_requested_.end() ? nullptr : it->second;
}

std::shared_ptr<WorkspaceTable::CloseEnd> WorkspaceTable::teardown_end(Uuid id) const {
  auto it = teardown_ends_.find(id);
  return it == teardown_ends_.end() ? nullptr : it->second;
}

std::shared_ptr<WorkspaceTable::OpenEnd> WorkspaceTable::open_under_way(Uuid id) const {
  auto it = opens_under_way_.find(id);
  return it == opens_under_way_.end() ? nullptr : it->second;
}

bool WorkspaceTable::wedged(Uuid id) { return park(id, Stage::wedged); }

bool WorkspaceTable::stranded(Uuid id) { return park(id, Stage::stranded); }

bool WorkspaceTable::retry_teardown(Uuid id) {
  auto it = stages_.find(id);
  if (it == stages_.end() || it->second != Stage::stranded) return false;
  it->second = Stage::closing;
  return true;
}

bool WorkspaceTable::park(Uuid id, Stage stage) {
  auto it = stages_.find(id);
  if (it == stages_.end()) return false;
  if (it->second == Stage::opening) {
    admitted_.erase(id);
    settle(close_requested_, id, true);
  } else if (it->second == Stage::closing) {
    settle(teardown_ends_, id, true);
  } else {
    return false;
  }
  it->second = stage;
  return true;
}

bool WorkspaceTable::forget(Uuid id) {
  auto it = stages_.find(id);
  if (it == stages_.end() || it->second == Stage::opening) {
    // A failed open (or one refused before its admission) takes every trace of itself along; a close requested
    // of it has nothing left to close.
    const bool marked = admitted_.erase(id) + close_requested_.count(id) > 0;
    settle(close_requested_, id, false);
    if (it == stages_.end()) return marked;
    stages_.erase(it);
    return true;
  }
  if (it->second == Stage::live) return false;
  stages_.erase(it);
  settle(teardown_ends_, id, false);
  return true;
}

std::optional<WorkspaceTable::Stage> WorkspaceTable::stage(Uuid id) const {
  auto it = stages_.find(id);
  if (it == stages_.end()) return std::nullopt;
  return it->second;
}

std::vector<Uuid> WorkspaceTable::ids(Stage stage) const {
  std::vector<Uuid> out;
  for (const auto& [id, at] : stages_) {
    if (at == stage) out.push_back(id);
  }
  return out;
}

std::size_t WorkspaceTable::count(Stage stage) const {
  std::size_t n = 0;
  for (const auto& entry : stages_) n += entry.second == stage ? 1 : 0;
  return n;
}

bool OciBackend::is_live_workspace(Uuid id) const {
  std::lock_guard lock(table_mutex_);
  return table_.stage(id) == WorkspaceTable::Stage::live;
}

int OciBackend::remove_live_workspace(Uuid id) {
  std::lock_guard lock(table_mutex_);
  return static_cast<int>(table_.closing(id));
}

bool OciBackend::begin_container_close(Uuid id) { return begin_close(id, false); }

bool OciBackend::begin_requested_close(Uuid id) { return begin_close(id, true); }

bool OciBackend::begin_close(Uuid id, bool kept) {
  using CloseStart = WorkspaceTable::CloseStart;
  CloseStart start = CloseStart::nothing;
  {
    std::lock_guard lock(table_mutex_);
    start = table_.closing(id);
    if (kept && start != CloseStart::now) handed_closes_[id].push_back(handed_end(start, id));
  }
  if (start == CloseStart::by_the_open) {
    log::info(target, "close requested during open; deferred to the open", {{"workspace", id.to_string()}});
  }
  return start == CloseStart::now;
}

std::shared_ptr<WorkspaceTable::CloseEnd> OciBackend::handed_end(WorkspaceTable::CloseStart start, Uuid id) const {
  using CloseStart = WorkspaceTable::CloseStart;
  switch (start) {
    case CloseStart::by_the_open: return table_.requested_close(id);
    case CloseStart::behind_the_teardown: return table_.teardown_end(id);
    case CloseStart::wedged:
      return std::make_shared<WorkspaceTable::CloseEnd>(
          WorkspaceTable::CloseEnd{.ended = true, .failed = true, .found_wedged = true});
    case CloseStart::now:
    case CloseStart::nothing: return nullptr;
  }
  return nullptr;
}

std::shared_ptr<WorkspaceTable::CloseEnd> OciBackend::take_handed_close(Uuid id) {
  std::lock_guard lock(table_mutex_);
  auto it = handed_closes_.find(id);
  if (it == handed_closes_.end()) return nullptr;
  auto end = std::move(it->second.front());
  it->second.pop_front();
  if (it->second.empty()) handed_closes_.erase(it);
  return end;
}

std::optional<bool> OciBackend::outcome_of(const WorkspaceTable::CloseEnd& end) const {
  std::lock_guard lock(table_mutex_);
  if (!end.ended) return std::nullopt;
  return end.failed;
}

void OciBackend::clear_opening_state(Uuid id) {
  {
    std::lock_guard lock(table_mutex_);
    table_.forget(id);
  }
  remove_open_net(id);
  leave_cgroup(id, {});
  table_changed_.notify_all();
}

void OciBackend::record_container(Uuid id, RecordedContainer record) {
  std::lock_guard lock(recorded_mutex_);
  recorded_.insert_or_assign(id, std::move(record));
}

std::optional<RecordedContainer> OciBackend::take_recorded_container(Uuid id) {
  std::lock_guard lock(recorded_mutex_);
  auto node = recorded_.extract(id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

void OciBackend::note_cgroup(Uuid id, std::string cgroups_path) {
  std::lock_guard lock(recorded_mutex_);
  cgroups_.insert_or_assign(id, std::move(cgroups_path));
}

std::optional<AskedCgroup> OciBackend::asked_cgroup(Uuid id) const {
  std::lock_guard lock(recorded_mutex_);
  auto it = cgroups_.find(id);
  if (it == cgroups_.end()) return std::nullopt;
  AskedCgroup asked{it->second};
  for (const auto& [other, path] : cgroups_) asked.shared = asked.shared || (other != id && path == asked.path);
  return asked;
}

std::vector<std::filesystem::path> OciBackend::leave_cgroup(Uuid id, std::vector<std::filesystem::path> dirs) {
  std::lock_guard lock(recorded_mutex_);
  cgroups_.erase(id);
  // A cgroup's directory ends with the path the configuration asked for, in every hierarchy it is made in.
  std::erase_if(dirs, [&](const std::filesystem::path& dir) {
    for (const auto& [other, path] : cgroups_) {
      if (dir.native().ends_with(path)) return true;
    }
    return false;
  });
  return dirs;
}

void OciBackend::forget_workspace(Uuid id, TeardownEnd end) {
  {
    std::lock_guard lock(table_mutex_);
    switch (end) {
      case TeardownEnd::complete: table_.forget(id); break;
      case TeardownEnd::refused: table_.wedged(id); break;
      case TeardownEnd::not_started: table_.stranded(id); break;
    }
  }
  // A container not deleted may still hold the host's loopback port: it keeps its open-network mark until a
  // later teardown deletes it.
  if (end == TeardownEnd::complete) remove_open_net(id);
  table_changed_.notify_all();
}

void OciBackend::end_open(Uuid id, const std::shared_ptr<WorkspaceTable::OpenEnd>& end, std::exception_ptr failure) {
  {
    std::lock_guard lock(table_mutex_);
    table_.open_ended(id, end, std::move(failure));
  }
  table_changed_.notify_all();
}

std::optional<std::exception_ptr> OciBackend::outcome_of(const WorkspaceTable::OpenEnd& end) const {
  std::lock_guard lock(table_mutex_);
  if (!end.ended) return std::nullopt;
  return end.failure;
}

std::vector<Uuid> OciBackend::live_workspace_ids() const {
  std::lock_guard lock(table_mutex_);
  return table_.ids(WorkspaceTable::Stage::live);
}

std::size_t OciBackend::live_workspace_count() const {
  std::lock_guard lock(table_mutex_);
  return table_.count(WorkspaceTable::Stage::live);
}

std::size_t OciBackend::workspace_count() const {
  std::lock_guard lock(table_mutex_);
  return table_.count();
}

boost::asio::awaitable<std::optional<pid_t>> OciBackend::container_pid(Uuid id) const {
  if (!container_pid_) co_return std::nullopt;
  auto lookup = container_pid_;  // the frame owns its own copy (rule 3)
  co_return co_await lookup(id);
}

void OciBackend::mark_admitted(Uuid id) {
  {
    std::lock_guard lock(table_mutex_);
    table_.admit(id);
  }
  table_changed_.notify_all();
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
