#include "sandbox/oci/sweep.hpp"

#include <signal.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <exception>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/async/time.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "sandbox/egress/wiring.hpp"
#include "sandbox/log_targets.hpp"
#include "sandbox/oci/close.hpp"
#include "sandbox/oci/recorded.hpp"
#include "sandbox/oci/runtime.hpp"
#include "sandbox/oci/teardown.hpp"

namespace wardend::sandbox::oci {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view target = targets::oci;
constexpr auto kill_wait = 10s;
constexpr auto kill_poll = 100ms;

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  constexpr std::string_view blanks = " \t\r\n\v\f";
  while (true) {
    auto start = line.find_first_not_of(blanks);
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    auto end = line.find_first_of(blanks);
    words.push_back(line.substr(0, end));
    if (end == std::string_view::npos) break;
    line.remove_prefix(end);
  }
  return words;
}

// The entries of a directory as names, in the directory's order; absent when it cannot be read.
std::optional<std::vector<std::string>> list_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  return names;
}

// The sweep follows no symbolic link: one where the daemon keeps a directory was put there by someone else, and
// what it points at is not ours to unmount or delete.
bool is_dir_nofollow(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(std::filesystem::symlink_status(path, ec));
}

// A listing command's standard output (invalid UTF-8 replaced); absent when it cannot be run.
asio::awaitable<std::optional<std::string>> listing(std::vector<std::string> argv) {
  process::Invocation invocation;
  invocation.argv = std::move(argv);
  auto run = co_await process::run(std::move(invocation));
  std::optional<std::string> out;
  if (run.output) out = text::lossy_utf8(run.output->out);
  co_return out;
}

// A delete command run to its end, its output dropped and its outcome ignored.
asio::awaitable<void> run_ignored(std::vector<std::string> argv) {
  process::Invocation invocation;
  invocation.argv = std::move(argv);
  invocation.cap = 0;
  co_await process::run(std::move(invocation));
}

// Step 2 for one populated cgroup: kill, wait up to 10 s for it to empty.
asio::awaitable<void> kill_populated_cgroup(std::filesystem::path leaf) {
  log::warn(target, "a workspace cgroup still holds live processes no runtime reaped; killing them",
            {{"report_name", "daemon.orphan_workspace_processes_killed"}, {"leaf", leaf}});
  kill_cgroup(leaf);
  auto deadline = async::Clock::now() + kill_wait;
  while (cgroup_is_populated(leaf) && async::Clock::now() < deadline) co_await async::sleep_for(kill_poll);
  if (cgroup_is_populated(leaf)) {
    log::error(target, "workspace processes survived SIGKILL (uninterruptible sleep?); left for the next reconcile",
               {{"report_name", "daemon.orphan_workspace_processes_survived"}, {"leaf", leaf}});
  }
}

}  // namespace

bool is_workspace_nft_table(std::string_view name) {
  return name.starts_with("twws") && all_digits(name.substr(4));
}

bool is_netns_handle_name(std::string_view name) { return name.starts_with("tw") && all_digits(name.substr(2)); }

std::optional<std::string> orphan_veth_name(std::string_view line) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view piece = line.substr(colon + 1);
  piece = piece.substr(0, piece.find(':'));
  piece = trim_ascii(piece);
  piece = trim_ascii(piece.substr(0, piece.find('@')));
  if (piece.size() < 4) return std::nullopt;
  if (!(piece.starts_with("twv") || piece.starts_with("twp")) || !all_digits(piece.substr(3))) return std::nullopt;
  return std::string(piece);
}

std::optional<std::string> orphan_nft_table(std::string_view line) {
  auto words = split_words(line);
  if (words.size() < 3 || words[0] != "table" || words[1] != "inet" || !is_workspace_nft_table(words[2])) {
    return std::nullopt;
  }
  return std::string(words[2]);
}

bool cgroup_is_populated(const std::filesystem::path& cgroup) {
  std::string events;
  try {
    events = fs::read_file(cgroup / "cgroup.events");
  } catch (const std::exception&) {
    return false;
  }
  for (auto line : split_lines(events)) {
    auto words = split_words(line);
    if (words.size() == 2 && words[0] == "populated" && words[1] == "1") return true;
  }
  return false;
}

