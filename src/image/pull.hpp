// The image pull: one reference text in, the image's layers applied to a destination directory and its
// configuration out. One sequential walk per pull: guard the registry, build a client for this pull alone,
// follow at most a few indexes to the linux/amd64 manifest, check the layer count, then fetch the layers one
// after another (never two blobs in flight), each streamed into a file without a name on the destination's
// filesystem (see BlobFile) and handed to the layer step from there, then read the config (a document, bounded
// like one).
//
// Who owns what: the pull owns its client, documents and blob files for the length of the call and keeps
// nothing afterwards (a blob file goes with its descriptor, even when the process dies, but for the moment
// BlobFile tells of). The caller owns the destination, whatever the outcome: what the pull wrote stays there
// when it fails. Failures are returned as ImageError and never logged here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "image/documents.hpp"
#include "image/registry.hpp"

namespace wardend::image {

inline constexpr std::string_view pull_platform_os = "linux";
inline constexpr std::string_view pull_platform_architecture = "amd64";
inline constexpr std::size_t manifest_document_limit = 4;  // documents fetched while following indexes
inline constexpr std::size_t manifest_layer_limit = 512;

// What every layer of one pull adds to, starting at 0 before the first.
struct LayerCounters {
  std::uint64_t uncompressed_bytes = 0;  // shown as `bytes` in the "image ready" event
  std::uint64_t objects = 0;
};

// The one step applied to each layer, in manifest order, with the blob already bounded and digest-verified in
// its file: the destination, the descriptor's media type, the blob, and the counters every layer shares. It runs
// on the blocking pool between two requests. A failure ends the pull: an ImageError passes through as it is;
// anything else becomes an I/O error when it carries an operating-system error, else an unpack error.
using LayerStep = std::function<void(const std::filesystem::path& dest, const std::string& media_type,
                                     const BlobFile& blob, LayerCounters& counters)>;

// The daemon's layer step: the layer's entries unpacked into the destination (see image/unpack.hpp).
void unpack_layer_step(const std::filesystem::path& dest, const std::string& media_type, const BlobFile& blob,
                       LayerCounters& counters);

// A layer step that keeps each verified blob as it came, at "blobs/sha256/<hex of its SHA-256>" under the
// destination, leaving the counters alone: the pull seen on its own, without an unpack.
void store_layer_blob(const std::filesystem::path& dest, const std::string& media_type, const BlobFile& blob,
                      LayerCounters& counters);

// Pulls `reference` (the text as received) into `dest` and returns the image's configuration. The
// destination is created (with missing parents) only once the manifest's layer count has been accepted.
boost::asio::awaitable<ImageConfig> pull_image(std::string reference, std::filesystem::path dest,
                                               LayerStep layer_step = store_layer_blob);

}  // namespace wardend::image
