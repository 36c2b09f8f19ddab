// Hands the parsed command line to the command that serves it.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "wardend/cli.hpp"
#include "wardend/reporting.hpp"

namespace wardend {

// Runs one command to completion; throws the command's error.
boost::asio::awaitable<void> dispatch_command(cli::Command command, std::shared_ptr<ReportQueue> reports);

}  // namespace wardend