void kill_cgroup(const std::filesystem::path& leaf) {
  try {
    auto fd = fs::open_file(leaf / "cgroup.kill", O_WRONLY);
    const char one = '1';
    fs::write_all(fd.get(), std::as_bytes(std::span(&one, 1)));
  } catch (const std::exception& e) {
    log::debug(target, "no cgroup.kill (pre-5.14 kernel?); killing per pid", {{"error", e.what()}, {"leaf", leaf}});
    kill_cgroup_procs(leaf);
  }
}

void kill_cgroup_procs(const std::filesystem::path& cgroup) {
  std::string procs;
  bool readable = true;
  try {
    procs = fs::read_file(cgroup / "cgroup.procs");
  } catch (const std::exception&) {
    readable = false;
  }
  if (readable) {
    for (auto line : split_lines(procs)) {
      line = trim_ascii(line);
      std::int32_t pid = 0;
      auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), pid);
      if (line.empty() || ec != std::errc() || end != line.data() + line.size()) continue;
      if (::kill(pid, SIGKILL) != 0) {
        log::debug(target, "could not SIGKILL an orphaned workspace process",
                   {{"pid", pid}, {"error", fs::describe_os_error(errno)}});
      }
    }
  }
  auto names = list_dir(cgroup);
  if (!names) return;
  for (const auto& name : *names) {
    auto child = cgroup / name;
    if (is_dir_nofollow(child)) kill_cgroup_procs(child);
  }
}

std::optional<Uuid> swept_bundle(std::string_view name) {
  return text::is_valid_utf8(name) ? Uuid::try_parse(name) : std::nullopt;
}

bool sweep_unmounts(const std::filesystem::path& in_bundles) {
  const std::filesystem::path normal = in_bundles.lexically_normal();
  auto part = normal.begin();
  const auto end = normal.end();
  while (part != end && (part->empty() || *part == ".")) ++part;
  if (part == end || !swept_bundle(part->native())) return false;
  std::filesystem::path in_bundle;
  for (++part; part != end; ++part) in_bundle /= *part;
  return bundle_removal_unmounts(in_bundle);
}

asio::awaitable<void> reap_orphans(std::filesystem::path bundles_dir, std::optional<RuntimeKind> runtime) {
  OwnWorkspaces none;
  co_await reap_orphans(std::move(bundles_dir), runtime, std::move(none));
}

asio::awaitable<void> reap_orphans(std::filesystem::path bundles_dir, std::optional<RuntimeKind> runtime,
                                   OwnWorkspaces own) {
  // A named value, not a temporary: g++ 12 frees a temporary handed to a coroutine by value twice.
  SweepPlaces places;
  co_await reap_orphans_in(places, std::move(bundles_dir), runtime, std::move(own));
}

asio::awaitable<void> reap_orphans_in(SweepPlaces places, std::filesystem::path bundles_dir,
                                      std::optional<RuntimeKind> runtime) {
  OwnWorkspaces none;
  co_await reap_orphans_in(std::move(places), std::move(bundles_dir), runtime, std::move(none));
}

