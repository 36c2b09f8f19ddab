// The short-lived tasks the run loop spawns for each admitted open and each close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/async/queue.hpp"
#include "base/async/semaphore.hpp"
#include "base/uuid.hpp"
#include "proto/control.hpp"
#include "sandbox/backend.hpp"
#include "wardend/audit.hpp"

namespace wardend {

using ControlSender = async::BoundedQueue<proto::ControlMessage>::Sender;

using sandbox::OpenRequest;

// The run loop's open permits. The opens of one workspace accepted while an earlier one's task still runs
// share that open's permit: the tier carries them out one after another (a repeat waits on the open under way
// and answers as it does), never beside it, so a control plane re-sending an open it got no answer to cannot
// crowd out every other workspace's open. At most `permits` workspaces' opens run at once.
// Used by the run loop alone; the shares it hands out may be dropped on any thread.
class OpenPermits {
 public:
  using Share = std::shared_ptr<async::Semaphore::Permit>;

  explicit OpenPermits(std::size_t permits) : limit_(permits) {}

  // The permit the workspace's accepted opens hold, else a new one; nothing when none is free.
  std::optional<Share> take(Uuid workspace);

 private:
  async::Semaphore limit_;
  std::map<Uuid, std::weak_ptr<async::Semaphore::Permit>> held_;
};

// The audit records of one workspace's opens and closes in the order the run loop accepted them, whichever of
// their tasks ends first: the tier acts on them in that order (the last one decides whether the workspace
// runs), so the last record of an id is that of the request that decided where it stands.
class RecordOrder {
  struct State;

 public:
  // One request's place among its workspace's records. Released (once its record is written, or abandoned
  // with its task), it lets the next one go.
  class Turn {
   public:
    Turn(Turn&& other) noexcept = default;
    Turn& operator=(Turn&& other) noexcept;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { release(); }

    // Completes once every turn taken before this one for the workspace has been released.
    boost::asio::awaitable<void> wait() const;
    void release();

   private:
    friend class RecordOrder;
    Turn(std::shared_ptr<State> state, Uuid workspace, std::uint64_t number)
        : state_(std::move(state)), workspace_(workspace), number_(number) {}
    std::shared_ptr<State> state_;
    Uuid workspace_;
    std::uint64_t number_ = 0;
  };

  RecordOrder();
  // The next place for `workspace`, behind every turn of it taken and not yet released.
  Turn take(Uuid workspace);

 private:
  std::shared_ptr<State> state_;
};

// Any failure of a tier operation as the BackendError it is reported as: one that already is one is kept, any
// other becomes a process error carrying its whole cause chain, so no failure ends the daemon.
sandbox::BackendError as_backend_error(const std::exception_ptr& failure);

// Opens the workspace in the backend's tier, reports a failure, audits in its turn, answers `workspace_opened`,
// and drops its share of the permit when it ends.
boost::asio::awaitable<void> open_workspace_task(std::shared_ptr<sandbox::WorkspaceBackend> backend,
                                                 std::shared_ptr<AuditLog> audit, ControlSender outbound,
                                                 OpenPermits::Share permit, RecordOrder::Turn turn,
                                                 OpenRequest request);

// Closes the workspace in the backend's tier when `close_now` (else the close was handed to the open under way,
// or there was nothing to close), reports a failure and audits in its turn. Nothing is sent back.
boost::asio::awaitable<void> close_workspace_task(std::shared_ptr<sandbox::WorkspaceBackend> backend,
                                                  std::shared_ptr<AuditLog> audit, RecordOrder::Turn turn,
                                                  Uuid workspace, bool close_now);

}  // namespace wardend
