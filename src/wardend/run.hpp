// `wardend run`: the daemon's main job, from the data-directory lock to the orderly stop.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

#include "wardend/run_settings.hpp"

namespace wardend {

// Runs until SIGTERM or SIGINT, then closes every workspace and returns. Throws when start-up fails.
boost::asio::awaitable<void> run_command(RunSettings settings);

// Catches SIGTERM and SIGINT for as long as the returned set lives (a failure to watch one is logged).
std::unique_ptr<boost::asio::signal_set> watch_stop_signals(const boost::asio::any_io_executor& executor);

// The name of the next stop signal caught by `signals`: "SIGTERM" or "SIGINT".
boost::asio::awaitable<std::string> wait_for_stop_signal(boost::asio::signal_set& signals);

}  // namespace wardend
