// `wardend uninstall`: removes everything the daemon keeps under its data directory (identity, enrollment,
// audit log, bundles, image cache, sockets), after sweeping what running workspaces left on the host. Without
// --yes it only says what it would do. Only what the daemon makes goes (wardend/data_dir_contents.hpp): the
// directory itself goes when that leaves it empty, else it is kept and named with what it still holds. A data
// directory given as a symbolic link is acted on at its target; no other link is followed, in the sweep or the
// removal. A path that is not a data directory of the daemon's (no identity key, no lock file) is refused
// before anything changes, with or without --yes. Every path and name printed is shown escaped. The per-user
// service unit is `service uninstall`'s, not touched here.
//
// Ownership: with --yes the data-directory lock is held from before the sweep until the command returns, so
// that no `run` or `enroll` starts meanwhile; its file goes with the directory.
#pragma once

#include <filesystem>
#include <iostream>
#include <ostream>

#include <boost/asio/awaitable.hpp>

namespace wardend {

// Output goes to `out`. Throws Error, nothing changed yet: "refusing to uninstall" (caused by what is wrong with
// the path: check_data_dir), "refusing to uninstall while a wardend is running for this data dir — stop it
// first" (caused by the lock's LockHeld), "refusing to uninstall: cannot lock {}" (caused by the lock's other
// errors); after the sweep: "failed to remove {}" (caused by the first entry that could not be removed; a mount
// inside is never entered and fails with EXDEV).
boost::asio::awaitable<void> uninstall_command(std::filesystem::path data_dir, bool yes,
                                               std::ostream* out = &std::cout);

}  // namespace wardend
