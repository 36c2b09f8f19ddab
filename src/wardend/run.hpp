// `wardend run`: the daemon's main job, from the data-directory lock to the orderly stop.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "wardend/run_settings.hpp"

namespace wardend {

// Runs until SIGTERM or SIGINT, then closes every workspace and returns. Throws when start-up fails. The stop
// signals are caught before the first step of the start-up (the settings' probes included) and never dropped:
// each step ends on one, one that comes between two steps ends the start-up at the next, and the daemon then
// exits without serving anything.
boost::asio::awaitable<void> run_command(cli::Run run, std::shared_ptr<ReportQueue> reports);

}  // namespace wardend
