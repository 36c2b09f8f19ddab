// Applying one image layer onto the root filesystem being built. The layer comes from a registry and is
// treated as hostile: its expansion, the image's total bytes and filesystem objects are bounded, sparse and
// oversized extension entries are refused, entry paths that leave the destination are refused, and every
// filesystem operation resolves beneath a handle on the destination, so that no symbolic link the image
// plants can lead a write, a link or a removal outside it. Blocking: the caller runs it off the async threads.
// Each call owns its destination handle, its guard and its list of deferred directory attributes; only the
// two counters outlive it (the pull owns them, one pair per image).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "image/tar.hpp"

namespace wardend::image {

inline constexpr std::uint64_t image_object_limit = 4000000;
// The most components an entry path may have ("." and empty ones not counted). Every path a working image
// needs fits far below it; a path this deep already takes 2048 bytes with one-letter names, half of what the
// kernel accepts as one path, and trees much deeper defeat the tools that walk them. It bounds what one entry
// can nest (a single extension record could otherwise name hundreds of thousands of levels).
inline constexpr std::size_t image_path_depth_limit = 1024;

// What every layer of one image has consumed so far; both start at 0 before the first layer.
struct UnpackCounters {
  std::uint64_t bytes = 0;    // uncompressed bytes read from all layers
  std::uint64_t objects = 0;  // files, links and directories created
};

// Writes the layer's entries into `dest`. A media type containing "tar.gzip" or ending in "tar+gzip" is
// inflated; any other is read as a plain tar. Throws ImageError (unpack kind); what was written before the
// failure stays and the layer's directory attributes are not applied.
void unpack_layer(const std::filesystem::path& dest, std::string_view media_type, std::span<const std::byte> blob,
                  UnpackCounters& counters);
// The same for a blob in a file of `blob_size` bytes, read from offset 0 with pread a few hundred KiB at a time
// (the descriptor's own offset is left alone); its read errors pass through as fs::OsError.
void unpack_layer(const std::filesystem::path& dest, std::string_view media_type, int blob_fd,
                  std::uint64_t blob_size, UnpackCounters& counters);

// The owner and mode bits a header carries; each part absent when its field does not parse.
struct EntryAttrs {
  std::optional<std::uint32_t> mode;
  std::optional<std::uint64_t> uid;
  std::optional<std::uint64_t> gid;
};
EntryAttrs entry_mode_owner(std::span<const std::byte, tar_block_size> header);

// "is absolute", "contains `..`", "is nested more than 1024 levels deep", or nothing for an acceptable entry
// path; the first offending component decides.
std::optional<std::string_view> check_entry_path(std::string_view path);

// The path an OCI whiteout entry removes ("" for nothing to remove), or nothing when the entry is not one.
std::optional<std::string> whiteout_target(std::string_view path);

// A path as messages show it: quoted, escaped, bytes that are not UTF-8 as \xNN.
std::string quote_path(std::string_view path);

}  // namespace wardend::image
