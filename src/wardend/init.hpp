// `wardend init -- <command>`: the first process of a workspace container. Starts the command as its only
// direct child, passes on every signal it receives, reaps every process that ends below it (orphans included)
// and ends with the command's status. Runs before any runtime or logging exists; messages go to stderr.
#pragma once

#include <string>
#include <vector>

namespace wardend {

// Runs the command words (program first, looked up on PATH when it holds no slash) and returns the exit
// status for the process: the command's exit code, 128 plus the number of the signal that killed it, or 127
// when it cannot be set up or started.
int run_init(std::vector<std::string> words);

// Empties the calling process's signal mask; returns 0 or the operating-system error number.
// Runs in the child between its creation and the execution of the command.
int clear_signal_mask() noexcept;

}  // namespace wardend
