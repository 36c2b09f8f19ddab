// User-namespace id bases. The table itself lives in the container tier's state under its own lock; the
// functions here take that lock only for the map and set update and never read or write a file under it.
#include "sandbox/oci/userns.hpp"

#include <cstdlib>
#include <limits>
#include <system_error>

#include "base/fs.hpp"
#include "base/json/read.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "sandbox/log_targets.hpp"
#include "sandbox/oci/state.hpp"
#include "sandbox/runtime_probe.hpp"

namespace wardend::sandbox::oci {
namespace {

constexpr std::string_view target = targets::oci;

constexpr std::uint32_t span_end = userns_first_base + userns_slots * userns_span;  // 17777216

// The slot whose base `base` is, when it is one.
std::optional<std::uint32_t> slot_of(std::uint32_t base) {
  // Wrapping difference: an id below the first base lands far above the span and is refused with the rest.
  std::uint32_t offset = base - userns_first_base;
  if (offset % userns_span != 0 || offset >= userns_slots * userns_span) return std::nullopt;
  return offset / userns_span;
}

// "hostID" of the first uid mapping of a bundle's "config.json"; nothing for anything unreadable or malformed.
std::optional<std::uint32_t> first_uid_host_id(const std::filesystem::path& config) {
  try {
    auto doc = json::parse(fs::read_file(config, O_NOFOLLOW));
    const json::Value* linux_section = doc.find("linux");
    if (linux_section == nullptr) return std::nullopt;
    const json::Value* mappings = linux_section->find("uidMappings");
    if (mappings == nullptr || mappings->kind() != json::Kind::array || mappings->as_array().empty()) {
      return std::nullopt;
    }
    const json::Value* host_id = mappings->as_array().front().find("hostID");
    if (host_id == nullptr || host_id->kind() != json::Kind::unsigned_integer) return std::nullopt;
    std::uint64_t value = host_id->as_unsigned();
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The 36-character hyphenated form only, digits in either case: the daemon writes no other.
std::optional<Uuid> bundle_id(const std::string& name) {
  if (name.size() != 36 || !text::is_valid_utf8(name)) return std::nullopt;
  for (std::size_t i : {8u, 13u, 18u, 23u}) {
    if (name[i] != '-') return std::nullopt;
  }
  return Uuid::try_parse(name);
}

// A decimal u32 with at most one leading '+'.
std::optional<std::uint32_t> parse_id(std::string_view field) {
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<UsernsMapping> allocate_userns_base_in(UsernsBaseTable& table, UsernsMode mode, Uuid workspace) {
  std::uint32_t base = userns_first_base;
  switch (mode) {
    case UsernsMode::off:
      return std::nullopt;
    case UsernsMode::shared:
      break;
    case UsernsMode::per_workspace:
      if (auto found = table.bases.find(workspace); found != table.bases.end()) {
        base = found->second;
        break;
      }
      for (std::uint32_t slot = 0; slot < userns_slots; ++slot) {
        if (table.used_slots.insert(slot).second) {
          base = userns_first_base + slot * userns_span;
          table.bases.emplace(workspace, base);
          break;
        }
      }
      // All slots taken: the first base, recorded nowhere, so its release frees nobody's slot.
      break;
  }
  return UsernsMapping{base, base, userns_span};
}

void release_userns_base_in(UsernsBaseTable& table, Uuid workspace) {
  auto found = table.bases.find(workspace);
  if (found == table.bases.end()) return;
  std::uint32_t base = found->second;
  table.bases.erase(found);
  for (const auto& [other, other_base] : table.bases) {
    if (other_base == base) return;  // still in use by another workspace (one seeded from an old bundle)
  }
  if (auto slot = slot_of(base)) table.used_slots.erase(*slot);
}

std::optional<UsernsMapping> allocate_userns_base(OciBackend& backend, Uuid workspace) {
  UsernsMode mode = backend.settings().userns_mode;
  if (mode == UsernsMode::off) return std::nullopt;
  return backend.with_userns_bases(
      [&](UsernsBaseTable& table) { return allocate_userns_base_in(table, mode, workspace); });
}

void release_userns_base(OciBackend& backend, Uuid workspace) {
  backend.with_userns_bases([&](UsernsBaseTable& table) { release_userns_base_in(table, workspace); });
}

UsernsBaseTable seed_userns_bases(const std::filesystem::path& bundles_dir) {
  UsernsBaseTable table;
  std::error_code ec;
  std::filesystem::directory_iterator entries(bundles_dir, ec);
  if (ec) return table;
  for (std::filesystem::directory_iterator end; entries != end; entries.increment(ec)) {
    if (ec) break;
    auto id = bundle_id(entries->path().filename().native());
    if (!id) continue;
    auto host_id = first_uid_host_id(entries->path() / "config.json");
    if (!host_id) continue;
    auto slot = slot_of(*host_id);
    if (!slot) continue;
    table.used_slots.insert(*slot);
    table.bases[*id] = *host_id;
  }
  return table;
}

bool read_id_column(std::uint32_t low, std::uint32_t high, std::string_view text, std::size_t column) {
  while (!text.empty()) {
    auto newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);

    std::string_view trimmed = text::trim_unicode_space(line);
    if (!trimmed.empty() && trimmed.front() == '#') continue;
    std::string_view field = line;
    bool found = true;
    for (std::size_t i = 0; i < column; ++i) {
      auto colon = field.find(':');
      if (colon == std::string_view::npos) {
        found = false;
        break;
      }
      field.remove_prefix(colon + 1);
    }
    if (!found) continue;
    field = text::trim_unicode_space(field.substr(0, field.find(':')));
    auto id = parse_id(field);
    if (id && low <= *id && *id < high) return false;
  }
  return true;
}

bool per_workspace_userns_requested() {
  const char* value = std::getenv("DEAMON_USERNS_PER_WORKSPACE");
  if (value == nullptr) return false;
  std::string_view text = value;
  return text == "1" || ascii_iequals(text, "true");
}

UsernsMode choose_userns_mode(const std::filesystem::path& etc) {
  if (!per_workspace_userns_requested()) return UsernsMode::shared;
  bool clear = false;
  try {
    auto passwd = fs::read_file(etc / "passwd");
    auto group = fs::read_file(etc / "group");
    clear = read_id_column(userns_first_base, span_end, passwd, 2) &&
            read_id_column(userns_first_base, span_end, passwd, 3) &&
            read_id_column(userns_first_base, span_end, group, 2);
  } catch (const std::exception&) {
    clear = false;  // an account file we cannot read may hold a clash: fail safe to the shared base
  }
  if (!clear) {
    log::warn(target,
              "DEAMON_USERNS_PER_WORKSPACE was set but a local uid/gid falls inside the per-workspace id span; using "
              "the single shared base instead");
    return UsernsMode::shared;
  }
  log::info(target,
            "per-workspace userns bases enabled; the operator asserts no directory-service uid/gid falls in the "
            "mapped host id span");
  return UsernsMode::per_workspace;
}

bool probe_userns() { return sandbox::probe_userns(); }

}  // namespace wardend::sandbox::oci
