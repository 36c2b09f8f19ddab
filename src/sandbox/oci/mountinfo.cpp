/*
 * Reads this process's mount table into entries and uses it to tell whether two directories share
 * anything on disk. `find_dir` pins a path to its real path and the statx mount id, `held_as`
 * turns that into the device and the path inside that file system, and `shown_from` adds the roots
 * of mounts standing beneath it. The span form of `dirs_overlap` compares those sets device by
 * device, and the path form feeds it `find_dir` and `read_own_mountinfo`. Whenever something
 * cannot be told, it answers true.
 */
#include "sandbox/oci/mountinfo.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>
#include <exception>
#include <optional>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "sandbox/oci/mounts.hpp"

namespace wardend::sandbox::oci {

namespace {

bool is_octal_digit(char c) { return c >= '0' && c <= '7'; }

std::vector<std::string_view> fields_of(std::string_view line) { return text::split(line, ' '); }

// A directory as its file system holds it: the file system's device and the path within it.
struct HeldDir {
  std::string device;
  std::string path;
};

const MountEntry* entry_of(std::span<const MountEntry> mounts, std::uint64_t id) {
  for (const auto& entry : mounts) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

// Worked example: a mount with point /data and root /vol, and a directory /data/a/b on it, give
// "a/b" within, so /vol/a/b on that mount's device. Nullopt when the id is not in the table or the
// path is not under the mount's point.
std::optional<HeldDir> held_as(std::span<const MountEntry> mounts, const FoundDir& dir) {
  const MountEntry* entry = entry_of(mounts, dir.mount_id);
  if (entry == nullptr || !path_is_within(dir.path, entry->point)) return std::nullopt;
  const auto within = std::filesystem::path(dir.path).lexically_relative(entry->point);
  return HeldDir{entry->device, (std::filesystem::path(entry->root) / within).lexically_normal().native()};
}

// What can be reached from `dir`: its own directory as its file system holds it, and the root of every mount that
// stands at or beneath its path, unless `passed_over` names the mount.
std::vector<HeldDir> shown_from(std::span<const MountEntry> mounts, const FoundDir& dir,
                                const MountFilter& passed_over) {
  std::vector<HeldDir> shown;
  if (auto own = held_as(mounts, dir)) shown.push_back(std::move(*own));
  for (const auto& entry : mounts) {
    if (path_is_within(entry.point, dir.path) && !(passed_over && passed_over(entry))) {
      shown.push_back({entry.device, entry.root});
    }
  }
  return shown;
}

// canonical follows every link, so two spellings of one directory give the same path; O_PATH needs
// no read access to the directory. A mount id of 0 gives nullopt, which `dirs_overlap` treats as
// overlapping.
std::optional<FoundDir> find_dir(const std::filesystem::path& path) {
  std::error_code ec;
  auto real = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  fs::UniqueFd fd(::open(real.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) return std::nullopt;
  const std::uint64_t id = mount_id_of(fd.get());
  if (id == 0) return std::nullopt;
  return FoundDir{id, real.native()};
}

}  // namespace

std::string decode_mountinfo_field(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    // Only a backslash followed by three octal digits is decoded, so "\040" gives 32, a space.
    // Values above 0xff ("\400" to "\777") are copied as they stand, as is a backslash near the
    // end of the field.
    if (field[i] == '\\' && i + 3 < field.size() && is_octal_digit(field[i + 1]) && is_octal_digit(field[i + 2]) &&
        is_octal_digit(field[i + 3])) {
      int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      if (value <= 0xff) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

std::vector<MountEntry> parse_mountinfo(std::string_view mountinfo) {
  std::vector<MountEntry> entries;
  while (!mountinfo.empty()) {
    auto end = mountinfo.find('\n');
    std::string_view line = mountinfo.substr(0, end);
    mountinfo = end == std::string_view::npos ? std::string_view{} : mountinfo.substr(end + 1);
    // id parent major:minor root point options [optional fields...] - type source super-options
    const auto fields = fields_of(line);
    // Optional fields start at index 6 and run up to the "-" separator. Three more fields (type,
    // source, super-options) must follow it, or the line is passed over.
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash + 3 >= fields.size()) continue;
    MountEntry entry;
    // The id must be decimal digits filling the whole field; a line with any other id is skipped.
    auto [last, ec] = std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), entry.id);
    if (ec != std::errc() || last != fields[0].data() + fields[0].size()) continue;
    entry.device = std::string(fields[2]);
    entry.root = decode_mountinfo_field(fields[3]);
    entry.point = decode_mountinfo_field(fields[4]);
    entry.type = std::string(fields[dash + 1]);
    entry.super_options = std::string(fields[dash + 3]);
    entries.push_back(std::move(entry));
  }
  return entries;
}

bool dirs_overlap(std::span<const MountEntry> mounts, const FoundDir& a, const FoundDir& b,
                  const MountFilter& passed_over) {
  if (!held_as(mounts, a) || !held_as(mounts, b)) return true;
  const auto from_a = shown_from(mounts, a, passed_over);
  const auto from_b = shown_from(mounts, b, passed_over);
  for (const auto& one : from_a) {
    for (const auto& other : from_b) {
      if (one.device != other.device) continue;
      if (path_is_within(one.path, other.path) || path_is_within(other.path, one.path)) return true;
    }
  }
  return false;
}

bool dirs_overlap(const std::filesystem::path& a, const std::filesystem::path& b, const MountFilter& passed_over) {
  const auto found_a = find_dir(a);
  const auto found_b = find_dir(b);
  const auto mounts = read_own_mountinfo();
  // An empty table means it could not be read, so overlap is assumed.
  if (!found_a || !found_b || mounts.empty()) return true;
  return dirs_overlap(mounts, *found_a, *found_b, passed_over);
}

std::vector<MountEntry> read_own_mountinfo() {
  try {
    return parse_mountinfo(fs::read_file("/proc/self/mountinfo"));
  } catch (const std::exception&) {
    return {};
  }
}

std::uint64_t mount_id_of(int fd) {
  struct statx st {};
  // The empty path with AT_EMPTY_PATH stats the open object itself. When the returned mask lacks
  // STATX_MNT_ID, no id was reported and 0 is returned.
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_MNT_ID, &st) != 0) return 0;
  return (st.stx_mask & STATX_MNT_ID) != 0 ? st.stx_mnt_id : 0;
}

}  // namespace wardend::sandbox::oci
