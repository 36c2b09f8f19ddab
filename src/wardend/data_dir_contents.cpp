#include "wardend/data_dir_contents.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/uuid.hpp"
#include "sandbox/oci/sweep.hpp"
#include "tunnel/local.hpp"

namespace wardend {

namespace {

// Each rule names where the entry is made.
constexpr MadeName bundles_names[] = {
    {"{uuid}", {}},              // a workspace's bundle (sandbox/oci/bundle.cpp)
    {".backingFsBlockDev", {}},  // the device node quotas are set through (sandbox/diskquota.cpp)
    {".quota-probe-{n}", {}},    // the quota probe, left by a start that died in it (sandbox/diskquota.cpp)
};

constexpr MadeName workspaces_names[] = {
    {"{uuid}", {}},            // a workspace's persistent directory (sandbox/oci/persistent.cpp)
    {"{uuid}.shift", {}},      // the record of its owners' shift under way (sandbox/oci/persistent.cpp)
    {"{uuid}.shift.tmp", {}},  // the same, before its rename (sandbox/oci/persistent.cpp)
};

constexpr MadeName images_names[] = {
    {"{key}", {}},                               // a cached image (sandbox/imagecache.cpp)
    {"{key}.image-config.json", {}},             // its configuration (sandbox/imagecache.cpp)
    {"{key}.image-config.json.tmp-{uuid}", {}},  // the same, before its rename (sandbox/imagecache.cpp)
    {"staging-{any}", {}},                       // a pull or an eviction on its way (sandbox/imagecache.cpp)
    {"default-empty", {}},                       // the root filesystem of image-only runs (wardend/tier.cpp)
};

constexpr MadeName top_names[] = {
    {"identity.key", {}},               // wardend/state.cpp
    {"identity.key.{n}.tmp", {}},       // the same, before its rename (wardend/state.cpp)
    {"state.json", {}},                 // wardend/state.cpp
    {"state.json.tmp", {}},             // the same, before its rename (wardend/state.cpp)
    {"wardend.lock", {}},               // wardend/lock.cpp
    {tunnel::local_socket_name, {}},    // tunnel/local.cpp
    {"audit.jsonl", {}},                // wardend/audit.cpp
    {"audit.jsonl.1", {}},              // its rotated part (wardend/audit.cpp)
    {"bundles", bundles_names},         // wardend/run_settings.cpp, sandbox/diskquota.cpp
    {"workspaces", workspaces_names},   // sandbox/oci/persistent.cpp, beside "bundles"
    {"images", images_names},           // wardend/run_settings.cpp, sandbox/imagecache.cpp
};

constexpr std::string_view lock_name = "wardend.lock";

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool fits_placeholder(std::string_view kind, std::string_view text) {
  if (kind == "n") {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  if (kind == "key") return text.size() == 64 && std::all_of(text.begin(), text.end(), is_lower_hex);
  if (kind == "uuid") return Uuid::try_parse(text).has_value();
  if (kind == "any") return !text.empty();
  return false;
}

const MadeName* rule_for(std::span<const MadeName> names, std::string_view name) {
  for (const auto& rule : names) {
    if (fits(rule.pattern, name)) return &rule;
  }
  return nullptr;
}

std::string joined(const std::string& dir, const std::string& rel) {
  return dir.empty() || dir.back() == '/' ? dir + rel : dir + "/" + rel;
}

// The path without its trailing slashes; "/" stays.
std::filesystem::path without_trailing_slashes(const std::filesystem::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// One directory level: `rel` is the directory's path below the top ("" for the top itself, else ending in
// "/"). The first failure is kept in `first` and the walk goes on.
void remove_level(int dir_fd, const std::string& top_path, const std::string& rel, std::span<const MadeName> names,
                  std::vector<std::string>& kept, std::exception_ptr& first) {
  std::vector<std::string> entries = fs::entry_names(dir_fd);
  std::sort(entries.begin(), entries.end());
  std::stable_partition(entries.begin(), entries.end(), [](const std::string& e) { return e != lock_name; });
  for (const auto& name : entries) {
    const MadeName* rule = rule_for(names, name);
    if (rule == nullptr) {
      kept.push_back(rel + name);
      continue;
    }
    try {
      if (rule->inside.empty()) {
        fs::remove_tree_at(dir_fd, name);
        continue;
      }
      struct stat st {};
      if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw fs::OsError(errno);
      // A link or a file where the daemon keeps a directory was put there by someone else.
      if (!S_ISDIR(st.st_mode)) {
        kept.push_back(rel + name);
        continue;
      }
      fs::UniqueFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) throw fs::OsError(errno);
      if (fs::is_other_mount(dir_fd, sub.get())) throw fs::OsError(EXDEV);
      const std::size_t kept_before = kept.size();
      std::exception_ptr failure;
      remove_level(sub.get(), top_path, rel + name + "/", rule->inside, kept, failure);
      sub.reset();
      if (failure) {
        if (!first) first = failure;
        continue;
      }
      if (kept.size() != kept_before) continue;
      if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) throw fs::OsError(errno);
    } catch (const fs::OsError&) {
      if (!first) {
        first = std::make_exception_ptr(
            Error(fmt::format("failed to remove {}", shown_path(joined(top_path, rel + name))),
                  std::current_exception()));
      }
    }
  }
}

}  // namespace

std::span<const MadeName> data_dir_names() { return top_names; }

bool fits(std::string_view pattern, std::string_view name) {
  auto open = pattern.find('{');
  if (open == std::string_view::npos) return pattern == name;
  if (!name.starts_with(pattern.substr(0, open))) return false;
  auto close = pattern.find('}', open);
  if (close == std::string_view::npos) return false;
  std::string_view kind = pattern.substr(open + 1, close - open - 1);
  std::string_view rest = pattern.substr(close + 1);
  name.remove_prefix(open);
  for (std::size_t len = 1; len <= name.size(); ++len) {
    if (fits_placeholder(kind, name.substr(0, len)) && fits(rest, name.substr(len))) return true;
  }
  return false;
}

std::vector<std::filesystem::path> mounts_in_the_way(std::span<const std::filesystem::path> mounts,
                                                     bool sweep_unmounts, std::span<const MadeName> names) {
  std::vector<std::filesystem::path> in_the_way;
  for (const auto& mount : mounts) {
    std::vector<std::string> parts;
    for (const auto& part : mount.lexically_normal()) {
      if (!part.empty() && part != ".") parts.push_back(part.string());
    }
    if (parts.empty() || parts.front() == "..") continue;
    if (sweep_unmounts && parts.front() == "bundles") {
      std::filesystem::path in_bundles;
      for (std::size_t i = 1; i < parts.size(); ++i) in_bundles /= parts[i];
      if (sandbox::oci::sweep_unmounts(in_bundles)) continue;
    }
    std::span<const MadeName> level = names;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const MadeName* rule = rule_for(level, parts[i]);
      if (rule == nullptr) break;
      if (rule->inside.empty() || i + 1 == parts.size()) {
        in_the_way.push_back(mount);
        break;
      }
      level = rule->inside;
    }
  }
  return in_the_way;
}

