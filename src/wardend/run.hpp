// `wardend run`: the daemon's main job, from the data-directory lock to the orderly stop.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "wardend/run_settings.hpp"

namespace wardend {

// Runs until SIGTERM or SIGINT, then closes every workspace and returns. Throws when start-up fails.
boost::asio::awaitable<void> run_command(RunSettings settings);

// The name of the first stop signal received: "SIGTERM" or "SIGINT".
boost::asio::awaitable<std::string> wait_for_stop_signal();

}  // namespace wardend
