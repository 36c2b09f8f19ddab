// The container tier's state for the life of the `run` command: what it was configured with at start and the
// lock-guarded tables through which the open, the close, the exit watcher, the reconcile task, the heartbeat
// and the dialer agree on where each workspace stands.
//
// Ownership: the one `OciBackend` is held by the `WorkspaceBackend` variant (shared_ptr) and by every task that
// works on a container; it owns no task, and no kernel resource but the pidfds of the containers' inits that it
// records between a create and the teardown that takes them (recorded.hpp). Each table has its own mutex, held only
// for one lookup or update, never across a suspension and never two at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/broadcast.hpp"
#include "base/async/semaphore.hpp"
#include "base/uuid.hpp"
#include "sandbox/diskquota.hpp"
#include "sandbox/egress/wiring.hpp"
#include "sandbox/oci/netns.hpp"
#include "sandbox/oci/recorded.hpp"
#include "sandbox/runtime_probe.hpp"
#include "sandbox/oci/userns.hpp"

namespace wardend::sandbox::oci {

using sandbox::RuntimeKind;
// "crun" or "runc": argv[0] of every runtime command.
inline std::string_view runtime_program(RuntimeKind kind) { return runtime_name(kind); }

// How a bundle's root filesystem was prepared; log fields read "Overlay" and "Copy".
enum class RootfsMode : std::uint8_t { Overlay = 0, Copy = 1 };
std::string_view rootfs_mode_name(RootfsMode mode);

// A per-workspace project quota; absent means unlimited.
struct DiskLimit {
  std::uint64_t bytes = 0;
  std::uint64_t inodes = 0;
};

using egress::EgressTable;  // sandbox/egress/wiring.hpp

// Where each container workspace stands. Its stage (opening, live, closing, wedged or stranded) is one value per
// id, so
// an id is in at most one of them; two marks accompany a stage or stand alone: `admitted` (the run loop has
// accepted an open that has not been through the open's admission yet) and `close_requested` (a close arrived
// while an open was under way, or while an earlier close still ran with an open waiting behind it; the open
// carries it out). Every change is one of the named transitions below; one that does not apply to where the id
// stands changes nothing and says so.
//
// Requests on one id win in the order they arrived, whichever of their tasks runs first: an open accepted
// after a close drops it (`admit`), a close accepted after an open is handed to that open (`closing`).
class WorkspaceTable {
 public:
  // What counts against the host's limit: ids in any stage.
  static constexpr std::size_t capacity = 256;

  // `wedged`: the runtime would not delete the container, which may still run. `stranded`: the runtime could not
  // even be started to delete it (no descriptor left, say), so it has said nothing of it; the next close or open
  // of the id, or the reconcile, tries the delete again.
  enum class Stage : std::uint8_t { opening, live, closing, wedged, stranded };
  // What the open's admission found (see `opening`).
  enum class Admission : std::uint8_t { admitted, repeated, wait_for_close, wedged, full, tear_down_first, stranded };
  // What a close request found (see `closing`).
  enum class CloseStart : std::uint8_t { now = 0, by_the_open = 1, nothing = 2, behind_the_teardown = 3, wedged = 4 };
  // How the open under way ended, for the repeated opens that found it running: they answer as it did.
  // `ended` and `failure` are read and written under the table's lock only.
  struct OpenEnd {
    bool ended = false;
    std::exception_ptr failure;  // null: the open succeeded
  };
  // How a close handed to an open came out, for the close's own record: it has ended once the open tore the
  // container down (`forget` or `wedged` after `opened`), or once the close request went without a teardown
  // (a later open overrode it, the open failed or was refused); it failed when the workspace was left wedged.
  // A close that came while another teardown ran (`behind_the_teardown`) ends as that teardown does.
  // Read and written under the table's lock only.
  struct CloseEnd {
    bool ended = false;
    bool failed = false;
    // The close found the workspace wedged: it failed at once, and nothing was torn down. Set before it is shared.
    bool found_wedged = false;
  };
  // A repeated open's look at the container of a workspace its admission found live (see `looking`).
  // `exited`: the exit scan took the workspace before the look ended; the open is then the last request, and
  // builds the workspace again once that teardown has ended. Read and written under the table's lock only.
  struct Look {
    bool exited = false;
  };

