#include "sandbox/egress/ruleset.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <exception>
#include <utility>

#include <boost/asio/use_awaitable.hpp>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "image/guard.hpp"
#include "sandbox/egress/wiring.hpp"
#include "sandbox/error.hpp"
#include "sandbox/runtime_probe.hpp"

namespace wardend::sandbox::egress {

namespace asio = boost::asio;
using asio::ip::address_v4;
using boost::system::error_code;

namespace {

[[noreturn]] void refuse(std::string text) { throw BackendError::process(std::move(text)); }

using fs::quote_path;

std::optional<address_v4> usable_nameserver(std::string_view line) {
  line = line.substr(0, line.find('#'));
  line = text::trim_unicode_space(line);
  constexpr std::string_view keyword = "nameserver";
  if (!line.starts_with(keyword)) return std::nullopt;
  std::string_view rest = text::trim_unicode_space(line.substr(keyword.size()));
  if (rest.size() > 15) return std::nullopt;
  error_code ec;
  const address_v4 a = asio::ip::make_address_v4(std::string(rest), ec);
  if (ec) return std::nullopt;
  if (a.to_bytes()[0] == 127) return std::nullopt;  // a local stub the workspace cannot reach
  if (image::is_blocked_host(a.to_string())) return std::nullopt;
  return a;
}

}  // namespace

std::string egress_ruleset(std::uint32_t n, const std::vector<AllowlistRule>& rules,
                           const std::vector<address_v4>& resolvers) {
  const std::string t = egress_table_name(n);
  const std::string v = host_veth_name(n);
  const std::string w = subnet_addresses(n).workspace.to_string();
  std::string out;
  auto line = [&out](std::string text) {
    out += text;
    out += '\n';
  };
  // Created, not added: a table of this name made since the index was found free fails the load whole instead
  // of being replaced.
  line(fmt::format("create table inet {} {{", t));
  line(fmt::format("  comment \"{}\"", made_mark));
  line("}");
  line(fmt::format("table inet {} {{", t));
  line("  chain forward {");
  line("    type filter hook forward priority 0; policy accept;");
  line(fmt::format("    iifname \"{}\" meta nfproto ipv6 drop", v));
  line(fmt::format("    ip daddr {} ct state established,related accept", w));
  // Only replies come in: a new packet to the workspace would otherwise pass the accept policy, and an
  // allowlisted peer's SYN would get its SYN-ACK out through the allow rule below.
  line(fmt::format("    ip daddr {} drop", w));
  for (const auto& rule : rules) {
    for (const auto& a : rule.addresses) {
      line(fmt::format("    ip saddr {} ip daddr {} tcp dport {} accept", w, a.to_string(), rule.port));
    }
  }
  for (const auto& r : resolvers) {
    line(fmt::format("    ip saddr {} ip daddr {} udp dport 53 accept", w, r.to_string()));
    line(fmt::format("    ip saddr {} ip daddr {} tcp dport 53 accept", w, r.to_string()));
  }
  line(fmt::format("    ip saddr {} drop", w));
  // Whatever else comes out of the veth carries a source the workspace made up: never forwarded, whatever the
  // host's forwarding lets through otherwise.
  line(fmt::format("    iifname \"{}\" drop", v));
  line("  }");
  line("  chain input {");
  line("    type filter hook input priority 0; policy accept;");
  line(fmt::format("    iifname \"{}\" meta nfproto ipv6 drop", v));
  // A resolver on one of this host's own addresses (a local DNS server on its LAN address) is met here, not in
  // the forward chain: DNS to it passes, nothing else of the host does.
  for (const auto& r : resolvers) {
    line(fmt::format("    ip saddr {} ip daddr {} udp dport 53 accept", w, r.to_string()));
    line(fmt::format("    ip saddr {} ip daddr {} tcp dport 53 accept", w, r.to_string()));
  }
  line(fmt::format("    ip saddr {} drop", w));
  line(fmt::format("    iifname \"{}\" drop", v));
  line("  }");
  // What this host itself sends into the workspace, from any of its addresses: replies only, as from anywhere.
  line("  chain output {");
  line("    type filter hook output priority 0; policy accept;");
  line(fmt::format("    oifname \"{}\" ct state established,related accept", v));
  line(fmt::format("    oifname \"{}\" drop", v));
  line("  }");
  line("  chain postrouting {");
  line("    type nat hook postrouting priority 100; policy accept;");
  line(fmt::format("    ip saddr {} oifname != \"{}\" masquerade", w, v));
  line("  }");
  line("}");
  return out;
}

asio::awaitable<void> apply_egress_ruleset(std::uint32_t n, std::string ruleset, std::size_t endpoints) {
  process::Invocation invocation;
  invocation.argv = {"nft", "-f", "-"};
  invocation.input = std::move(ruleset);  // nft reads to the end of its input before it applies anything
  auto run = co_await process::run(std::move(invocation));
  if (!run.output) {
    switch (run.failed_step) {
      case process::RunStep::spawn:
        refuse(fmt::format("spawning nft: {}", run.failure));
      case process::RunStep::write:
        refuse(fmt::format("writing the ruleset: {}", run.failure));
      case process::RunStep::read:
      case process::RunStep::wait:
        refuse(fmt::format("waiting for nft: {}", run.failure));
    }
  }
  if (!run.succeeded()) refuse(fmt::format("nft rejected the ruleset: {}", run.detail()));
  log::info(log_target, "workspace egress shaped", {{"subnet", n}, {"endpoints", endpoints}});
}

std::optional<address_v4> next_usable_nameserver(std::string_view& lines) {
  while (!lines.empty()) {
    const auto end = lines.find('\n');
    const std::string_view line = lines.substr(0, end);
    lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
    if (auto a = usable_nameserver(line)) return a;
  }
  return std::nullopt;
}

std::vector<address_v4> workspace_resolvers(const std::filesystem::path& resolv_conf) {
  std::vector<address_v4> found;
  try {
    const std::string content = fs::read_file(resolv_conf);
    std::string_view rest = content;
    while (auto a = next_usable_nameserver(rest)) found.push_back(*a);
  } catch (const std::exception&) {
    // An unreadable file is a host that offers no resolver.
  }
  if (found.empty()) {
    log::debug(log_target, fmt::format("no workspace-reachable resolver in {}; falling back to {}",
                                       resolv_conf.string(), fallback_resolver.to_string()));
    found.push_back(fallback_resolver);
  }
  return found;
}

void write_workspace_resolv_conf(const std::filesystem::path& rootfs, const std::vector<address_v4>& resolvers) {
  fs::UniqueFd root(::open(rootfs.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) refuse(fmt::format("opening rootfs {}: {}", quote_path(rootfs), fs::describe_os_error(errno)));

  if (::mkdirat(root.get(), "etc", 0777) != 0 && errno != EEXIST) {
    refuse(fmt::format("creating etc in the rootfs: {}", fs::describe_os_error(errno)));
  }
  // An "etc" that is a link out of the root (to the host's /etc, say) fails here instead of being followed.
  fs::UniqueFd etc(fs::openat2_beneath(root.get(), "etc", O_PATH | O_DIRECTORY));
  if (!etc) refuse(fmt::format("creating etc in the rootfs: {}", fs::describe_os_error(errno)));

  std::string content;
  for (const auto& r : resolvers) content += fmt::format("nameserver {}\n", r.to_string());

  // Whatever stands there goes, a symbolic link included: it is removed, never written through.
  ::unlinkat(etc.get(), "resolv.conf", 0);
  fs::UniqueFd file(fs::openat2_beneath(etc.get(), "resolv.conf", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666));
  if (!file) refuse(fmt::format("creating resolv.conf: {}", fs::describe_os_error(errno)));
  try {
    fs::write_all(file.get(), std::as_bytes(std::span(content)));
  } catch (const std::exception& e) {
    refuse(fmt::format("writing resolv.conf: {}", e.what()));
  }
}

bool probe_egress_tools() {
  for (std::string_view tool : {"ip", "nft"}) {
    if (!find_on_path(tool)) {
      log::warn(log_target, "egress shaping needs both `ip` and `nft`; allowlisted workspaces will get NO network",
                {{"binary", tool}});
      return true;
    }
  }
  return false;
}

}  // namespace wardend::sandbox::egress