asio::awaitable<void> reap_orphans_in(SweepPlaces places, std::filesystem::path bundles_dir,
                                      std::optional<RuntimeKind> runtime, OwnWorkspaces own) {
  OwnLeftovers own_containers;
  for (const auto& [id, leftover] : own) own_containers.emplace(container_name(id), leftover);
  // 1. Containers the runtime knows; those it would not delete, it still has.
  std::set<std::string> refused;
  if (runtime) refused = co_await reap_orphan_containers(*runtime, own_containers);

  // 2. Processes no runtime reaped, killed through their cgroups.
  bool found_live = false;
  if (auto names = list_dir(places.workspace_cgroups)) {
    for (const auto& name : *names) {
      auto leaf = places.workspace_cgroups / name;
      if (!is_dir_nofollow(leaf) || !cgroup_is_populated(leaf)) continue;
      found_live = true;
      co_await kill_populated_cgroup(leaf);
    }
  }

  // 3. With their processes gone, the runtime can now delete those containers.
  if (found_live && runtime) refused = co_await reap_orphan_containers(*runtime, own_containers);

  // 4. Bundles named by a workspace id, neither they nor the bundles directory reached through a link.
  std::optional<std::vector<std::string>> bundle_names;
  if (is_dir_nofollow(bundles_dir)) {
    bundle_names = list_dir(bundles_dir);
  } else if (std::filesystem::is_symlink(std::filesystem::symlink_status(bundles_dir))) {
    log::warn(target, "the bundles directory is a symbolic link; leaving what it points at alone",
              {{"path", bundles_dir}});
  }
  if (bundle_names) {
    for (const auto& name : *bundle_names) {
      auto path = bundles_dir / name;
      const auto id = is_dir_nofollow(path) ? swept_bundle(name) : std::nullopt;
      if (!id) continue;
      std::optional<OwnLeftover> whose;
      if (auto it = own.find(*id); it != own.end()) whose = it->second;
      log::info(target,
                whose ? fmt::format("reaping the bundle of a workspace {}", own_leftover_text(*whose))
                      : std::string("reaping an orphaned workspace bundle"),
                {{"path", path}});
      // A container whose runtime had lost it, or would not delete it, runs on unseen or untouched by the steps
      // above: its init as kept here.
      std::string container = container_name(*id);  // named: rule 3 of base/async/README.md
      const bool runtime_refused = refused.contains(container);
      co_await end_kept_init(path, std::move(container), whose, runtime_refused);
      co_await remove_bundle(path);
    }
  }

  // 5. Host-side veths (deleting one end removes its peer), those carrying the daemon's mark only.
  std::vector<std::string> list_links{"ip", "-o", "link"};
  auto links = co_await listing(std::move(list_links));
  if (links) {
    for (auto line : split_lines(*links)) {
      auto name = orphan_veth_name(line);
      if (!name || !egress::carries_link_mark(line)) continue;
      log::info(target, "reaping an orphaned workspace veth", {{"name", *name}});
      std::vector<std::string> del{"ip", "link", "del", *name};
      co_await run_ignored(std::move(del));
    }
  }

  // 6. The workspaces' nft tables, inet family only, those carrying the daemon's mark only; then IPv4 forwarding
  // and what its switch rewrote, as a run that switched it on found them, and that run's guard.
  std::vector<std::string> list_tables{"nft", "list", "tables"};
  auto tables = co_await listing(std::move(list_tables));
  if (tables) {
    for (auto line : split_lines(*tables)) {
      auto name = orphan_nft_table(line);
      if (!name) continue;
      std::string family = "inet";  // named: rule 3 of base/async/README.md
      const egress::Removal removal = co_await egress::delete_marked_table(std::move(family), *name);
      if (removal == egress::Removal::deleted) {
        log::info(target, "reaping an orphaned workspace nft table", {{"name", *name}});
      }
    }
  }
  co_await egress::reap_forwarding(places.forwarding_snapshot);

  // 7. Named network-namespace handles carrying the daemon's mark.
  if (auto names = list_dir(places.netns_dir)) {
    for (const auto& name : *names) {
      if (!text::is_valid_utf8(name) || name.size() < 3 || !is_netns_handle_name(name)) continue;
      if (!egress::handle_carries_mark(places.netns_dir / name)) continue;
      log::info(target, "reaping an orphaned netns handle", {{"name", name}});
      std::error_code ignored;
      std::filesystem::remove(places.netns_dir / name, ignored);
    }
  }

  // 8. The workspace cgroups, now empty.
  if (auto names = list_dir(places.workspace_cgroups)) {
    for (const auto& name : *names) {
      auto path = places.workspace_cgroups / name;
      if (!is_dir_nofollow(path)) continue;
      if (::rmdir(path.c_str()) == 0) {
        log::info(target, "reaped an orphaned workspace cgroup", {{"path", path}});
      } else {
        log::debug(target, "could not reap an orphaned cgroup (still busy?)",
                   {{"error", fs::describe_os_error(errno)}, {"path", path}});
      }
    }
  }
}

}  // namespace wardend::sandbox::oci
