// Everything between a parsed command line and the exit status: the runtime, logging, failure reports,
// the command itself and the "Error: " report.
#pragma once

#include <exception>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/log.hpp"
#include "wardend/cli.hpp"
#include "wardend/reporting.hpp"

namespace wardend {

// Builds the runtime, runs async_main on it, shuts it down and returns the process exit status.
int run_main(cli::Command command);

// The asynchronous body of every command but `init`: installs the crash handler, the ReportQueue and logging,
// runs the command and emits the fatal event when it fails. Throws the command's error.
boost::asio::awaitable<void> async_main(cli::Command command);

// The logging configuration async_main installs: the filter from WARDEND_LOG, colour unless NO_COLOR is set
// and non-empty, and the failure-report layer over `reports`.
log::Config logging_config_from_env(std::shared_ptr<ReportQueue> reports);

// Emits the fatal event for a failed command.
void emit_fatal_event(const std::exception_ptr& error);

}  // namespace wardend
