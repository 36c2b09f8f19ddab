// `wardend uninstall`: removes everything the daemon keeps under its data directory (identity, enrollment,
// audit log, bundles, image cache, sockets), after sweeping what running workspaces left on the host. Without
// --yes it only says what it would do. Only what the daemon makes goes (wardend/data_dir_contents.hpp): the
// directory itself goes when that leaves it empty, else it is kept and named with what it still holds. A data
// directory given as a symbolic link is acted on at its target; no other link is followed, in the sweep or the
// removal. A path that is not a data directory of the daemon's (no identity key, no lock file) is refused
// before anything changes, with or without --yes, and so is one where a file system is mounted in what the
// removal would enter (named; a bundle's own root filesystem mount is the sweep's to take down, and is refused
// only when it still stands after the sweep). Every path and name printed is shown escaped. The per-user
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
// the path: check_data_dir; or by "a file system is mounted in the daemon's state at {}: unmount it first",
// naming the mounts the removal would have to enter, looked for before anything changes and again after the
// sweep, when a bundle's own root filesystem mount it was to take down still stands), "refusing to uninstall while a wardend is running for this data dir — stop it
// first" (caused by the lock's LockHeld), "refusing to uninstall: cannot lock {}" (caused by the lock's other
// errors); after the sweep: "failed to remove {}" (caused by the first entry that could not be removed; a mount
// inside is never entered and fails with EXDEV).
boost::asio::awaitable<void> uninstall_command(std::filesystem::path data_dir, bool yes,
                                               std::ostream* out = &std::cout);

}  // namespace wardend