  // --- transitions -------------------------------------------------------------------------------------------
  // The run loop accepted an open: the id is marked admitted, whatever its stage, and a close requested before
  // is dropped (this later open overrides it).
  void admit(Uuid id);
  // The open's admission. Absent → opening (admitted), unless the table is at `capacity` (full). Opening or
  // live: repeated; closing: wait_for_close (no change); wedged: refused. Stranded: → closing for the open to
  // tear down first, its marks kept (tear_down_first), or, without `retry_stranded` (that teardown left it
  // stranded again), refused (stranded). The admitted mark goes with every answer but wait_for_close and
  // tear_down_first, and the close request with full, wedged and stranded. An admitted open is under way until
  // `open_ended`.
  Admission opening(Uuid id, bool retry_stranded = true);
  // The open started the container: opening → live, or → closing when a close was requested meanwhile (the
  // request is used up). The new stage; nothing (and no change) unless the id was opening.
  std::optional<Stage> opened(Uuid id);
  // A close, answered for every place the id can stand: live → closing (now; an open accepted meanwhile is also
  // told to close); opening, admitted, or closing with an open admitted behind that teardown: marked
  // close_requested (by_the_open); closing with no open behind it: done when the teardown under way is
  // (behind_the_teardown, see `teardown_end`); wedged: its container may still run, so the close fails at once
  // and leaves it to the reconcile (wedged, no change); stranded: → closing, the close tries the delete again
  // (now, as for a live one); absent with no open accepted: nothing.
  CloseStart closing(Uuid id);
  // The container of a live workspace died: live → closing for its teardown, which no close asked for (no close
  // is requested of an open accepted meanwhile). With `by_an_open`, or while repeated opens look at the container
  // (`looking`), the open that found it dead, or each of those, builds it again once that teardown ends: the id is
  // marked admitted again, so that a close that comes during the teardown is that open's to carry out, and each
  // look ends as exited. False (and no change) unless the id was live.
  bool exited(Uuid id, bool by_an_open);
  // A repeated open whose admission found the id live looks at its container: its look, until `look_ended`; null
  // (nothing kept) unless the id is live. A close that takes the live id ends every look without `exited`: that
  // later request overtook the open, which then answers with nothing done.
  std::shared_ptr<Look> looking(Uuid id);
  // The look ends: whether the exit scan took the workspace while it lasted.
  bool look_ended(Uuid id, const std::shared_ptr<Look>& look);
  // The end of the teardown under way of a closing id, that the closes which came during it share; null when
  // none came.
  std::shared_ptr<CloseEnd> teardown_end(Uuid id) const;
  // The end of the close requested of the id's open (see `closing`); null when none is requested.
  std::shared_ptr<CloseEnd> requested_close(Uuid id) const;
  // The open admitted by `opening` (whose end is `end`) has ended, with `failure` or (null) without.
  void open_ended(Uuid id, const std::shared_ptr<OpenEnd>& end, std::exception_ptr failure);
  // A container the runtime would not delete: opening (the open's marks dropped) or closing (marks kept) →
  // wedged. False (and no change) from anything else.
  bool wedged(Uuid id);
  // A container the runtime could not be started to delete: as `wedged`, → stranded.
  bool stranded(Uuid id);
  // The reconcile takes a stranded id for another delete: stranded → closing. False (and no change) otherwise.
  bool retry_teardown(Uuid id);
  // The id's open failed, or its teardown completed: opening (with its marks), closing, wedged or stranded →
  // gone; an id with marks alone loses them. False (and no change) for a live or unknown id: only a close ends a
  // live one.
  bool forget(Uuid id);

  // --- questions ---------------------------------------------------------------------------------------------
  std::optional<Stage> stage(Uuid id) const;
  bool admitted(Uuid id) const { return admitted_.contains(id); }
  bool close_requested(Uuid id) const { return close_requested_.contains(id); }
  bool looked_at(Uuid id) const { return looks_.contains(id); }
  // The ids in `stage`, in id order.
  std::vector<Uuid> ids(Stage stage) const;
  std::vector<Uuid> admitted_ids() const { return {admitted_.begin(), admitted_.end()}; }
  // The end of the id's open under way (null when none is): a repeated open waits on it.
  std::shared_ptr<OpenEnd> open_under_way(Uuid id) const;
  std::size_t count(Stage stage) const;
  // Ids in any stage: what counts against `capacity`.
  std::size_t count() const { return stages_.size(); }

 private:
  // The id's close request (or the close an open carries out) leaves, ended as `failed` says.
  static void settle(std::map<Uuid, std::shared_ptr<CloseEnd>>& closes, Uuid id, bool failed);
  // `wedged` and `stranded`: an opening or closing id parked at `stage`.
  bool park(Uuid id, Stage stage);

