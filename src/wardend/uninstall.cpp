#include "wardend/uninstall.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/async/blocking.hpp"
#include "base/error.hpp"
#include "sandbox/oci/sweep.hpp"
#include "sandbox/oci/teardown.hpp"
#include "sandbox/runtime_probe.hpp"
#include "wardend/data_dir_contents.hpp"
#include "wardend/lock.hpp"

namespace wardend {

namespace asio = boost::asio;

namespace {

// The first few names, shown, for one line: the rest are counted.
std::string shown_list(const std::vector<std::string>& names) {
  constexpr std::size_t shown_at_most = 5;
  std::string text;
  for (std::size_t i = 0; i < names.size() && i < shown_at_most; ++i) {
    if (i != 0) text += ", ";
    text += shown_path(names[i]);
  }
  if (names.size() > shown_at_most) text += fmt::format(" and {} more", names.size() - shown_at_most);
  return text;
}

// A file system mounted where the removal would have to go is never entered: the removal would stop there
// halfway, after the identity key and whatever came first had gone. So the mounts are looked for first and
// named. Without a readable mountinfo the removal's own refusal to enter a mount is what is left.
void check_no_mount_in_the_way(const std::filesystem::path& data_dir, bool sweep_unmounts) {
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::canonical(data_dir, ec);
  if (ec) return;
  const auto points = sandbox::oci::mount_points_beneath(canonical);
  if (!points) return;
  std::vector<std::filesystem::path> relative;
  for (const auto& point : *points) relative.push_back(point.lexically_relative(canonical));
  const std::vector<std::filesystem::path> in_the_way = mounts_in_the_way(relative, sweep_unmounts);
  if (in_the_way.empty()) return;
  std::vector<std::string> shown;
  for (const auto& rel : in_the_way) shown.push_back((data_dir / rel).string());
  throw Error(fmt::format("a file system is mounted in the daemon's state at {}: unmount it first", shown_list(shown)));
}

// Everything that can refuse the command is asked here, before the sweep or the removal changes anything.
std::filesystem::path checked_data_dir(const std::filesystem::path& given) {
  try {
    std::filesystem::path data_dir = resolve_data_dir(given);
    check_data_dir(data_dir);
    check_no_mount_in_the_way(data_dir, true);
    return data_dir;
  } catch (...) {
    throw_with_context("refusing to uninstall");
  }
}

}  // namespace

asio::awaitable<void> uninstall_command(std::filesystem::path data_dir, bool yes, std::ostream* out) {
  struct stat st {};
  if (::stat(data_dir.c_str(), &st) != 0 && errno == ENOENT) {
    *out << fmt::format("nothing to remove: {} does not exist\n", shown_path(data_dir)) << std::flush;
    co_return;
  }
  data_dir = checked_data_dir(data_dir);
  const std::string shown = shown_path(data_dir);
  if (!yes) {
    *out << fmt::format("would remove all daemon state under {}\n", shown)
         << "also tears down any running workspace containers, veths and cgroups\n"
         << "re-run with --yes to actually delete it\n"
         << std::flush;
    co_return;
  }
  std::optional<DataDirLock> lock;
  try {
    lock.emplace(acquire_data_dir_lock(data_dir));
  } catch (const LockHeld&) {
    throw Error("refusing to uninstall while a wardend is running for this data dir — stop it first",
                std::current_exception());
  } catch (...) {
    throw_with_context(fmt::format("refusing to uninstall: cannot lock {}", shown));
  }

  // The sweep takes every container-tier object of this host for a leftover, whichever data directory made
  // it: it runs only while no daemon runs that tier here, and keeps them out until it is done.
  std::optional<ContainerTierLock> tier_lock;
  std::string not_swept;
  if (auto tier_lock_path = container_tier_lock_path(); !tier_lock_path) {
    not_swept = fmt::format("the container tier has no place for its host lock here ({})", no_container_tier_lock_place());
  } else {
    try {
      tier_lock.emplace(acquire_container_tier_lock(*tier_lock_path, data_dir));
    } catch (...) {
      not_swept = error_chain_text(std::current_exception());
    }
  }
  if (tier_lock) {
    *out << "tearing down any running workspace state...\n" << std::flush;
    auto runtime = sandbox::find_runtime();
    std::filesystem::path bundles = data_dir / "bundles";  // named: see rule 3 of base/async/README.md
    co_await sandbox::oci::reap_orphans(bundles, runtime);
  } else {
    *out << fmt::format("leaving workspace state alone: {}\n", not_swept) << std::flush;
  }

  // A bundle mount the sweep could not take down (or one it never saw: no sweep ran) stops the removal before
  // anything of the state goes.
  try {
    check_no_mount_in_the_way(data_dir, false);
  } catch (...) {
    throw_with_context("refusing to uninstall");
  }

  // Only what the daemon makes goes, each tree walked without following a link or entering another mount; the
  // directory itself goes when that leaves it empty.
  auto remove = [data_dir] { return remove_daemon_state(data_dir); };
  std::vector<std::string> kept = co_await async::run_blocking_to_end(std::move(remove));
  *out << fmt::format("removed all daemon state under {}\n", shown);
  if (!kept.empty()) {
    *out << fmt::format("kept {}: it holds files wardend did not make ({})\n", shown, shown_list(kept));
  }
  *out << std::flush;
}

}  // namespace wardend
