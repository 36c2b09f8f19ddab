#include "wardend/workspace_tasks.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include "base/async/attempt.hpp"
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

struct OpenRepeats::State {
  std::mutex mutex;
  std::map<Uuid, std::shared_ptr<Joined>> joinable;  // by workspace: the open under way that its opens join
};

OpenRepeats::OpenRepeats() : state_(std::make_shared<State>()) {}

bool OpenRepeats::join(Uuid workspace, const ControlSender& outbound) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->joinable.find(workspace);
  if (it == state_->joinable.end()) return false;
  it->second->repeats.push_back(outbound);
  return true;
}

OpenRepeats::Lead OpenRepeats::lead(Uuid workspace) {
  auto joined = std::make_shared<Joined>();
  std::lock_guard lock(state_->mutex);
  state_->joinable.insert_or_assign(workspace, joined);
  return Lead(state_, workspace, std::move(joined));
}

bool OpenRepeats::close_accepted(Uuid workspace) {
  std::lock_guard lock(state_->mutex);
  return state_->joinable.erase(workspace) > 0;
}

std::vector<ControlSender> OpenRepeats::Lead::close() {
  if (!state_) return {};
  std::lock_guard lock(state_->mutex);
  auto it = state_->joinable.find(workspace_);
  if (it != state_->joinable.end() && it->second == joined_) state_->joinable.erase(it);
  state_.reset();
  return std::move(joined_->repeats);
}

// The turns of every workspace: per id, the turns not yet released, by number, each with its signal; the
// smallest one goes, and only it is woken when the one before it is released.
struct RecordOrder::State {
  std::mutex mutex;
  std::uint64_t next = 0;
  std::map<Uuid, std::map<std::uint64_t, std::shared_ptr<async::Notify>>> waiting;

  bool first(Uuid workspace, std::uint64_t number) {
    std::lock_guard lock(mutex);
    auto it = waiting.find(workspace);
    return it == waiting.end() || it->second.empty() || it->second.begin()->first >= number;
  }
};

RecordOrder::RecordOrder() : state_(std::make_shared<State>()) {}

RecordOrder::Turn RecordOrder::take(Uuid workspace) {
  auto go = std::make_shared<async::Notify>();
  std::lock_guard lock(state_->mutex);
  const std::uint64_t number = state_->next++;
  state_->waiting[workspace].emplace(number, go);
  return Turn(state_, workspace, number, std::move(go));
}

RecordOrder::Turn& RecordOrder::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    workspace_ = other.workspace_;
    number_ = other.number_;
    go_ = std::move(other.go_);
  }
  return *this;
}

boost::asio::awaitable<void> RecordOrder::Turn::wait() const {
  if (!state_) co_return;
  // The frame keeps what it needs for itself, whatever becomes of the turn.
  auto state = state_;
  auto go = go_;
  const Uuid workspace = workspace_;
  const std::uint64_t number = number_;
  for (;;) {
    if (state->first(workspace, number)) co_return;
    co_await go->wait();
  }
}

void RecordOrder::Turn::release() {
  if (!state_) return;
  auto state = std::move(state_);
  go_.reset();
  std::shared_ptr<async::Notify> next;
  {
    std::lock_guard lock(state->mutex);
    auto it = state->waiting.find(workspace_);
    if (it != state->waiting.end()) {
      auto& turns = it->second;
      const bool was_first = !turns.empty() && turns.begin()->first == number_;
      turns.erase(number_);
      if (turns.empty()) {
        state->waiting.erase(it);
      } else if (was_first) {
        next = turns.begin()->second;
      }
    }
  }
  if (next) next->notify_one();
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
                                                 OpenRepeats::Lead lead, OpenRequest request) {
  const Uuid workspace = request.workspace;
  json::Value detail(json::Object{{"image", request.image ? json::Value(*request.image) : json::Value(nullptr)}});
  proto::WorkspaceOpened reply{.workspace = workspace, .ok = true, .reason = {}, .code = {}};
  // Carried out once every request accepted before it on the workspace has been: what runs at the end is what
  // the last open asked for, whatever was under way when it came.
  co_await turn.wait();
  sandbox::admit_open(*backend, workspace);
  // Moved in: its policy and env go with the tier's frame, and do not wait here for the records.
  auto opened = co_await async::attempt(sandbox::open_workspace(backend, std::move(request)));
  // An open of the workspace accepted from now on is carried out anew.
  std::vector<ControlSender> repeats = lead.close();
  if (opened.failed()) {
    auto e = as_backend_error(opened.error);
    auto code = e.open_failure_code();
    log::error(target, "failed to open workspace",
               {{"report_name", "daemon.workspace_open_failed"},
                {"workspace", workspace.to_string()},
                {"error", e.what()},
                {"code", std::string(proto::code_log_name(code))}});
    reply.ok = false;
    reply.reason = e.open_failure_reason();
    reply.code = code;
  }
  // This open's record and its repeats', queued in one go: they are the workspace's next records.
  std::vector<AuditLog::Written> written;
  written.reserve(repeats.size() + 1);
  for (std::size_t i = 0; i <= repeats.size(); ++i) {
    written.push_back(audit->queue(audit_record("workspace.open", workspace, reply.ok, detail)));
  }
  turn.release();
  for (auto& record : written) co_await record_written(std::move(record));
  written.clear();
  repeats.insert(repeats.begin(), std::move(outbound));
  bool warned = false;
  for (auto& answer_to : repeats) {
    // Named first: rules 1 and 2 of base/async/README.md.
    proto::ControlMessage message{reply};
    bool queued = co_await answer_to.send(std::move(message));
    if (!queued && !std::exchange(warned, true)) {
      log::warn(target, "could not ack an open_workspace (tunnel gone)",
                {{"workspace", workspace.to_string()}, {"error", "channel closed"}});
    }
  }
  repeats.clear();
  // The outbound handle and the shares go first; the permit returns last.
  outbound.reset();
  audit.reset();
  backend.reset();
  permit.reset();
}

boost::asio::awaitable<void> close_workspace_task(std::shared_ptr<sandbox::WorkspaceBackend> backend,
                                                  std::shared_ptr<AuditLog> audit, RecordOrder::Turn turn,
                                                  Uuid workspace) {
  bool ok = true;
  // Carried out once the requests accepted before it on the workspace have been: it closes what the last of
  // them left running, and an open after it builds anew.
  co_await turn.wait();
  const bool close_now = sandbox::begin_close(*backend, workspace);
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
  co_await write_audit_record(audit, "workspace.close", workspace, ok, json::Value(json::Object{}));
}

}  // namespace wardend
