// `wardend run`: the daemon's main job, from the data-directory lock to the orderly stop.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

#include "wardend/run_settings.hpp"

namespace wardend {

// Runs until SIGTERM or SIGINT, then closes every workspace and returns. Throws when start-up fails. The stop
// signals are caught before the first step of the start-up (the settings' probes included), and each step
// ends on one: the daemon then exits without serving anything.
boost::asio::awaitable<void> run_command(cli::Run run, std::shared_ptr<ReportQueue> reports);

// Catches SIGTERM and SIGINT for as long as the returned set lives (a failure to watch one is logged).
std::unique_ptr<boost::asio::signal_set> watch_stop_signals(const boost::asio::any_io_executor& executor);

// The name of the next stop signal caught by `signals`: "SIGTERM" or "SIGINT".
boost::asio::awaitable<std::string> wait_for_stop_signal(boost::asio::signal_set& signals);

}  // namespace wardend
