#include "wardend/workspace_tasks.hpp"

#include "base/async/attempt.hpp"
#include "base/async/wait.hpp"
#include "base/error.hpp"
#include "base/log.hpp"

namespace wardend {
namespace {

constexpr std::string_view target = "wardend::run";

}  // namespace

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
                                                 async::Semaphore::Permit permit, OpenRequest request) {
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
  co_await write_audit_record(audit, "workspace.open", request.workspace, reply.ok, std::move(detail));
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
  [[maybe_unused]] auto returned = std::move(permit);
}

boost::asio::awaitable<void> close_workspace_task(std::shared_ptr<sandbox::WorkspaceBackend> backend,
                                                  std::shared_ptr<AuditLog> audit, Uuid workspace) {
  bool ok = true;
  // An aborted close (the daemon stopping) is no failure of the workspace: the cancellation passes through.
  auto closed = co_await async::attempt(sandbox::close_workspace(backend, workspace));
  if (closed.failed()) {
    auto e = as_backend_error(closed.error);
    ok = false;
    log::error(target, "failed to close workspace",
               {{"report_name", "daemon.workspace_close_failed"}, {"workspace", workspace.to_string()}, {"error", e.what()}});
  }
  co_await write_audit_record(audit, "workspace.close", workspace, ok, json::Value(json::Object{}));
}

}  // namespace wardend
