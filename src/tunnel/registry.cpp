/*
 * Keeps the live-stream table behind one mutex: admit counts a new stream against the overall
 * ceiling and its workspace's cap, marks streams to end when either cap or pressure calls for it,
 * and returns a StreamTicket whose destruction calls release. Marked streams stay counted until
 * their servers drop the tickets.
 */
#include "tunnel/registry.hpp"
#include "tunnel/log_targets.hpp"

#include "base/log.hpp"

#include <limits>

namespace wardend::tunnel {

std::uint64_t millis_since(Clock::time_point epoch, Clock::time_point now) {
  // An epoch later than now gives 0 rather than a wrapped unsigned span.
  if (now <= epoch) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - epoch).count();
  if (ms < 0) return 0;
  return static_cast<std::uint64_t>(ms);  // a steady clock's span fits well inside 64 bits
}

StreamTicket& StreamTicket::operator=(StreamTicket&& other) noexcept {
  // The ticket first releases its own entry, then takes over the other's; moving the other's
  // shared_ptr leaves it empty, so the other's destructor releases nothing.
  if (this != &other) {
    if (registry_) registry_->release(*this);
    workspace_ = other.workspace_;
    id_ = other.id_;
    registry_ = std::move(other.registry_);
    last_activity_ = std::move(other.last_activity_);
    reclaim_ = std::move(other.reclaim_);
    epoch_ = other.epoch_;
  }
  return *this;
}

StreamTicket::~StreamTicket() {
  if (registry_) registry_->release(*this);
}

// The constructor is private and admit calls shared_from_this, so a registry is only ever owned by
// a shared_ptr.
std::shared_ptr<StreamRegistry> StreamRegistry::create() {
  return std::shared_ptr<StreamRegistry>(new StreamRegistry());
}

void StreamRegistry::mark(Entry& entry) {
  entry.reclaimed = true;
  entry.reclaim->notify_one();
}

std::optional<StreamTicket> StreamRegistry::admit(const Uuid& workspace) {
  bool displaced = false;
  StreamTicket ticket;
  {
    std::lock_guard lock(mutex_);
    if (streams_.size() >= stream_ceiling) return std::nullopt;

    auto found = per_workspace_.find(workspace);
    std::size_t count = found == per_workspace_.end() ? 0 : found->second;
    // A full workspace still admits by marking its least recently active unmarked stream; the
    // marked one stays counted, so the count can pass 32 until it releases. The new stream is
    // refused only when the cap's worth is already marked or nothing is left unmarked.
    if (count >= workspace_stream_cap) {
      std::size_t marked = 0;
      Entry* stalest = nullptr;
      std::uint64_t stalest_at = 0;
      for (auto& [id, entry] : streams_) {
        if (entry.workspace != workspace) continue;
        if (entry.reclaimed) {
          ++marked;
          continue;
        }
        auto at = entry.last_activity->load(std::memory_order_relaxed);
        if (!stalest || at < stalest_at) {
          stalest = &entry;
          stalest_at = at;
        }
      }
      if (marked >= workspace_stream_cap || !stalest) return std::nullopt;
      mark(*stalest);
      displaced = true;
    }

    ++per_workspace_[workspace];
    std::uint64_t id = next_id_++;
    // The new stream is stamped with the current time, so it is its workspace's most recent and
    // not the next displaced.
    Entry entry{std::make_shared<std::atomic<std::uint64_t>>(millis_since(epoch_)), std::make_shared<async::Notify>(),
                workspace, false};
    auto [inserted, ok] = streams_.emplace(id, entry);
    (void)ok;

    // With 129 or more streams, the victim is the unmarked stream, other than the new one, whose
    // workspace holds the most streams, the older activity breaking ties; it may be in the new
    // stream's own workspace.
    if (streams_.size() > pool_pressure_threshold) {
      Entry* victim = nullptr;
      std::size_t victim_count = 0;
      std::uint64_t victim_at = 0;
      for (auto& [other_id, other] : streams_) {
        if (other_id == id || other.reclaimed) continue;
        auto c = per_workspace_.find(other.workspace);
        std::size_t n = c == per_workspace_.end() ? 0 : c->second;
        auto at = other.last_activity->load(std::memory_order_relaxed);
        if (!victim || n > victim_count || (n == victim_count && at < victim_at)) {
          victim = &other;
          victim_count = n;
          victim_at = at;
        }
      }
      if (victim) mark(*victim);
    }

    ticket.workspace_ = workspace;
    ticket.id_ = id;
    ticket.registry_ = shared_from_this();
    ticket.last_activity_ = inserted->second.last_activity;
    ticket.reclaim_ = inserted->second.reclaim;
    ticket.epoch_ = epoch_;
  }
  // Logged only after the lock is dropped.
  if (displaced) {
    log::info(targets::data, "workspace at its stream cap; reclaiming its stalest stream to admit a new one",
              {{"workspace", workspace.to_string()}, {"cap", workspace_stream_cap}});
  }
  return ticket;
}

void StreamRegistry::release(const StreamTicket& ticket) {
  std::lock_guard lock(mutex_);
  streams_.erase(ticket.id_);
  auto found = per_workspace_.find(ticket.workspace_);
  // A count reaching zero removes its key, so count() then answers 0 through the not-found path.
  if (found != per_workspace_.end() && --found->second == 0) per_workspace_.erase(found);
}

std::size_t StreamRegistry::size() {
  std::lock_guard lock(mutex_);
  return streams_.size();
}

std::size_t StreamRegistry::count(const Uuid& workspace) {
  std::lock_guard lock(mutex_);
  auto found = per_workspace_.find(workspace);
  return found == per_workspace_.end() ? 0 : found->second;
}

bool StreamRegistry::reclaimed(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto found = streams_.find(id);
  return found != streams_.end() && found->second.reclaimed;
}

}  // namespace wardend::tunnel
