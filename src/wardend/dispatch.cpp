#include "wardend/dispatch.hpp"

#include <fmt/format.h>

#include "base/error.hpp"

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
  (void)reports;
  std::visit(overloaded{
                 [](const cli::Enroll&) { not_implemented("enroll"); },
                 [](const cli::Run&) { not_implemented("run"); },
                 [](const cli::Status&) { not_implemented("status"); },
                 [](const cli::Doctor&) { not_implemented("doctor"); },
                 [](const cli::Service&) { not_implemented("service"); },
                 [](const cli::Init&) { not_implemented("init"); },
                 [](const cli::Uninstall&) { not_implemented("uninstall"); },
             },
             command);
  co_return;
}

}  // namespace wardend
