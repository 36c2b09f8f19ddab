// The host settings that switching IPv4 forwarding rewrites, as they were before this daemon switched it on, and
// putting them back. Writing net.ipv4.ip_forward makes the kernel set conf/default/forwarding and every
// interface's conf/<if>/forwarding to the new value and conf/all/accept_redirects to its opposite, so switching
// forwarding back off alone would leave redirects accepted on every interface and an operator's per-interface
// forwarding off.
//
// Who owns what: the snapshot file exists from just before this daemon switches forwarding on until the settings
// are back as found (the last close, the stop, or the sweep after a crash); while it exists, forwarding is the
// daemon's to put back. It lives beside the container tier's host lock, on a tmpfs that a reboot empties together
// with the settings it describes. It is written whole (a temporary renamed over it) with "done" as its last line;
// a file without that line is no snapshot.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wardend::sandbox::egress {

inline constexpr std::string_view ipv4_sysctl_dir = "/proc/sys/net/ipv4";
inline constexpr std::string_view forwarding_snapshot_file = "/run/wardend/ipv4-forwarding";

// One setting: its path below the IPv4 sysctl directory ("ip_forward", "conf/all/accept_redirects",
// "conf/default/forwarding", "conf/eth0/forwarding") and its value as read (one or more ASCII digits).
struct ForwardingSetting {
  std::string key;
  std::string value;

  friend bool operator==(const ForwardingSetting&, const ForwardingSetting&) = default;
};
// "ip_forward" first, then conf/all/accept_redirects, conf/default/forwarding and each interface's forwarding in
// the directory's order.
using ForwardingSnapshot = std::vector<ForwardingSetting>;

// What the switch would rewrite, read now from `ipv4_dir`. Throws Error when "ip_forward" cannot be read; an
// interface that went away while it was read is left out.
ForwardingSnapshot read_forwarding_settings(const std::filesystem::path& ipv4_dir = ipv4_sysctl_dir);

// The file's text: "{key} {value}" per line, then "done".
std::string forwarding_snapshot_text(const ForwardingSnapshot& snapshot);
// The snapshot in `text`, or nothing when it is not one: no "done" line last, "ip_forward" not first, a key other
// than those above (an interface name with no "/" and neither "." nor ".."), or a value that is not digits.
std::optional<ForwardingSnapshot> parse_forwarding_snapshot(std::string_view text);

// Writes the file atomically (its directory made when missing). Throws Error.
void save_forwarding_snapshot(const std::filesystem::path& file, const ForwardingSnapshot& snapshot);
// The file's snapshot; nothing when there is no file or it holds none (such a file is logged at WARN).
std::optional<ForwardingSnapshot> load_forwarding_snapshot(const std::filesystem::path& file);
// Removes the file; a failure other than its absence is logged at WARN.
void remove_forwarding_snapshot(const std::filesystem::path& file);

// Writes "ip_forward" as found, then every other setting as found (an interface that is gone is skipped, any
// other failure logged at WARN and the rest still written). Returns the errno of a failure to write "ip_forward",
// in which case nothing else was written; else 0.
int restore_forwarding_settings(const ForwardingSnapshot& snapshot,
                                const std::filesystem::path& ipv4_dir = ipv4_sysctl_dir);

}  // namespace wardend::sandbox::egress
