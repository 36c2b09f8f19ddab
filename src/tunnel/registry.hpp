// The admission table of live data streams, one per relay connection attempt and one for the local socket.
// At most 144 streams in all; a workspace keeps at most 32 live streams, a further one displacing that
// workspace's least recently active stream; above 128 streams in all, every admission asks one stream of the
// busiest workspace to end. Asking never kills: the stream is marked and its `reclaim` notifier signalled, and
// its server ends it and releases the ticket.
#pragma once

#include "base/async/notify.hpp"
#include "base/uuid.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace wardend::tunnel {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t stream_ceiling = 144;
inline constexpr std::size_t pool_pressure_threshold = 128;
inline constexpr std::size_t workspace_stream_cap = 32;

// Milliseconds from `epoch` to now: 0 when the clock reads earlier, saturating at the 64-bit maximum.
std::uint64_t millis_since(Clock::time_point epoch, Clock::time_point now = Clock::now());

class StreamRegistry;

// Held by a stream's server from admission until the stream has ended; releasing it releases the entry.
class StreamTicket {
 public:
  StreamTicket(StreamTicket&&) noexcept = default;
  StreamTicket& operator=(StreamTicket&&) noexcept;
  ~StreamTicket();

  const Uuid& workspace() const { return workspace_; }
  std::uint64_t id() const { return id_; }
  Clock::time_point epoch() const { return epoch_; }
  // Milliseconds since the epoch of the stream's latest read; written without the registry lock.
  const std::shared_ptr<std::atomic<std::uint64_t>>& last_activity() const { return last_activity_; }
  // Signalled (and remembered) when the registry asks the stream to end.
  async::Notify& reclaim() const { return *reclaim_; }

  void stamp() const { last_activity_->store(millis_since(epoch_), std::memory_order_relaxed); }

 private:
  friend class StreamRegistry;
  StreamTicket() = default;

  Uuid workspace_;
  std::uint64_t id_ = 0;
  std::shared_ptr<StreamRegistry> registry_;
  std::shared_ptr<std::atomic<std::uint64_t>> last_activity_;
  std::shared_ptr<async::Notify> reclaim_;
  Clock::time_point epoch_;
};

class StreamRegistry : public std::enable_shared_from_this<StreamRegistry> {
 public:
  static std::shared_ptr<StreamRegistry> create();

  // A ticket, or nullopt when the stream is refused. Never waits but for the registry's lock.
  std::optional<StreamTicket> admit(const Uuid& workspace);

  Clock::time_point epoch() const { return epoch_; }

  // For inspection (tests, diagnostics).
  std::size_t size();
  std::size_t count(const Uuid& workspace);
  bool reclaimed(std::uint64_t id);

 private:
  friend class StreamTicket;
  friend struct StreamRegistryTestAccess;
  struct Entry {
    std::shared_ptr<std::atomic<std::uint64_t>> last_activity;
    std::shared_ptr<async::Notify> reclaim;
    Uuid workspace;
    bool reclaimed = false;
  };

  StreamRegistry() : epoch_(Clock::now()) {}
  void release(const StreamTicket& ticket);
  static void mark(Entry& entry);

  std::mutex mutex_;
  std::map<std::uint64_t, Entry> streams_;
  std::unordered_map<Uuid, std::size_t> per_workspace_;
  std::uint64_t next_id_ = 0;
  const Clock::time_point epoch_;
};

inline std::optional<StreamTicket> admit_stream(const std::shared_ptr<StreamRegistry>& registry, const Uuid& workspace) {
  return registry->admit(workspace);
}

}  // namespace wardend::tunnel
