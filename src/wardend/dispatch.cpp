/*
 * Routes one parsed command to the function that serves it, awaiting the coroutine commands and
 * calling the others directly. The enrollment is handed its data-directory lock, identity and
 * state writes as closures, because it cannot reach the host-state code itself.
 */
#include "wardend/dispatch.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "enroll/flow.hpp"
#include "wardend/lock.hpp"
#include "wardend/run.hpp"
#include "wardend/run_settings.hpp"
#include "wardend/service.hpp"
#include "wardend/state.hpp"
#include "wardend/status.hpp"
#include "wardend/uninstall.hpp"

namespace wardend {
namespace {

// The enrollment lives below the host-state code, so it is handed the data-directory operations it needs.
enroll::DataDirOps data_dir_ops() {
  return enroll::DataDirOps{
      [](const std::filesystem::path& dir) {
        // The lock is erased to a shared void pointer so the enrollment can hold it without
        // knowing its type; the DataDirLock stays alive as long as that pointer does.
        return std::static_pointer_cast<void>(std::make_shared<DataDirLock>(acquire_data_dir_lock(dir)));
      },
      [](const std::filesystem::path& dir) { return load_or_create_identity(dir); },
      [](const std::filesystem::path& dir, const Uuid& id, const proto::OrgId& org) {
        save_enrolled_state(dir, EnrolledState{id, org});
      }};
}

}  // namespace

boost::asio::awaitable<void> dispatch_command(cli::Command command, std::shared_ptr<ReportQueue> reports) {
  if (auto* e = std::get_if<cli::Enroll>(&command)) {
    // Named locals, not temporaries: GCC 12 destroys temporaries bound to a coroutine's reference parameters
    // too early.
    auto ops = data_dir_ops();
    // Only the token is moved out of the parsed command; the other fields are passed as they are.
    enroll::EnrollCommand request{e->token_file, std::move(e->token), e->api_url, e->data_dir};
    co_await enroll::enroll_command(std::move(request), ops);
  } else if (auto* run = std::get_if<cli::Run>(&command)) {
    co_await run_command(std::move(*run), std::move(reports));
  } else if (auto* status = std::get_if<cli::Status>(&command)) {
    status_command(status->data_dir);
  } else if (auto* doctor = std::get_if<cli::Doctor>(&command)) {
    doctor_command(doctor->data_dir);
  } else if (auto* service = std::get_if<cli::Service>(&command)) {
    if (auto* install = std::get_if<cli::Install>(&service->command)) {
      install_service(*install);
    } else if (std::holds_alternative<cli::ServiceUninstall>(service->command)) {
      uninstall_service();
    } else {
      // With Install and ServiceUninstall tested above, ServiceStatus is the only alternative
      // left, so this get cannot fail.
      service_status(std::get<cli::ServiceStatus>(service->command).data_dir);
    }
  } else if (auto* uninstall = std::get_if<cli::Uninstall>(&command)) {
    co_await uninstall_command(uninstall->data_dir, uninstall->yes);
  } else {
    // Of Command's seven alternatives, six are tested above, so only Init ends here.
    throw Error("internal error: `init` reached the command dispatcher; it runs before the runtime");
  }
}

}  // namespace wardend
