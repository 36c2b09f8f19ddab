// `wardend run`: the daemon's main job, from the data-directory lock to the orderly stop.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "wardend/run_settings.hpp"

namespace wardend {

// Runs until SIGTERM, SIGINT or SIGHUP, then closes every workspace and returns. Throws when start-up fails. The
// stop signals are caught before the first step of the start-up (the settings' probes included) and never
// dropped: each step ends on one, one that comes between two steps ends the start-up at the next, and the daemon
// then exits without serving anything.
boost::asio::awaitable<void> run_command(cli::Run run, std::shared_ptr<ReportQueue> reports);

// SIGTERM, SIGINT and SIGHUP blocked, or unblocked again, in the calling thread (a thread starts with its
// creator's mask; a child this process spawns starts with none blocked). The program blocks them before anything else
// runs, so that one sent before `run_command` catches them waits instead of being lost; `run_command` unblocks
// them in the thread that put its handlers in, and every other command at once.
void block_stop_signals() noexcept;
void unblock_stop_signals() noexcept;

}  // namespace wardend