  std::map<Uuid, Stage> stages_;
  std::set<Uuid> admitted_;
  std::map<Uuid, std::shared_ptr<CloseEnd>> close_requested_;
  // Per closing id, the end of its teardown that closes wait for, until it has ended: the close request an open
  // took on at `opened`, which the closes that came during that teardown share, or one made for the closes that
  // came during another teardown (the exit scan's, the stop's, an earlier close's).
  std::map<Uuid, std::shared_ptr<CloseEnd>> teardown_ends_;
  std::map<Uuid, std::shared_ptr<OpenEnd>> opens_under_way_;
  // Per live id, the looks of repeated opens at its container (never empty).
  std::map<Uuid, std::vector<std::shared_ptr<Look>>> looks_;
};

// What the tier was configured with at start (chosen by the tier choice); fixed afterwards.
struct OciSettings {
  std::optional<DiskLimit> disk_limit;
  std::filesystem::path bundles_dir;
  std::filesystem::path rootfs;  // the operator's root filesystem (the lower layer without an image)
  std::vector<std::string> command;
  std::optional<std::filesystem::path> mount_root;
  std::optional<std::filesystem::path> images_dir;  // present exactly when image pull is enabled
  std::optional<std::filesystem::path> init_path;   // this executable, the container's PID 1
  RuntimeKind runtime = RuntimeKind::runc;
  bool cgroups_unusable = false;
  bool project_quotas_unavailable = false;
  bool egress_tools_missing = false;
  bool allow_open_net = false;
  UsernsMode userns_mode = UsernsMode::off;
};

class OciBackend {
 public:
  static constexpr std::size_t max_workspaces = WorkspaceTable::capacity;

  OciBackend(OciSettings settings, UsernsBaseTable userns_bases);

  const OciSettings& settings() const { return settings_; }

  // --- the workspace table ---------------------------------------------------------------------------------
  bool is_live_workspace(Uuid id) const;
  // WorkspaceTable::closing, as a number: 0 now, 1 by the open, 2 nothing, 3 behind the teardown under way,
  // 4 wedged.
  int remove_live_workspace(Uuid id);
  // remove_live_workspace with its INFO: true when the caller closes now.
  bool begin_container_close(Uuid id);
  // begin_container_close for a close whose record tells how it came out: one that does not run now is kept,
  // after the closes of the id kept before it, for `take_handed_close`.
  bool begin_requested_close(Uuid id);
  // The earliest close of the id that `begin_requested_close` kept and nobody has taken yet: the end of the
  // close it handed to the open, or of the teardown under way it came behind, or one failed already when it found
  // the workspace wedged (null when it had nothing to close, or none is kept). Each kept close takes its own, in
  // the order they were begun.
  std::shared_ptr<WorkspaceTable::CloseEnd> take_handed_close(Uuid id);
  // How `end` came out: nothing while it has not ended, else whether it failed.
  std::optional<bool> outcome_of(const WorkspaceTable::CloseEnd& end) const;
  // A failed open's end: the table forgets it (see WorkspaceTable::forget), its open-network mark goes too.
  void clear_opening_state(Uuid id);
  // How a teardown ended: complete, refused by the runtime (or incomplete), or with no runtime started.
  enum class TeardownEnd : std::uint8_t { complete, refused, not_started };
  // A teardown's end: forgotten when complete, wedged when refused, stranded when no runtime could be started;
  // every waiter is woken.
  void forget_workspace(Uuid id, TeardownEnd end);
  void forget_workspace(Uuid id, bool torn_down) {
    forget_workspace(id, torn_down ? TeardownEnd::complete : TeardownEnd::refused);
  }
  // An admitted open's end (WorkspaceTable::open_ended); every waiter is woken.
  void end_open(Uuid id, const std::shared_ptr<WorkspaceTable::OpenEnd>& end, std::exception_ptr failure);
  // How `end` came out: nothing while its open still runs, else its failure (null: it succeeded).
  std::optional<std::exception_ptr> outcome_of(const WorkspaceTable::OpenEnd& end) const;
  std::vector<Uuid> live_workspace_ids() const;
  // The live workspaces alone: the heartbeat's count of running workspaces.
  std::size_t live_workspace_count() const;
  // Ids in any stage: what counts against `max_workspaces`.
  std::size_t workspace_count() const;
  // Runs `body` on the table under its lock (the open's admission, the run loop's mark).
  template <class F>
  decltype(auto) with_table(F&& body) {
    std::lock_guard lock(table_mutex_);
    return body(table_);
  }
  // The run loop's mark, made before it spawns the open task: from here a close waits for the open.
  void mark_admitted(Uuid id);

  // Wakes every waiter whenever an id leaves `closing` (see `forget_workspace`), whenever an open ends, and
  // whenever a close handed to an open may have ended. A waiter takes its ticket before it looks at the table,
  // so that a change between the look and the wait is not missed.
  async::Broadcast& table_changed() { return table_changed_; }

