#include "wardend/workspace_tasks.hpp"

#include <mutex>
#include <set>

#include "base/async/attempt.hpp"
#include "base/async/broadcast.hpp"
#include "base/async/wait.hpp"
#include "base/error.hpp"
#include "base/log.hpp"

namespace wardend {
namespace {

constexpr std::string_view target = "wardend::run";

}  // namespace

std::optional<OpenPermits::Share> OpenPermits::take(Uuid workspace) {
  // Shares whose opens have all ended are gone: their entries go too, so the map stays as small as the opens
  // in flight.
  std::erase_if(held_, [](const auto& entry) { return entry.second.expired(); });
  auto it = held_.find(workspace);
  if (it != held_.end()) {
    if (auto share = it->second.lock()) return share;
  }
  auto permit = limit_.try_acquire();
  if (!permit) return std::nullopt;
  auto share = std::make_shared<async::Semaphore::Permit>(std::move(*permit));
  held_.insert_or_assign(workspace, share);
  return share;
}

// The turns of every workspace: per id, the numbers of the turns not yet released; the smallest one goes.
struct RecordOrder::State {
  std::mutex mutex;
  std::uint64_t next = 0;
  std::map<Uuid, std::set<std::uint64_t>> waiting;
  async::Broadcast released;

  bool first(Uuid workspace, std::uint64_t number) {
    std::lock_guard lock(mutex);
    auto it = waiting.find(workspace);
    return it == waiting.end() || it->second.empty() || *it->second.begin() >= number;
  }
};

RecordOrder::RecordOrder() : state_(std::make_shared<State>()) {}

RecordOrder::Turn RecordOrder::take(Uuid workspace) {
  std::lock_guard lock(state_->mutex);
  const std::uint64_t number = state_->next++;
  state_->waiting[workspace].insert(number);
  return Turn(state_, workspace, number);
}

RecordOrder::Turn& RecordOrder::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    workspace_ = other.workspace_;
    number_ = other.number_;
  }
  return *this;
}

boost::asio::awaitable<void> RecordOrder::Turn::wait() const {
  if (!state_) co_return;
  auto state = state_;  // the frame keeps the state for itself, whatever becomes of the turn
  for (;;) {
    auto ticket = state->released.prepare();
    if (state->first(workspace_, number_)) co_return;
    co_await state->released.wait(ticket);
  }
}

void RecordOrder::Turn::release() {
  if (!state_) return;
  auto state = std::move(state_);
  {
    std::lock_guard lock(state->mutex);
    auto it = state->waiting.find(workspace_);
    if (it != state->waiting.end()) {
      it->second.erase(number_);
      if (it->second.empty()) state->waiting.erase(it);
    }
  }
  state->released.notify_all();
}

sandbox::BackendError as_backend_error(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const sandbox::BackendError& e) {
    return e;
  } catch (...) {
    return sandbox::BackendError::process(error_chain_text(std::current_exception()));
  }
}

boost::asio::awaitable<void> open_workspace_task(std::shared_ptr<sandbox::WorkspaceBackend> backend,
                                                 std::shared_ptr<AuditLog> audit, ControlSender outbound,
                                                 OpenPermits::Share permit, RecordOrder::Turn turn,
                                                 OpenRequest request) {
  json::Value detail(json::Object{{"image", request.image ? json::Value(*request.image) : json::Value(nullptr)}});
  proto::WorkspaceOpened reply{.workspace = request.workspace, .ok = true, .reason = {}, .code = {}};
  // Passed a copy: the request's image and workspace are still needed for the audit and the answer.
  sandbox::OpenRequest copy = request;
  auto opened = co_await async::attempt(sandbox::open_workspace(backend, std::move(copy)));
  if (opened.failed()) {
    auto e = as_backend_error(opened.error);
    auto code = e.open_failure_code();
    log::error(target, "failed to open workspace",
               {{"report_name", "daemon.workspace_open_failed"},
                {"workspace", request.workspace.to_string()},
                {"error", e.what()},
                {"code", std::string(proto::code_log_name(code))}});
    reply.ok = false;
    reply.reason = e.open_failure_reason();
    reply.code = code;
  }
  co_await turn.wait();
  co_await write_audit_record(audit, "workspace.open", request.workspace, reply.ok, std::move(detail));
  turn.release();
  // Named first: rules 1 and 2 of base/async/README.md.
  proto::ControlMessage message{std::move(reply)};
  bool queued = co_await outbound.send(std::move(message));
  if (!queued) {
    log::warn(target, "could not ack an open_workspace (tunnel gone)",
              {{"workspace", request.workspace.to_string()}, {"error", "channel closed"}});
  }
  // The outbound handle and the shares go first; the permit returns last.
  outbound.reset();
  audit.reset();
  backend.reset();
  permit.reset();
}

boost::asio::awaitable<void> close_workspace_task(std::shared_ptr<sandbox::WorkspaceBackend> backend,
                                                  std::shared_ptr<AuditLog> audit, RecordOrder::Turn turn,
                                                  Uuid workspace, bool close_now) {
  bool ok = true;
  // A close handed to the open under way is known once that open, recorded before it, has carried it out.
  if (!close_now) co_await turn.wait();
  // An aborted close (the daemon stopping) is no failure of the workspace: the cancellation passes through.
  {
    auto closing = close_now ? sandbox::close_workspace(backend, workspace)
                             : sandbox::outcome_of_handed_close(backend, workspace);
    auto closed = co_await async::attempt(std::move(closing));
    if (closed.failed()) {
      auto e = as_backend_error(closed.error);
      ok = false;
      log::error(target, "failed to close workspace",
                 {{"report_name", "daemon.workspace_close_failed"},
                  {"workspace", workspace.to_string()},
                  {"error", e.what()}});
    }
  }
  // A close handed to the open under way is recorded after that open, which carries it out.
  co_await turn.wait();
  co_await write_audit_record(audit, "workspace.close", workspace, ok, json::Value(json::Object{}));
}

}  // namespace wardend
