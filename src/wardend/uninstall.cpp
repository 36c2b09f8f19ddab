#include "wardend/uninstall.hpp"

#include <sys/stat.h>

#include <exception>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/async/blocking.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "sandbox/oci/sweep.hpp"
#include "sandbox/runtime_probe.hpp"
#include "wardend/lock.hpp"

namespace wardend {

namespace asio = boost::asio;

asio::awaitable<void> uninstall_command(std::filesystem::path data_dir, bool yes, std::ostream* out) {
  struct stat st {};
  if (::stat(data_dir.c_str(), &st) != 0) {
    *out << fmt::format("nothing to remove: {} does not exist\n", data_dir.string()) << std::flush;
    co_return;
  }
  if (!yes) {
    *out << fmt::format("would remove all daemon state under {}\n", data_dir.string())
         << "also tears down any running workspace containers, veths and cgroups\n"
         << "re-run with --yes to actually delete it\n"
         << std::flush;
    co_return;
  }
  std::optional<DataDirLock> lock;
  std::exception_ptr busy;
  try {
    lock.emplace(acquire_data_dir_lock(data_dir));
  } catch (...) {
    busy = std::current_exception();
  }
  // (thrown outside the handler: rule 6 of base/async/README.md)
  if (busy) throw Error("refusing to uninstall while a wardend is running for this data dir — stop it first", busy);

  // The sweep takes every container-tier object of this host for a leftover, whichever data directory made
  // it: it runs only while no daemon runs that tier here, and keeps them out until it is done.
  std::optional<ContainerTierLock> tier_lock;
  std::string not_swept;
  try {
    tier_lock.emplace(acquire_container_tier_lock(container_tier_lock_path(), data_dir));
  } catch (...) {
    not_swept = error_chain_text(std::current_exception());
  }
  if (tier_lock) {
    *out << "tearing down any running workspace state...\n" << std::flush;
    auto runtime = sandbox::find_runtime();
    std::filesystem::path bundles = data_dir / "bundles";  // named: see rule 3 of base/async/README.md
    co_await sandbox::oci::reap_orphans(bundles, runtime);
  } else {
    *out << fmt::format("leaving workspace state alone: {}\n", not_swept) << std::flush;
  }

  // The tree walk follows no link and stops at anything still mounted inside (a bundle the sweep could not
  // unmount), rather than empty a shared image through it.
  auto remove = [data_dir]() -> int {
    try {
      fs::remove_tree(data_dir);
      return 0;
    } catch (const fs::OsError& e) {
      return e.errnum();
    }
  };
  int err = co_await async::run_blocking_to_end(std::move(remove));
  if (err != 0) {
    throw Error(fmt::format("failed to remove {}", data_dir.string()), std::make_exception_ptr(fs::OsError(err)));
  }
  *out << fmt::format("removed all daemon state under {}\n", data_dir.string()) << std::flush;
}

}  // namespace wardend