  // --- the open-network set ----------------------------------------------------------------------------------
  bool is_open_net(Uuid id) const;
  // Inserts `id` unless another id is in the set; returns that other id.
  std::optional<Uuid> claim_open_net(Uuid id);
  void remove_open_net(Uuid id);

  // --- image holds ---------------------------------------------------------------------------------------------
  void hold_image(Uuid id, std::string cache_key);
  std::vector<std::string> held_image_keys() const;
  void release_image_hold(Uuid id);
  // Runs `visit` with the image-holds lock taken and the keys held at that moment: the image cache's eviction
  // checks and moves a victim aside inside it, so that a hold recorded afterwards finds the image gone.
  template <class F>
  void visit_held_image_keys(F&& visit) const {
    std::lock_guard lock(holds_mutex_);
    std::vector<std::string> keys;
    keys.reserve(image_holds_.size());
    for (const auto& entry : image_holds_) keys.push_back(entry.second);
    visit(keys);
  }

  // --- the userns base table (see userns.hpp) -------------------------------------------------------------
  template <class F>
  decltype(auto) with_userns_bases(F&& body) {
    std::lock_guard lock(userns_mutex_);
    return body(userns_bases_);
  }

  async::Semaphore& image_pull_limit() { return image_pull_limit_; }
  // Held for a whole reconcile pass, so that two passes never overlap.
  async::Semaphore& reconcile_lock() { return reconcile_lock_; }

  // The quota and egress tables, each with its own lock, for the pieces that keep them.
  std::mutex& quota_mutex() { return quota_mutex_; }
  QuotaTable& quota_table() { return quota_table_; }
  egress::EgressTableRef egress_table() { return {&egress_table_, &egress_mutex_}; }

  // --- the container's init pid (from the OCI runtime's state) ----------------------------------------------
  // Set before the backend is shared; absent answers every lookup with nothing.
  void set_container_pid_lookup(ContainerPidLookup lookup) { container_pid_ = std::move(lookup); }
  boost::asio::awaitable<std::optional<pid_t>> container_pid(Uuid id) const;

  // --- what the daemon recorded of each created container (see recorded.hpp) -------------------------------
  // A later record of the same id replaces the earlier one.
  void record_container(Uuid id, RecordedContainer record);
  std::optional<RecordedContainer> take_recorded_container(Uuid id);

  // --- the cgroup each workspace's configuration asked for ---------------------------------------------------
  // Several workspaces may be given one cgroup (the policy's `cgroup_id`): a teardown kills only what no other
  // workspace still uses. A workspace is counted from its configuration until its open fails or its container
  // is deleted (a wedged one still counts).
  void note_cgroup(Uuid id, std::string cgroups_path);
  // The cgroup noted for the workspace, shared when another workspace was noted with it too.
  std::optional<AskedCgroup> asked_cgroup(Uuid id) const;
  // The workspace leaves its cgroup; of `dirs` (directories of its cgroups), those no other workspace's
  // cgroup is.
  std::vector<std::filesystem::path> leave_cgroup(Uuid id, std::vector<std::filesystem::path> dirs);

 private:
  OciSettings settings_;

  bool begin_close(Uuid id, bool kept);
  // The end a close that did not run now waits on, for `take_handed_close` (the caller holds table_mutex_).
  std::shared_ptr<WorkspaceTable::CloseEnd> handed_end(WorkspaceTable::CloseStart start, Uuid id) const;

  mutable std::mutex table_mutex_;
  WorkspaceTable table_;
  // Under table_mutex_: per id, the closes begin_requested_close kept, earliest first.
  std::map<Uuid, std::deque<std::shared_ptr<WorkspaceTable::CloseEnd>>> handed_closes_;
  async::Broadcast table_changed_;

  mutable std::mutex open_net_mutex_;
  std::set<Uuid> open_net_;

  mutable std::mutex holds_mutex_;
  std::map<Uuid, std::string> image_holds_;

  std::mutex userns_mutex_;
  UsernsBaseTable userns_bases_;

  std::mutex quota_mutex_;
  QuotaTable quota_table_;

  std::mutex egress_mutex_;
  EgressTable egress_table_;

  mutable std::mutex recorded_mutex_;
  std::map<Uuid, RecordedContainer> recorded_;
  std::map<Uuid, std::string> cgroups_;  // under recorded_mutex_

  async::Semaphore image_pull_limit_{2};
  async::Semaphore reconcile_lock_{1};
  ContainerPidLookup container_pid_;
};

}  // namespace wardend::sandbox::oci