std::vector<std::string> remove_made_entries(int dir_fd, const std::string& dir_path, std::span<const MadeName> names) {
  std::vector<std::string> kept;
  std::exception_ptr first;
  remove_level(dir_fd, dir_path, "", names, kept, first);
  if (first) std::rethrow_exception(first);
  std::sort(kept.begin(), kept.end());
  return kept;
}

std::filesystem::path resolve_data_dir(const std::filesystem::path& data_dir) {
  // With a trailing slash lstat follows the link, and the removal, which opens the last component without
  // following it, would then fail on the link after the sweep had run.
  std::filesystem::path path = without_trailing_slashes(data_dir);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  std::error_code ec;
  auto target = std::filesystem::canonical(path, ec);
  if (ec) {
    throw Error(fmt::format("failed to resolve the data dir {}", shown_path(data_dir)),
                std::make_exception_ptr(fs::OsError(ec.value())));
  }
  return target;
}

void check_data_dir(const std::filesystem::path& data_dir) {
  struct stat st {};
  if (::stat(data_dir.c_str(), &st) != 0) {
    auto cause = std::make_exception_ptr(fs::OsError(errno));
    throw Error(fmt::format("cannot read {}", shown_path(data_dir)), cause);
  }
  if (!S_ISDIR(st.st_mode)) throw Error(fmt::format("{} is not a directory", shown_path(data_dir)));
  std::error_code ec;
  if (std::filesystem::canonical(data_dir, ec) == "/" && !ec) {
    throw Error(fmt::format("{} is the root directory", shown_path(data_dir)));
  }
  const std::filesystem::path lock = data_dir / lock_name;
  const std::filesystem::path key = data_dir / "identity.key";
  struct stat lock_st {};
  const bool has_lock = ::lstat(lock.c_str(), &lock_st) == 0;
  if (has_lock && !S_ISREG(lock_st.st_mode)) {
    throw Error(
        fmt::format("the lock file {} is {}, not a regular file", shown_path(lock), fs::describe_file_type(lock_st.st_mode)));
  }
  struct stat key_st {};
  const bool has_key = ::lstat(key.c_str(), &key_st) == 0 && S_ISREG(key_st.st_mode);
  if (!has_lock && !has_key) {
    throw Error(fmt::format("{} holds neither identity.key nor wardend.lock: it is not a wardend data directory",
                            shown_path(data_dir)));
  }
}

std::string shown_path(const std::filesystem::path& path) {
  std::string quoted = fs::quote_path(path);
  if (quoted.size() == path.native().size() + 2) return path.native();
  return quoted;
}

std::vector<std::string> remove_daemon_state(const std::filesystem::path& data_dir) {
  return with_context(fmt::format("failed to remove {}", shown_path(data_dir)), [&] {
    std::filesystem::path path = data_dir.lexically_normal();
    if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
    if (path.filename().empty() || path.filename() == "." || path.filename() == "..") {
      path = std::filesystem::canonical(path);
    }
    const std::string name = path.filename();
    if (name.empty()) throw fs::OsError(EBUSY);  // the root directory itself
    std::filesystem::path parent_path = path.has_parent_path() ? path.parent_path() : ".";
    fs::UniqueFd parent = fs::open_file(parent_path, O_PATH | O_DIRECTORY);
    fs::UniqueFd dir(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) throw fs::OsError(errno);
    std::vector<std::string> kept = remove_made_entries(dir.get(), data_dir.string());
    dir.reset();
    if (kept.empty() && ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0) throw fs::OsError(errno);
    return kept;
  });
}

}  // namespace wardend
