// The short-lived tasks the run loop spawns for each admitted open and each close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/notify.hpp"
#include "base/async/queue.hpp"
#include "base/async/semaphore.hpp"
#include "base/uuid.hpp"
#include "proto/control.hpp"
#include "sandbox/backend.hpp"
#include "wardend/audit.hpp"

namespace wardend {

using ControlSender = async::BoundedQueue<proto::ControlMessage>::Sender;

using sandbox::OpenRequest;

// The run loop's open permits. The opens of one workspace accepted while an earlier one's task still runs (an
// open after a close, or after the open under way has ended but not yet answered) share that open's permit: the
// tier carries them out one after another, never beside it, so one workspace's requests cannot crowd out every
// other workspace's open. At most `permits` workspaces' opens run at once.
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

// The opens that a control plane re-sends while the first is still under way (it got no answer yet) are
// repeats of it, answered as it is and right after it, in the order they came. A repeat keeps only where its
// answer goes (the control channel it came in on, which a reconnection may have changed): its image, policy
// and env are dropped as it arrives, and it never reaches the tier (which would only have waited for the open
// under way and answered as it did). Its record names the image of the open it joined, whose outcome it
// reports.
//
// An open can be joined from its acceptance until its tier operation has ended, or until a close of its
// workspace is accepted: an open after that close is a request of its own, carried out after the close, since
// the last request accepted decides what runs.
// Used by the run loop; the leads it hands out may be closed and dropped on any thread.
class OpenRepeats {
  struct State;
  // Where the answers of the open under way's repeats go, in the order they came; changed under the state's
  // lock while the open is joinable.
  struct Joined {
    std::vector<ControlSender> repeats;
  };

 public:
  // An accepted open that later opens of its workspace join, held by its task.
  class Lead {
   public:
    Lead(Lead&&) noexcept = default;
    Lead& operator=(Lead&&) noexcept = delete;
    Lead(const Lead&) = delete;
    Lead& operator=(const Lead&) = delete;
    ~Lead() { close(); }

    // No open joins from now on: where the answers of those that joined go, in the order they came (nothing
    // once they were taken).
    std::vector<ControlSender> close();

   private:
    friend class OpenRepeats;
    Lead(std::shared_ptr<State> state, Uuid workspace, std::shared_ptr<Joined> joined)
        : state_(std::move(state)), workspace_(workspace), joined_(std::move(joined)) {}
    std::shared_ptr<State> state_;
    Uuid workspace_;
    std::shared_ptr<Joined> joined_;
  };

  OpenRepeats();

  // Counts an open of `workspace`, to be answered through `outbound`, as a repeat of the open under way there:
  // true when there is one to join (the open is then that open's to answer), false when the open is a request
  // of its own.
  bool join(Uuid workspace, const ControlSender& outbound);
  // The open of `workspace` just accepted as a request of its own: the one its workspace's next opens join.
  Lead lead(Uuid workspace);
  // A close of `workspace` was accepted: no open accepted from now on joins one accepted before. True when an
  // open was under way for it then (the close is carried out once that open has ended).
  bool close_accepted(Uuid workspace);

 private:
  std::shared_ptr<State> state_;
};

// One workspace's opens and closes, carried out by the tier and audited one after another in the order the run
// loop accepted them, whichever of their tasks starts first: each acts on what the one before it left (a close
// tears down the workspace an earlier open was still building, an open after it builds anew with its own
// request), so the workspace ends as the last one asked, and each record tells what its request did.
class RecordOrder {
  struct State;

 public:
  // One request's place among its workspace's requests. Released (once its record is queued, or abandoned
  // with its task), it lets the next one go; only that one is woken.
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
    Turn(std::shared_ptr<State> state, Uuid workspace, std::uint64_t number, std::shared_ptr<async::Notify> go)
        : state_(std::move(state)), workspace_(workspace), number_(number), go_(std::move(go)) {}
    std::shared_ptr<State> state_;
    Uuid workspace_;
    std::uint64_t number_ = 0;
    std::shared_ptr<async::Notify> go_;  // signalled once, when this turn becomes its workspace's first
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

// In its turn (once the tier has carried out every request accepted before it on the workspace), opens the
// workspace in the backend's tier, reports a failure, audits the open and each repeat that joined it, answers
// `workspace_opened` to each once their records are written, and drops its share of the permit when it ends.
// The request's policy and env go once the tier is done with them.
boost::asio::awaitable<void> open_workspace_task(std::shared_ptr<sandbox::WorkspaceBackend> backend,
                                                 std::shared_ptr<AuditLog> audit, ControlSender outbound,
                                                 OpenPermits::Share permit, RecordOrder::Turn turn,
                                                 OpenRepeats::Lead lead, OpenRequest request);

// In its turn, closes the workspace in the backend's tier (or, when another teardown of it is under way, waits
// for that one; with nothing to close, does nothing), reports a failure and audits. Nothing is sent back.
boost::asio::awaitable<void> close_workspace_task(std::shared_ptr<sandbox::WorkspaceBackend> backend,
                                                  std::shared_ptr<AuditLog> audit, RecordOrder::Turn turn,
                                                  Uuid workspace);

}  // namespace wardend
