// The image cache: every image the container tier has pulled, kept unpacked in the images directory under its
// cache key, so that later opens of the same image start at once. What an open does to find or pull its image
// (`obtain_cached_image`), how use is recorded (".last-used"), how the cache is measured and trimmed to its
// budget, and the sweep of pulls a crash left half-written.
//
// A cached image is whole or absent: its directory under its key and its stored configuration beside it. A pull
// stores the configuration before it renames the directory into place, so that a kill between the two leaves
// at most a configuration without its image (written over by the next pull); an image found without its
// configuration is not taken as cached.
//
// Who owns what: the images directory belongs to the container tier; each cold pull owns its "staging-"
// directory until it is renamed to the image's key or removed. Eviction moves a victim out of the cache by
// renaming it to a fresh "staging-" name while the image-holds lock is held, so that an open recording a hold
// under that lock either sees the image in place or finds it gone and pulls again; the tree is deleted after
// the lock is given back. The cache keeps no lock of its own and holds none across an await or a tree walk.
// Every tree walk here opens each directory without following links.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/semaphore.hpp"
#include "image/documents.hpp"

namespace wardend::sandbox {

inline constexpr std::uint64_t image_cache_budget_bytes = 21474836480ULL;  // 20 GiB, in-use images included
inline constexpr std::size_t image_pull_permits = 2;                      // cold pulls at once
inline constexpr std::chrono::seconds image_pull_deadline{300};
inline constexpr std::string_view image_staging_prefix = "staging-";

// The 64 lower-case hex digits naming the cached form of an image reference, taken exactly as the open
// request carries it: two spellings of one image are two entries.
std::string image_cache_key(std::string_view reference);

// "<key>.image-config.json" beside the image directory ("image" in place of a name that is not UTF-8).
std::filesystem::path image_config_path(const std::filesystem::path& image_dir);

// Records a use: an empty ".last-used" (created or truncated) in the image directory. The file is reached
// through the directory's descriptor and never through a link (the directory holds an image's root
// filesystem, whose content a registry chose). A failure is a DEBUG event and nothing more.
void touch_last_used(const std::filesystem::path& image_dir);

// Writes the stored form of `config` to `image_config_path(image_dir)` through a temporary beside it and one
// rename. Throws fs::OsError; a temporary that could not be written is left behind (the start's sweep removes it).
void write_image_config(const std::filesystem::path& image_dir, const image::ImageConfig& config);

struct CachedImage {
  std::string name;            // the directory's name: a cache key
  std::uint64_t size = 0;      // `dir_size`
  std::int64_t last_used = 0;  // seconds since the Unix epoch; 0 when unknown or earlier
  bool measured = true;        // false when part of the tree could not be read: `size` is only a lower bound
  friend bool operator==(const CachedImage&, const CachedImage&) = default;
};

// The cached images: directories (a link to one counts) whose name is a cache key. Anything else in the
// images directory, "staging-" pulls and "default-empty" included, is neither counted nor evicted. The date is
// the modification time of ".last-used" (its own, never a link's target), else the directory's. An image
// that cannot be measured in full is a WARN and marked so. Never fails. Walks whole trees: blocking.
std::vector<CachedImage> survey_image_cache(const std::filesystem::path& images_dir);

// The bytes of every file under `dir`: links count 0 and are never followed, directories themselves add
// nothing, whatever cannot be read counts 0 (`fs::measure_tree` tells what could not). Never fails.
std::uint64_t dir_size(const std::filesystem::path& dir);

// The names to evict, in removal order. First every image that could not be measured in full, whatever the
// total (what it holds is unknown, so it could hide any amount), then, while the total is above the budget,
// the oldest, ties by name. Never a name in `in_use` (whose sizes still count).
std::vector<std::string> select_eviction_victims(std::vector<CachedImage> images,
                                                 const std::vector<std::string>& in_use);

// The container tier's image holds, as the cache sees them: runs the visitor with the image-holds lock taken,
// handing it the keys held at that moment. The visitor does no more than a rename.
using HeldKeysVisitor = std::function<void(const std::vector<std::string>& held)>;
using ImageHoldsAccess = std::function<void(const HeldKeysVisitor& visit)>;

// Survey, select, and remove each victim that is still not held. Blocking: run it on the blocking pool.
void evict_cached_images(const std::filesystem::path& images_dir, const ImageHoldsAccess& holds);

// Removes what a crash left in the images directory (at start, before any pull): every "staging-" directory,
// every temporary of a configuration ("<key>.image-config.json.tmp-<uuid>"), and every image without its stored
// configuration (WARN), which its next open then pulls again. Blocking: run it on the blocking pool.
void sweep_staging_dirs(const std::filesystem::path& images_dir);

// `path` itself when it exists (links followed), else its nearest existing ancestor; "/" when none exists.
std::filesystem::path nearest_existing_ancestor(const std::filesystem::path& path);

// Pulls a reference into a directory; `image::pull_image` in the daemon.
using ImagePuller =
    std::function<boost::asio::awaitable<image::ImageConfig>(std::string reference, std::filesystem::path dest)>;

// What the image step of a container open needs. Copies share the pull limit.
struct ImageCache {
  ImageCache(std::filesystem::path images_dir, async::Semaphore pull_limit, ImageHoldsAccess holds);

  std::filesystem::path images_dir;
  async::Semaphore pull_limit;  // the tier's `image_pull_limit`
  ImageHoldsAccess holds;
  ImagePuller pull;                                                       // default: image::pull_image
  std::function<std::uint64_t(const std::filesystem::path&)> free_bytes;  // default: disk_free_bytes
  std::function<std::uint64_t()> floor_bytes;                             // default: pull_floor_bytes
  std::chrono::steady_clock::duration pull_deadline = image_pull_deadline;
};

// The directory of `image` (the open request's text) in the cache: at once when cached with its configuration;
// otherwise, with one pull permit held throughout, after eviction, the free-space floor check and a pull into a
// fresh staging directory published under the image's key, its configuration stored first. An image found
// without its configuration is a WARN, and is moved out of the cache (removed unless another workspace holds
// it) and pulled again. The caller has recorded its hold on the key beforehand. Throws BackendError: DiskFloor,
// ImagePull (the pull's error, or "pull exceeded {}s"), Process (staging, the configuration, or publish).
// The survey, eviction and every tree removal run on the blocking pool, never on the caller's thread.
boost::asio::awaitable<std::filesystem::path> obtain_cached_image(ImageCache cache, std::string image);

}  // namespace wardend::sandbox
