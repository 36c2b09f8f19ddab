#include "wardend/dispatch.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "wardend/run_settings.hpp"

namespace wardend {
namespace {

template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};

[[noreturn]] void not_implemented(std::string_view what) {
  throw Error(fmt::format("`wardend {}` is not implemented yet", what));
}

}  // namespace

boost::asio::awaitable<void> dispatch_command(cli::Command command, std::shared_ptr<ReportQueue> reports) {
  std::visit(overloaded{
                 [](const cli::Enroll&) { not_implemented("enroll"); },
                 [&](const cli::Run& run) {
                   auto settings = build_run_settings(run, reports);
                   not_implemented("run");
                 },
                 [](const cli::Status&) { not_implemented("status"); },
                 [](const cli::Doctor&) { not_implemented("doctor"); },
                 [](const cli::Service&) { not_implemented("service"); },
                 [](const cli::Init&) {
                   throw Error("internal error: `init` reached the command dispatcher; it runs before the runtime");
                 },
                 [](const cli::Uninstall&) { not_implemented("uninstall"); },
             },
             command);
  co_return;
}

}  // namespace wardend
