// The mount table of this process (/proc/self/mountinfo) read as entries, and what it tells of directories that
// paths alone do not: where a directory is as its file system holds it, and whether one directory can be
// reached from within another, whatever bind mounts, links or spellings lead there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wardend::sandbox::oci {

// A mountinfo mount-point or root field with its octal escapes ("\040" for a space) decoded.
std::string decode_mountinfo_field(std::string_view field);

// One line of mountinfo.
struct MountEntry {
  std::uint64_t id = 0;
  std::string device;  // "major:minor" of the file system
  std::string root;    // the directory of the file system shown there
  std::string point;   // where, in this mount namespace
  std::string type;    // the file system type
  std::string super_options;
};

// Every well-formed line of `mountinfo`, in the order listed; a malformed line is passed over.
std::vector<MountEntry> parse_mountinfo(std::string_view mountinfo);

// A directory as found: the id of the mount it lies on (as statx gives it) and its real path.
struct FoundDir {
  std::uint64_t mount_id = 0;
  std::string path;
};

// Names a mount that a comparison passes over.
using MountFilter = std::function<bool(const MountEntry&)>;

// Whether two directories share anything as their file systems hold them: what can be reached from one (its own
// directory, and the root of every mount standing at or beneath its path) holds, or lies within, what can be
// reached from the other. So a directory overlaps itself, its ancestors and what lies within it under any name,
// a tree that holds a bind mount of any of those, and a bind mount of any of those. Mounts `passed_over` names
// do not count. A directory whose mount `mounts` does not list is taken to overlap everything.
bool dirs_overlap(std::span<const MountEntry> mounts, const FoundDir& a, const FoundDir& b,
                  const MountFilter& passed_over = {});

// The same for two directories given by path, with this process's mount table; true also when that cannot be
// told (a path that does not resolve, no mount id, no mount table).
bool dirs_overlap(const std::filesystem::path& a, const std::filesystem::path& b,
                  const MountFilter& passed_over = {});

// This process's mount table; empty when it cannot be read.
std::vector<MountEntry> read_own_mountinfo();

// The id of the mount the object open at `fd` lies on; 0 when the kernel does not tell.
std::uint64_t mount_id_of(int fd);

}  // namespace wardend::sandbox::oci
