// What the daemon makes in its data directory, as one list of name rules, and the removal of exactly that.
// The data directory may be one the operator also uses for other things (the daemon home is the default, and
// nothing stops `--data-dir ~`), so `uninstall` removes only the entries this list names and keeps the rest.
// Whoever makes a new file or directory in the data directory adds its name here; the uninstall tests run a
// real daemon and expect its data directory to be gone afterwards.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wardend {

// One rule: a name, where "{uuid}" stands for a workspace id (as `Uuid` parses it), "{n}" for one or more ASCII
// digits, "{key}" for an image cache key (64 lower-case hex digits) and "{any}" for one or more characters (the
// image cache counts every "staging-" entry as its own, whatever follows). With `inside` empty the entry is the
// daemon's whole and is removed with everything beneath it; otherwise it is a directory the daemon made to hold
// only entries named by `inside`, and anything else in it is kept (with the directory).
struct MadeName {
  std::string_view pattern;
  std::span<const MadeName> inside;
};

// The top level of the data directory.
std::span<const MadeName> data_dir_names();

// Whether `name` fits `pattern` (see MadeName).
bool fits(std::string_view pattern, std::string_view name);

// Removes from the directory open at `dir_fd` (read and searchable) every entry the rules name, each through
// fs::remove_tree_at (no link followed, no other mount entered), and a ruled directory after its entries when
// nothing is left in it. "wardend.lock" goes last, so that the data-directory lock file stays while the rest
// goes. Returns the entries kept because no rule names them, as paths relative to `dir_fd` in name order.
// The first failure is thrown as "failed to remove {path}" (`dir_path` joined with the entry, as `shown_path`
// gives it) caused by the OsError, after every other entry was still tried.
std::vector<std::string> remove_made_entries(int dir_fd, const std::string& dir_path,
                                             std::span<const MadeName> names = data_dir_names());

// Which of `mounts` (mount points as paths relative to the data directory) `remove_made_entries` would have to
// enter or remove, which it refuses halfway (EXDEV) after removing what came before: those at or beneath an
// entry the rules name, followed down through ruled directories. A mount in an entry no rule names is kept with
// it and never reached; one at the data directory itself is no entry of it. With `sweep_unmounts`, a mount the
// leftover sweep takes down first ("bundles/" and what `sandbox::oci::sweep_unmounts` says) is left out too.
std::vector<std::filesystem::path> mounts_in_the_way(std::span<const std::filesystem::path> mounts,
                                                     bool sweep_unmounts,
                                                     std::span<const MadeName> names = data_dir_names());

// The data directory given as a symbolic link: its target, resolved once (everything after acts on the
// target and names it; the link is the operator's). Trailing slashes (as shell completion types them) are
// dropped first, so that "link/" is taken for the link. Any other path unchanged. Throws Error.
std::filesystem::path resolve_data_dir(const std::filesystem::path& data_dir);

// Whether the resolved `data_dir` is a data directory the daemon made, told before anything in it changes, so
// that a path given by mistake is refused whole. Nothing but the path itself is followed. Throws Error saying
// what is wrong: "{} is not a directory", "{} is the root directory", "the lock file {} is {a FIFO, a symbolic
// link, ...}, not a regular file", "{} holds neither identity.key nor wardend.lock: it is not a wardend data
// directory" (every path as `shown_path` gives it).
void check_data_dir(const std::filesystem::path& data_dir);

// A path or name for the operator's terminal: as it is when it is printable text, else in fs::quote_path's
// quoted form, so that a file name can never move the cursor, recolour or rewrite the screen.
std::string shown_path(const std::filesystem::path& path);

// remove_made_entries on the data directory (its last component never followed), then the directory itself
// when nothing is left in it. Returns what was kept. Throws Error: "failed to remove {data_dir}", caused by
// the failure.
std::vector<std::string> remove_daemon_state(const std::filesystem::path& data_dir);

}  // namespace wardend
