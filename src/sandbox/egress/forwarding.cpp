/*
 * Saves and puts back the kernel's IPv4 forwarding settings found under a given directory. A
 * snapshot always starts with ip_forward, which must be readable; accept_redirects and each
 * interface's forwarding follow when they can be read. As text, a snapshot is one "key value" line
 * per setting and then a "done" line. Parsing demands that exact shape, so a cut-short or foreign
 * file is rejected. Saving is an atomic 0600 write and loading refuses a symbolic link. Restoring
 * writes only the values that differ now.
 */
#include "sandbox/egress/forwarding.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <span>
#include <system_error>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "sandbox/egress/allowlist.hpp"

namespace wardend::sandbox::egress {

namespace {

constexpr std::string_view forward_key = "ip_forward";
constexpr std::string_view redirects_key = "conf/all/accept_redirects";
constexpr std::string_view done_line = "done";

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The value of a setting as the kernel prints it, without its line feed; nothing when it cannot be read.
std::optional<std::string> read_setting(const std::filesystem::path& path) {
  try {
    std::string value = fs::read_file(path);
    while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
    // Only digit strings count, so an empty or negative value reads as unreadable.
    if (!all_digits(value)) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Writes `value`; the errno of a failure, else 0.
int write_setting(const std::filesystem::path& path, const std::string& value) {
  // A single write; a short write is a failure too, reported as EIO when errno was left at 0.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = 0;
  if (::write(fd, value.data(), value.size()) != static_cast<ssize_t>(value.size())) error = errno == 0 ? EIO : errno;
  ::close(fd);
  return error;
}

// An interface's "forwarding", or "conf/default/forwarding" ("conf/all/forwarding" is ip_forward itself).
bool is_interface_forwarding_key(std::string_view key) {
  constexpr std::string_view prefix = "conf/";
  constexpr std::string_view suffix = "/forwarding";
  // The length check keeps the name non-empty: "conf//forwarding" is exactly prefix plus suffix
  // long and is refused, while "conf/eth0/forwarding" yields "eth0".
  if (!key.starts_with(prefix) || !key.ends_with(suffix) || key.size() <= prefix.size() + suffix.size()) return false;
  const std::string_view name = key.substr(prefix.size(), key.size() - prefix.size() - suffix.size());
  return name.find('/') == std::string_view::npos && name != "." && name != ".." && name != "all";
}

}  // namespace

ForwardingSnapshot read_forwarding_settings(const std::filesystem::path& ipv4_dir) {
  ForwardingSnapshot out;
  const std::optional<std::string> forward = read_setting(ipv4_dir / forward_key);
  // Only ip_forward is required; every other setting is optional, and an unreadable one is left
  // out of the snapshot.
  if (!forward) throw Error(fmt::format("cannot read {}", fs::quote_path(ipv4_dir / forward_key)));
  out.push_back({std::string(forward_key), *forward});
  if (auto redirects = read_setting(ipv4_dir / redirects_key)) out.push_back({std::string(redirects_key), *redirects});
  std::vector<std::string> names;
  std::error_code ec;
  // A listing error ends the walk quietly and keeps the names already gathered.
  for (std::filesystem::directory_iterator it(ipv4_dir / "conf", ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // "default" first: an interface that appears later takes its value from there.
  std::stable_partition(names.begin(), names.end(), [](const std::string& n) { return n == "default"; });
  for (const auto& name : names) {
    const std::string key = fmt::format("conf/{}/forwarding", name);
    // Names such as "all" are dropped here by the same rule the parser applies.
    if (!is_interface_forwarding_key(key)) continue;
    if (auto value = read_setting(ipv4_dir / key)) out.push_back({key, *value});
  }
  return out;
}

std::string forwarding_snapshot_text(const ForwardingSnapshot& snapshot) {
  std::string out;
  for (const auto& s : snapshot) out += fmt::format("{} {}\n", s.key, s.value);
  // The closing "done" line lets the parser tell a complete file from one cut off at a line
  // boundary.
  out += done_line;
  out += '\n';
  return out;
}

std::optional<ForwardingSnapshot> parse_forwarding_snapshot(std::string_view text) {
  ForwardingSnapshot out;
  bool done = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // a last line cut short
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    // Any line after "done" makes the whole text invalid.
    if (done) return std::nullopt;
    if (line == done_line) {
      done = true;
      continue;
    }
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view key = line.substr(0, space);
    const std::string_view value = line.substr(space + 1);
    const bool first = out.empty();
    // ip_forward must come first and only first; any other key in first place fails, and so does a
    // second ip_forward.
    if (first != (key == forward_key)) return std::nullopt;
    if (!first && key != redirects_key && !is_interface_forwarding_key(key)) return std::nullopt;
    if (!all_digits(value)) return std::nullopt;
    out.push_back({std::string(key), std::string(value)});
  }
  // An empty text, or one without "done", gives none.
  if (!done || out.empty()) return std::nullopt;
  return out;
}

void save_forwarding_snapshot(const std::filesystem::path& file, const ForwardingSnapshot& snapshot) {
  fs::make_directories(file.parent_path());
  const std::string text = forwarding_snapshot_text(snapshot);
  fs::AtomicWriteOptions options;
  options.mode = 0600;
  options.exact_mode = true;
  // The atomic write means a later load sees either the old file or the whole new one, never a
  // partly written file.
  fs::write_file_atomic(file, std::as_bytes(std::span(text)), options);
}

std::optional<ForwardingSnapshot> load_forwarding_snapshot(const std::filesystem::path& file) {
  std::string text;
  try {
    // A missing or unreadable file gives none without a warning; only a damaged one is logged
    // below.
    text = fs::read_file(file, O_NOFOLLOW);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  auto snapshot = parse_forwarding_snapshot(text);
  if (!snapshot) {
    log::warn(log_target, "the saved forwarding settings are incomplete or damaged; they are not put back",
              {{"path", file}});
  }
  return snapshot;
}

void remove_forwarding_snapshot(const std::filesystem::path& file) {
  // A file that is already gone is not worth a warning.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    log::warn(log_target, "could not remove the saved forwarding settings",
              {{"path", file}, {"error", fs::describe_os_error(errno)}});
  }
}

int restore_forwarding_settings(const ForwardingSnapshot& snapshot, const std::filesystem::path& ipv4_dir) {
  for (const auto& setting : snapshot) {
    const std::filesystem::path path = ipv4_dir / setting.key;
    const std::optional<std::string> now = read_setting(path);
    const bool forward = setting.key == forward_key;
    // ip_forward is written even when it cannot be read now; other settings are written only if
    // still present.
    if (!now && !forward) continue;  // an interface that is gone
    // Comparing the optional with the string skips settings that already hold the saved value.
    if (now == setting.value) continue;
    if (const int error = write_setting(path, setting.value); error != 0) {
      // A failure on ip_forward stops the restore and returns its errno; since ip_forward comes
      // first in every snapshot, the other settings are then left untouched.
      if (forward) return error;
      log::warn(log_target, "could not put a forwarding setting back as it was found",
                {{"setting", setting.key}, {"value", setting.value}, {"error", fs::describe_os_error(error)}});
    }
  }
  return 0;
}

}  // namespace wardend::sandbox::egress
