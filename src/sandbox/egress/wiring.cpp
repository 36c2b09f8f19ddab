#include "sandbox/egress/wiring.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <exception>
#include <utility>

#include "base/async/semaphore.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "sandbox/egress/forwarding.hpp"
#include "sandbox/egress/ruleset.hpp"
#include "sandbox/error.hpp"

namespace wardend::sandbox::egress {

namespace asio = boost::asio;
using asio::ip::address_v4;

namespace {

[[noreturn]] void refuse(std::string text) { throw BackendError::process(std::move(text)); }

std::string join(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// Whether the kernel forwards IPv4 now; nothing when the switch cannot be read.
std::optional<bool> forwarding_on() {
  try {
    const std::string value = fs::read_file(std::filesystem::path(ip_forward_path));
    return value.starts_with('1');
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Writes '1' or '0' to the switch; the errno of a failure, else 0.
int set_forwarding(char value) {
  const std::string path(ip_forward_path);
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  int error = fd < 0 ? errno : 0;
  if (fd >= 0) {
    if (::write(fd, &value, 1) != 1) error = errno == 0 ? EIO : errno;
    ::close(fd);
  }
  return error;
}

// Deletes the guard when it carries this daemon's mark; a failure is logged.
asio::awaitable<Removal> delete_forwarding_guard() {
  std::string family = "ip";  // named: rule 3 of base/async/README.md
  std::string name(forwarding_guard_table);
  Removal removal = co_await delete_marked_table(std::move(family), std::move(name));
  co_return removal;
}

// Forwarding is what lets the veth's traffic leave at all. Found off, it is this run's to switch on, and then
// only behind the guard and with what the switch rewrites saved first; found on, it is someone else's and stays
// as it is. The forwarding permit orders this against every other switch and guard change; `n` counts as wired
// from here on.
asio::awaitable<void> forward_for(EgressTableRef egress, std::uint32_t n) {
  async::Semaphore::Permit permit = co_await egress.table->forwarding_lock.acquire();
  {
    std::lock_guard lock(*egress.mutex);
    if (egress.table->forwarding_ours || forwarding_on().value_or(false)) {
      egress.table->wired.insert(n);
      co_return;
    }
  }
  const std::filesystem::path file = egress.table->forwarding_snapshot;
  ForwardingSnapshot found;
  try {
    found = read_forwarding_settings();
    save_forwarding_snapshot(file, found);
  } catch (const std::exception& e) {
    refuse(fmt::format("saving the host's forwarding settings in {}: {}", fs::quote_path(file), e.what()));
  }
  // A guard of this daemon's that a failed delete left goes first; one of someone else's fails the load.
  co_await delete_forwarding_guard();
  process::Invocation guard;
  guard.argv = {"nft", "-f", "-"};
  guard.input = forwarding_guard_ruleset();
  auto run = co_await process::run(std::move(guard));
  if (!run.output || !run.succeeded()) {
    remove_forwarding_snapshot(file);
    if (!run.output) refuse(fmt::format("spawning nft: {}", run.failure));
    refuse(fmt::format("nft rejected the forwarding guard: {}", run.detail()));
  }
  int error = 0;
  {
    std::lock_guard lock(*egress.mutex);
    egress.table->wired.insert(n);
    error = set_forwarding('1');
    if (error == 0) {
      egress.table->forwarding_ours = true;
      egress.table->forwarding_found = std::move(found);
    }
  }
  if (error != 0) {
    // A host that does not let us switch it on: nothing gets out, and the operator sees why at DEBUG.
    log::debug(log_target, "could not enable ip forwarding", {{"error", fs::describe_os_error(error)}});
    co_await delete_forwarding_guard();
    remove_forwarding_snapshot(file);
    co_return;
  }
  log::info(log_target, "ipv4 forwarding switched on for allowlisted workspaces; the host forwards nothing else");
}

// Forwarding and what its switch rewrote put back as found, and the guard gone, when this run switched it on and
// no wired workspace is left (or `always`, at the stop). While forwarding cannot be switched back off it stays
// this run's, behind its guard.
asio::awaitable<void> unforward(EgressTableRef egress, bool always) {
  async::Semaphore::Permit permit = co_await egress.table->forwarding_lock.acquire();
  int error = 0;
  ForwardingSnapshot found;
  {
    std::lock_guard lock(*egress.mutex);
    if (!egress.table->forwarding_ours || (!always && !egress.table->wired.empty())) co_return;
    found = egress.table->forwarding_found;
    error = restore_forwarding_settings(found);
    if (error == 0) egress.table->forwarding_ours = false;
  }
  if (error != 0) {
    log::warn(log_target, "could not switch ipv4 forwarding back off; it stays on behind its guard",
              {{"error", fs::describe_os_error(error)}});
    co_return;
  }
  log::info(log_target, "ipv4 forwarding switched back off: no allowlisted workspace needs it");
  remove_forwarding_snapshot(egress.table->forwarding_snapshot);
  co_await delete_forwarding_guard();
}

// Frees the index and the workspace's record after a failed wiring.
void forget_subnet(EgressTableRef egress, Uuid workspace, std::uint32_t n) {
  std::lock_guard lock(*egress.mutex);
  egress.table->by_workspace.erase(workspace);
  egress.table->used.erase(n);
}

}  // namespace

SubnetAddresses subnet_addresses(std::uint32_t n) {
  const auto third = static_cast<std::uint8_t>(n >> 6);
  const auto base = static_cast<std::uint8_t>(4 * (n % 64));
  auto at = [&](std::uint8_t offset) {
    return address_v4(address_v4::bytes_type{10, 83, third, static_cast<std::uint8_t>(base + offset)});
  };
  return SubnetAddresses{at(0), at(1), at(2), at(3)};
}

std::string host_veth_name(std::uint32_t n) { return fmt::format("twv{}", n); }
std::string workspace_veth_name(std::uint32_t n) { return fmt::format("twp{}", n); }
std::string netns_handle_name(std::uint32_t n) { return fmt::format("tw{}", n); }
std::filesystem::path netns_handle_path(std::uint32_t n) {
  return std::filesystem::path(netns_dir) / netns_handle_name(n);
}
std::string egress_table_name(std::uint32_t n) { return fmt::format("twws{}", n); }

std::uint32_t allocate_egress_subnet(EgressTable& table) { return allocate_egress_subnet(table, {}); }

std::uint32_t allocate_egress_subnet(EgressTable& table, const std::set<std::uint32_t>& skip) {
  // Lowest free first, so that a freed index is reused at once and the names stay small.
  for (std::uint32_t n = 0; n < egress_subnet_count; ++n) {
    if (skip.contains(n)) continue;
    if (table.used.insert(n).second) return n;
  }
  refuse(fmt::format("all {} egress subnets are in use", egress_subnet_count));
}

bool carries_link_mark(std::string_view line) {
  // "ip -o" puts each line of the link's description after a backslash; the alias has one of its own.
  const std::string alias = fmt::format("alias {}", made_mark);
  while (!line.empty()) {
    const auto end = line.find('\\');
    if (text::trim_unicode_space(line.substr(0, end)) == alias) return true;
    if (end == std::string_view::npos) break;
    line.remove_prefix(end + 1);
  }
  return false;
}

std::optional<std::uint64_t> marked_table_handle(std::string_view listing) {
  // "table inet twws0 { # handle 7", then the table's comment on a line of its own, before any chain.
  const auto first_end = listing.find('\n');
  if (first_end == std::string_view::npos) return std::nullopt;
  const std::string_view first = listing.substr(0, first_end);
  std::string_view rest = listing.substr(first_end + 1);
  if (rest.substr(0, rest.find('\n')) != fmt::format("\tcomment \"{}\"", made_mark)) return std::nullopt;
  constexpr std::string_view tag = "# handle ";
  const auto at = first.rfind(tag);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view digits = text::trim_unicode_space(first.substr(at + tag.size()));
  std::uint64_t handle = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), handle);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return handle;
}

bool handle_carries_mark(const std::filesystem::path& handle) {
  char value[64];
  const ssize_t n = ::lgetxattr(handle.c_str(), handle_mark_xattr, value, sizeof value);
  return n >= 0 && std::string_view(value, static_cast<std::size_t>(n)) == made_mark;
}

asio::awaitable<std::optional<bool>> link_carries_mark(std::string name) {
  if (::if_nametoindex(name.c_str()) == 0) co_return std::nullopt;
  process::Invocation listing;
  listing.argv = {"ip", "-o", "link", "show", "dev", name};
  auto run = co_await process::run(std::move(listing));
  if (!run.succeeded()) co_return std::nullopt;
  co_return carries_link_mark(text::lossy_utf8(run.output->out));
}

asio::awaitable<Removal> delete_marked_table(std::string family, std::string name) {
  process::Invocation listing;
  listing.argv = {"nft", "-a", "list", "table", family, name};
  auto run = co_await process::run(std::move(listing));
  if (!run.succeeded()) co_return Removal::absent;
  const std::optional<std::uint64_t> handle = marked_table_handle(text::lossy_utf8(run.output->out));
  if (!handle) co_return Removal::foreign;
  // By its handle: a table of the same name made after the listing is not this one.
  std::vector<std::string> remove{"nft", "delete", "table", family, "handle", std::to_string(*handle)};
  try {
    co_await run_egress_command(std::move(remove));
  } catch (const BackendError& e) {
    log::warn(log_target, "could not delete a table this daemon made; it stays known as its own",
              {{"table", fmt::format("{} {}", family, name)}, {"error", e.text()}});
    co_return Removal::failed;
  }
  co_return Removal::deleted;
}

Removal remove_marked_netns_handle(const std::filesystem::path& handle) {
  struct stat st {};
  if (::lstat(handle.c_str(), &st) != 0) return Removal::absent;
  if (!handle_carries_mark(handle)) return Removal::foreign;
  if (::unlink(handle.c_str()) != 0) {
    log::warn(log_target, "could not remove a netns handle this daemon made",
              {{"error", fs::describe_os_error(errno)}, {"link", handle}});
    return Removal::failed;
  }
  return Removal::deleted;
}

asio::awaitable<IndexHolders> egress_index_holders(std::uint32_t n) {
  IndexHolders found;
  const std::filesystem::path handle = netns_handle_path(n);
  struct stat st {};
  if (::lstat(handle.c_str(), &st) == 0) {
    if (!handle_carries_mark(handle)) {
      found.foreign = fmt::format("netns handle {}", handle.string());
      co_return found;
    }
    found.left.handle = true;
  }
  const std::vector<std::string> links{host_veth_name(n), workspace_veth_name(n)};
  for (const std::string& link : links) {
    const std::optional<bool> marked = co_await link_carries_mark(link);
    if (!marked) continue;
    if (!*marked) {
      found.foreign = fmt::format("link {}", link);
      co_return found;
    }
    found.left.veth = true;
  }
  process::Invocation listing;
  listing.argv = {"nft", "-a", "list", "table", "inet", egress_table_name(n)};
  auto run = co_await process::run(std::move(listing));
  if (run.succeeded()) {
    if (!marked_table_handle(text::lossy_utf8(run.output->out))) {
      found.foreign = fmt::format("nft table inet {}", egress_table_name(n));
      co_return found;
    }
    found.left.table = true;
  }
  co_return found;
}

std::string forwarding_guard_ruleset() {
  const std::string_view t = forwarding_guard_table;
  const std::string net = fmt::format("{}/16", subnet_addresses(0).network.to_string());
  return fmt::format(
      "create table ip {0} {{\n"
      "  comment \"{2}\"\n"
      "}}\n"
      "table ip {0} {{\n"
      "  chain forward {{\n"
      "    type filter hook forward priority 0; policy drop;\n"
      "    iifname \"twv*\" ip saddr {1} accept\n"
      "    oifname \"twv*\" ip daddr {1} ct state established,related accept\n"
      "  }}\n"
      "}}\n",
      t, net, made_mark);
}

asio::awaitable<void> restore_host_forwarding(EgressTableRef egress) { co_await unforward(egress, true); }

asio::awaitable<void> reap_forwarding(std::filesystem::path snapshot_file) {
  if (const std::optional<ForwardingSnapshot> found = load_forwarding_snapshot(snapshot_file)) {
    log::info(log_target, "an earlier run switched ipv4 forwarding on: putting it and what it rewrote back as found");
    if (const int error = restore_forwarding_settings(*found); error != 0) {
      log::warn(log_target, "could not switch ipv4 forwarding back off; it stays on behind its guard",
                {{"error", fs::describe_os_error(error)}});
      co_return;
    }
    remove_forwarding_snapshot(snapshot_file);
  }
  const Removal guard = co_await delete_forwarding_guard();
  if (guard == Removal::deleted) log::info(log_target, "deleted the forwarding guard an earlier run left");
}

std::vector<std::vector<std::string>> veth_commands(std::uint32_t n, std::int32_t pid) {
  const SubnetAddresses a = subnet_addresses(n);
  const std::string v = host_veth_name(n);
  const std::string p = workspace_veth_name(n);
  const std::string ns = netns_handle_name(n);
  const std::string h = a.host.to_string();
  const std::string w = a.workspace.to_string();
  return {
      {"ip", "link", "add", v, "type", "veth", "peer", "name", p},
      {"ip", "link", "set", v, "alias", std::string(made_mark)},
      {"ip", "link", "set", p, "alias", std::string(made_mark)},
      {"ip", "link", "set", p, "netns", std::to_string(pid)},
      {"ip", "addr", "add", h + "/30", "dev", v},
      {"ip", "link", "set", v, "up"},
      {"ip", "-n", ns, "link", "set", p, "name", "eth0"},
      {"ip", "-n", ns, "addr", "add", w + "/30", "dev", "eth0"},
      {"ip", "-n", ns, "link", "set", "eth0", "up"},
      {"ip", "-n", ns, "link", "set", "lo", "up"},
      {"ip", "-n", ns, "route", "add", "default", "via", h},
  };
}

asio::awaitable<void> run_egress_command(std::vector<std::string> argv) {
  if (argv.empty()) refuse("an empty egress command");
  process::Invocation invocation;
  invocation.argv = argv;
  auto run = co_await process::run(std::move(invocation));
  if (!run.output) refuse(fmt::format("spawning {}: {}", argv.front(), run.failure));
  if (!run.succeeded()) refuse(fmt::format("`{}` failed: {}", join(argv), run.detail()));
}

void register_netns_handle(std::uint32_t n, std::int32_t pid) {
  try {
    fs::make_directories(std::filesystem::path(netns_dir));
  } catch (const std::exception& e) {
    refuse(fmt::format("creating {}: {}", netns_dir, e.what()));
  }
  const std::filesystem::path link = netns_handle_path(n);
  // Never unlinked first: what stands there is not this run's (a crash's leftovers went with the start's sweep).
  const std::string target = fmt::format("/proc/{}/ns/net", pid);
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    refuse(fmt::format("registering {}: {}", log::quote(link.string()), fs::describe_os_error(errno)));
  }
  if (::lsetxattr(link.c_str(), handle_mark_xattr, made_mark.data(), made_mark.size(), 0) != 0) {
    const int error = errno;
    ::unlink(link.c_str());
    refuse(fmt::format("marking {}: {}", log::quote(link.string()), fs::describe_os_error(error)));
  }
}

void remove_netns_handle(std::uint32_t n) {
  const std::filesystem::path link = netns_handle_path(n);
  if (::unlink(link.c_str()) != 0) {
    log::debug(log_target, "could not remove the netns handle",
               {{"error", fs::describe_os_error(errno)}, {"link", link}});
  }
}

asio::awaitable<void> teardown_egress(std::uint32_t n) {
  const EgressParts all{true, true, false};  // named: see rule 3 of base/async/README.md
  return teardown_egress_parts(n, all);
}

asio::awaitable<void> teardown_egress_parts(std::uint32_t n, EgressParts parts) {
  // Deleting the host end removes the pair: the other end lives in the container's namespace.
  if (parts.veth) {
    std::vector<std::string> remove{"ip", "link", "del", host_veth_name(n)};
    try {
      co_await run_egress_command(std::move(remove));
    } catch (const BackendError& e) {
      log::debug(log_target, "egress teardown step failed (may already be gone)", {{"error", e.text()}});
    }
  }
  // The table only when it carries this daemon's mark: a failed load may have met one of someone else's.
  if (parts.table) {
    std::string family = "inet";  // named: rule 3 of base/async/README.md
    std::string name = egress_table_name(n);
    co_await delete_marked_table(std::move(family), std::move(name));
  }
  if (parts.handle) remove_marked_netns_handle(netns_handle_path(n));
}

asio::awaitable<void> release_workspace_egress(EgressTableRef egress, Uuid workspace) {
  std::optional<std::uint32_t> n;
  {
    std::lock_guard lock(*egress.mutex);
    auto it = egress.table->by_workspace.find(workspace);
    if (it == egress.table->by_workspace.end()) co_return;
    n = it->second;
    egress.table->by_workspace.erase(it);
    egress.table->wired.erase(*n);
  }
  // Off before the table goes: the host never forwards with a workspace's rules half gone.
  co_await unforward(egress, false);
  co_await teardown_egress(*n);
  std::lock_guard lock(*egress.mutex);
  egress.table->used.erase(*n);
}

asio::awaitable<std::uint32_t> wire_workspace_egress(EgressTableRef egress, Uuid workspace,
                                                     std::filesystem::path rootfs,
                                                     std::optional<std::int32_t> container_pid,
                                                     std::vector<AllowlistRule> rules) {
  const std::vector<address_v4> resolvers = workspace_resolvers();
  write_workspace_resolv_conf(rootfs, resolvers);
  if (!container_pid) refuse("the container is not running, so it has no namespace to wire");
  const std::int32_t pid = *container_pid;

  // An index some of whose names are held already by what this daemon did not make is passed over, however it
  // came to be held: deleting those objects, or loading a table over one, would take down what is not ours. What
  // carries the daemon's mark is its own leftover, deleted here; while that fails, the index waits.
  std::set<std::uint32_t> held;
  std::uint32_t n = 0;
  for (;;) {
    {
      std::lock_guard lock(*egress.mutex);
      n = allocate_egress_subnet(*egress.table, held);
      egress.table->by_workspace[workspace] = n;
    }
    IndexHolders holders = co_await egress_index_holders(n);
    if (!holders.foreign && (holders.left.veth || holders.left.table || holders.left.handle)) {
      co_await teardown_egress_parts(n, holders.left);
      holders = co_await egress_index_holders(n);
    }
    const bool left = holders.left.veth || holders.left.table || holders.left.handle;
    if (!holders.foreign && !left) break;
    held.insert(n);
    bool first = false;
    {
      std::lock_guard lock(*egress.mutex);
      egress.table->by_workspace.erase(workspace);
      egress.table->used.erase(n);
      if (holders.foreign) first = egress.table->foreign_told.insert(n).second;
    }
    if (first) {
      log::warn(log_target, "an egress subnet's names are held by what this daemon did not make; passing over it",
                {{"subnet", n}, {"holder", *holders.foreign}});
    } else if (!holders.foreign) {
      log::debug(log_target, "what this daemon left on an egress subnet could not be deleted yet; passing over it",
                 {{"subnet", n}});
    }
  }

  // From here on a failure tears down what this wiring made and frees the index before it is thrown again; the
  // cleanup awaits, so it runs outside the handlers. Only what it made: a veth that `ip link add` found
  // already there under the index's name is someone else's (a live workspace's, for all this wiring knows).
  std::exception_ptr failure;
  EgressParts made;
  try {
    register_netns_handle(n, pid);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    try {
      for (auto& command : veth_commands(n, pid)) {
        co_await run_egress_command(std::move(command));
        made.veth = true;  // the first command adds the pair; the others only configure it
      }
    } catch (...) {
      failure = std::current_exception();
    }
    // The handle only serves the "ip -n" commands above.
    remove_netns_handle(n);
  }
  if (!failure) {
    try {
      std::string ruleset = egress_ruleset(n, rules, resolvers);
      // Whatever nft did with a ruleset it then failed on, a table of this index that carries the mark is this
      // wiring's to remove; one that does not was there before the load, which refused to replace it.
      made.table = true;
      co_await apply_egress_ruleset(n, std::move(ruleset), rules.size());
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (!failure) {
    try {
      co_await forward_for(egress, n);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) {
    co_await teardown_egress_parts(n, made);
    forget_subnet(egress, workspace, n);
    std::rethrow_exception(failure);
  }
  co_return n;
}

}  // namespace wardend::sandbox::egress
