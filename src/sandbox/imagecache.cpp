#include "sandbox/imagecache.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <optional>
#include <span>
#include <utility>

#include "base/async/blocking.hpp"
#include "base/async/time.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "image/error.hpp"
#include "image/pull.hpp"
#include "image/registry.hpp"
#include "sandbox/error.hpp"
#include "sandbox/log_targets.hpp"
#include "sandbox/metrics.hpp"

namespace wardend::sandbox {

namespace {

constexpr std::string_view target = targets::imagecache;
constexpr std::string_view oci_target = targets::oci;
constexpr std::string_view run_target = "wardend::run";

// The bytes that every key starts from: a new unpack layout gets a new prefix and so a cache of its own.
constexpr std::string_view key_prefix{"unpack-layout-v2\0", 17};

bool is_cache_key(std::string_view name) {
  return name.size() == 64 &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

using fs::quote_path;

bool is_dir(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A directory stream that owns its descriptor.
class DirStream {
 public:
  explicit DirStream(int fd) : dir_(fd >= 0 ? ::fdopendir(fd) : nullptr) {
    if (fd >= 0 && dir_ == nullptr) ::close(fd);
  }
  DirStream(DirStream&& other) noexcept : dir_(std::exchange(other.dir_, nullptr)) {}
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  DirStream& operator=(DirStream&&) = delete;
  ~DirStream() {
    if (dir_ != nullptr) ::closedir(dir_);
  }

  explicit operator bool() const { return dir_ != nullptr; }
  int fd() const { return ::dirfd(dir_); }
  // The next name other than "." and "..", or none at the end (or on a read error).
  std::optional<std::string> next() {
    for (;;) {
      errno = 0;
      dirent* entry = ::readdir(dir_);
      if (entry == nullptr) return std::nullopt;
      std::string_view name = entry->d_name;
      if (name != "." && name != "..") return std::string(name);
    }
  }

 private:
  DIR* dir_ = nullptr;
};

int open_directory_at(int parent, const char* name, bool follow) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  int fd = -1;
  do {
    fd = ::openat(parent, name, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}


// Removes `path` and, when it is a directory (never through a link), everything beneath it; 0 when removed
// (or absent), else the error the link-safe walk stopped at.
int remove_tree(const std::filesystem::path& path) {
  try {
    fs::remove_tree(path);
    return 0;
  } catch (const fs::OsError& e) {
    return e.errnum();
  }
}

std::filesystem::path fresh_staging_path(const std::filesystem::path& images_dir) {
  return images_dir / (std::string(image_staging_prefix) + Uuid::random_v4().to_string());
}

// The images directory (0700: the cached trees are the daemon's alone) and a fresh staging directory in it.
std::filesystem::path create_staging_dir(const std::filesystem::path& images_dir) {
  const std::filesystem::path staging = fresh_staging_path(images_dir);
  int err = 0;
  try {
    if (images_dir.has_parent_path()) fs::make_directories(images_dir.parent_path());
  } catch (const fs::OsError& e) {
    err = e.errnum();
  }
  if (err == 0 && ::mkdir(images_dir.c_str(), 0700) != 0 && errno != EEXIST) err = errno;
  if (err == 0 && ::mkdir(staging.c_str(), 0777) != 0) err = errno;
  if (err != 0) {
    throw BackendError::process(
        fmt::format("creating image staging {}: {}", quote_path(staging), fs::describe_os_error(err)));
  }
  return staging;
}

// Removes a staging tree when the pull that owns it ends without publishing it, however it ends. The tree
// can be large or deep (a hostile layer makes a long chain of directories in seconds), so it is removed on
// the blocking pool: awaited by `discard`, and handed to the pool unawaited when the owner is released
// without it (a cancelled open).
class StagingDir {
 public:
  explicit StagingDir(std::filesystem::path path) : path_(std::move(path)) {}
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;
  ~StagingDir() {
    if (!path_.empty()) async::BlockingPool::shared().submit([path = std::move(path_)] { remove_tree(path); });
  }

  const std::filesystem::path& path() const { return path_; }
  // Removes the tree and waits for it; a cancellation is seen after the removal.
  boost::asio::awaitable<void> discard() {
    std::filesystem::path path = std::exchange(path_, {});
    auto job = [path] { remove_tree(path); };
    if (!path.empty()) co_await async::run_blocking_to_end(std::move(job));
  }
  void keep() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

// Whether the stored configuration stands beside the image directory. An image is whole only with it: without
// it, a workspace would run with the bare default environment and no working directory.
bool has_stored_config(const std::filesystem::path& image_dir) {
  struct stat st {};
  return ::lstat(image_config_path(image_dir).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// "<key>.image-config.json.tmp-<uuid>": a configuration on its way to its rename.
bool is_config_temporary(std::string_view name) {
  return name.find(".image-config.json.tmp-") != std::string_view::npos;
}

// Takes a cached image that has lost its configuration out of the cache, so that it is pulled again: moved to a
// fresh "staging-" name under the holds lock while it still has no configuration, then removed unless another
// workspace holds its key (a container may still run on it; the next start's sweep removes it then). Throws
// BackendError Process when it cannot be moved. Blocking.
void drop_image_without_config(const std::filesystem::path& image_dir, const ImageHoldsAccess& holds) {
  const std::filesystem::path doomed = fresh_staging_path(image_dir.parent_path());
  const std::string key = image_dir.filename();
  bool moved = false;
  bool shared = false;
  int err = 0;
  holds([&](const std::vector<std::string>& keys) {
    if (!is_dir(image_dir) || has_stored_config(image_dir)) return;
    // The caller's own hold is one of them.
    shared = std::count(keys.begin(), keys.end(), key) > 1;
    moved = ::rename(image_dir.c_str(), doomed.c_str()) == 0;
    if (!moved) err = errno;
  });
  if (err != 0) {
    throw BackendError::process(fmt::format("cannot take the cached image {} without its configuration out of the "
                                            "cache: {}",
                                            quote_path(image_dir), fs::describe_os_error(err)));
  }
  if (moved && !shared) remove_tree(doomed);
}

std::int64_t seconds_since_epoch(const struct stat& st) { return st.st_mtim.tv_sec < 0 ? 0 : st.st_mtim.tv_sec; }

}  // namespace

std::string image_cache_key(std::string_view reference) {
  std::string input(key_prefix);
  input.append(reference);
  return image::sha256_hex(input);
}

std::filesystem::path image_config_path(const std::filesystem::path& image_dir) {
  std::string name = image_dir.filename().native();
  if (!text::is_valid_utf8(name)) name = "image";
  return image_dir.parent_path() / (name + ".image-config.json");
}

void touch_last_used(const std::filesystem::path& image_dir) {
  int err = 0;
  fs::UniqueFd dir(open_directory_at(AT_FDCWD, image_dir.c_str(), true));
  if (!dir) {
    err = errno;
  } else {
    // Non-blocking: a FIFO standing there must not hang the open.
    fs::UniqueFd file(
        ::openat(dir.get(), ".last-used", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    if (!file || ::futimens(file.get(), nullptr) != 0) err = errno;
  }
  if (err != 0) {
    log::debug(target, "could not record image use", {{"error", fs::describe_os_error(err)}, {"image_dir", image_dir}});
  }
}

void write_image_config(const std::filesystem::path& image_dir, const image::ImageConfig& config) {
  const std::filesystem::path path = image_config_path(image_dir);
  std::string temp_name = path.filename().native();
  temp_name.resize(temp_name.size() - 4);  // "json"
  temp_name += "json.tmp-" + Uuid::random_v4().to_string();
  const std::filesystem::path temp = path.parent_path() / temp_name;

  const std::string text = image::image_config_text(config);
  {
    fs::UniqueFd fd = fs::open_file(temp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
    fs::write_all(fd.get(), std::as_bytes(std::span(text.data(), text.size())));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    throw fs::OsError(err);
  }
}

std::uint64_t dir_size(const std::filesystem::path& dir) { return fs::measure_tree(dir).bytes; }

std::vector<CachedImage> survey_image_cache(const std::filesystem::path& images_dir) {
  std::vector<CachedImage> images;
  DirStream stream(open_directory_at(AT_FDCWD, images_dir.c_str(), true));
  if (!stream) return images;
  while (auto name = stream.next()) {
    // Only keys: never a pull in progress, an eviction on its way out, or the tier's own "default-empty".
    if (!is_cache_key(*name)) continue;
    const std::filesystem::path path = images_dir / *name;
    struct stat dir_st {};
    if (::stat(path.c_str(), &dir_st) != 0 || !S_ISDIR(dir_st.st_mode)) continue;

    const fs::TreeSize size = fs::measure_tree(path);
    CachedImage image{*name, size.bytes, 0, size.unreadable == 0};
    if (!image.measured) {
      log::warn(target, "a cached image could not be measured in full; it is evicted first",
                {{"image_dir", path}, {"unreadable", size.unreadable}, {"counted_bytes", size.bytes}});
    }
    struct stat used {};
    fs::UniqueFd dir(open_directory_at(AT_FDCWD, path.c_str(), true));
    if (dir && ::fstatat(dir.get(), ".last-used", &used, AT_SYMLINK_NOFOLLOW) == 0) {
      image.last_used = seconds_since_epoch(used);
    } else {
      image.last_used = seconds_since_epoch(dir_st);
    }
    images.push_back(std::move(image));
  }
  return images;
}

std::vector<std::string> select_eviction_victims(std::vector<CachedImage> images,
                                                 const std::vector<std::string>& in_use) {
  std::uint64_t total = 0;
  bool all_measured = true;
  for (const auto& image : images) {
    total += image.size;
    all_measured = all_measured && image.measured;
  }
  std::vector<std::string> victims;
  if (total <= image_cache_budget_bytes && all_measured) return victims;

  std::erase_if(images, [&in_use](const CachedImage& image) {
    return std::find(in_use.begin(), in_use.end(), image.name) != in_use.end();
  });
  std::sort(images.begin(), images.end(), [](const CachedImage& a, const CachedImage& b) {
    if (a.measured != b.measured) return !a.measured;
    if (a.last_used != b.last_used) return a.last_used < b.last_used;
    return a.name < b.name;
  });
  for (const auto& image : images) {
    if (image.measured && total <= image_cache_budget_bytes) break;
    victims.push_back(image.name);
    total -= image.size;
  }
  return victims;
}

void evict_cached_images(const std::filesystem::path& images_dir, const ImageHoldsAccess& holds) {
  std::vector<CachedImage> images = survey_image_cache(images_dir);
  std::vector<std::string> in_use;
  holds([&in_use](const std::vector<std::string>& held) { in_use = held; });

  for (const auto& name : select_eviction_victims(std::move(images), in_use)) {
    const std::filesystem::path victim = images_dir / name;
    const std::filesystem::path doomed = fresh_staging_path(images_dir);
    bool held = false;
    int err = 0;
    // Checked and moved aside under the holds lock: an open that records its hold afterwards no longer finds
    // the image, and pulls it again instead of using a tree being deleted.
    holds([&](const std::vector<std::string>& keys) {
      held = std::find(keys.begin(), keys.end(), name) != keys.end();
      if (!held && ::rename(victim.c_str(), doomed.c_str()) != 0) err = errno;
    });
    if (held) {
      log::debug(target, "not evicting: the image became in-use during the survey", {{"key", name}});
      continue;
    }
    if (err != 0) {
      log::warn(target, "could not evict a cached image", {{"error", fs::describe_os_error(err)}, {"victim", victim}});
      continue;
    }
    ::unlink(image_config_path(victim).c_str());
    // What cannot be deleted now is out of the cache all the same; the next start's sweep removes it.
    if (int removed = remove_tree(doomed); removed != 0) {
      log::warn(target, "could not evict a cached image",
                {{"error", fs::describe_os_error(removed)}, {"victim", victim}});
      continue;
    }
    log::info(target, "evicted a cached image to stay within budget", {{"victim", victim}});
  }
}

void sweep_staging_dirs(const std::filesystem::path& images_dir) {
  std::vector<std::string> names;
  {
    DirStream stream(open_directory_at(AT_FDCWD, images_dir.c_str(), true));
    if (!stream) return;
    while (auto name = stream.next()) names.push_back(std::move(*name));
  }
  for (const auto& name : names) {
    const std::filesystem::path path = images_dir / name;
    if (is_cache_key(name)) {
      // Published before its configuration by an earlier version, or its configuration removed by hand.
      if (!is_dir(path) || has_stored_config(path)) continue;
      log::warn(run_target, "a cached image has no configuration; removing it, so that its next open pulls it again",
                {{"path", path}});
      remove_tree(path);
      continue;
    }
    if (!text::is_valid_utf8(name)) continue;
    if (is_config_temporary(name)) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      log::info(run_target, "removing a half-written image configuration", {{"path", path}});
      ::unlink(path.c_str());
      continue;
    }
    if (!name.starts_with(image_staging_prefix) || !is_dir(path)) continue;
    log::info(run_target, "reaping a half-written image pull", {{"path", path}});
    remove_tree(path);
  }
}

std::filesystem::path nearest_existing_ancestor(const std::filesystem::path& path) {
  std::filesystem::path p = path;
  while (!p.empty()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return p;
    std::filesystem::path parent = p.parent_path();
    if (parent == p) break;
    p = std::move(parent);
  }
  return "/";
}

ImageCache::ImageCache(std::filesystem::path images_dir, async::Semaphore pull_limit, ImageHoldsAccess holds)
    : images_dir(std::move(images_dir)),
      pull_limit(std::move(pull_limit)),
      holds(std::move(holds)),
      pull([](std::string reference, std::filesystem::path dest) {
        return image::pull_image(std::move(reference), std::move(dest), image::unpack_layer_step);
      }),
      free_bytes([](const std::filesystem::path& path) { return disk_free_bytes(path); }),
      floor_bytes([] { return pull_floor_bytes(); }) {}

boost::asio::awaitable<std::filesystem::path> obtain_cached_image(ImageCache cache, std::string image) {
  const std::filesystem::path image_dir = cache.images_dir / image_cache_key(image);
  const bool present = is_dir(image_dir);
  if (present && has_stored_config(image_dir)) {
    log::debug(oci_target, "using the cached image", {{"image", image}, {"cached", image_dir}});
    touch_last_used(image_dir);
    co_return image_dir;
  }
  if (present) {
    log::warn(oci_target, "a cached image has lost its configuration; pulling it again",
              {{"image", image}, {"cached", image_dir}});
  }

  // In arrival order, for as long as it takes; the cache is not looked at again after the wait, but for an image
  // that lost its configuration: another open may have pulled it again meanwhile.
  async::Semaphore::Permit permit = co_await cache.pull_limit.acquire();
  if (present) {
    if (is_dir(image_dir) && has_stored_config(image_dir)) {
      touch_last_used(image_dir);
      co_return image_dir;
    }
    auto drop = [image_dir, holds = cache.holds] { drop_image_without_config(image_dir, holds); };
    co_await async::run_blocking_to_end(std::move(drop));
  }

  // The survey walks every cached tree and a victim may be large: both stay off the runtime's threads.
  auto evict = [images_dir = cache.images_dir, holds = cache.holds] { evict_cached_images(images_dir, holds); };
  co_await async::run_blocking_to_end(std::move(evict));

  const std::uint64_t free = cache.free_bytes(nearest_existing_ancestor(cache.images_dir));
  const std::uint64_t floor = cache.floor_bytes();
  if (free < floor) throw BackendError::disk_floor(image, free, floor, image_pull_permits);

  StagingDir staging(create_staging_dir(cache.images_dir));
  std::optional<image::ImageConfig> config;
  std::string pull_error;
  try {
    auto pulled = co_await async::within(cache.pull_deadline, cache.pull(image, staging.path()));
    if (pulled) {
      config = std::move(*pulled);
    } else {
      pull_error = fmt::format(
          "pull exceeded {}s", std::chrono::duration_cast<std::chrono::seconds>(cache.pull_deadline).count());
    }
  } catch (const image::ImageError& e) {
    pull_error = e.message();
  }
  if (!config) {
    co_await staging.discard();
    throw BackendError::image_pull(image, pull_error);
  }

  // The configuration goes first: an image directory is never without it, even when the daemon is killed
  // between the two renames (a configuration left without its image is written over by the next pull).
  std::optional<std::string> config_error;
  try {
    write_image_config(image_dir, *config);
  } catch (const std::exception& e) {
    config_error = e.what();
  }
  if (config_error) {
    co_await staging.discard();
    throw BackendError::process(fmt::format("cannot store the configuration of the pulled image at {}: {}",
                                            quote_path(image_config_path(image_dir)), *config_error));
  }

  if (::rename(staging.path().c_str(), image_dir.c_str()) != 0) {
    const int err = errno;
    co_await staging.discard();
    // Another open published the same image meanwhile: use that one.
    if (!is_dir(image_dir)) {
      throw BackendError::process(fmt::format("cannot publish the pulled image to {}: {}", quote_path(image_dir),
                                              fs::describe_os_error(err)));
    }
  } else {
    staging.keep();
  }

  touch_last_used(image_dir);
  co_return image_dir;
}

}  // namespace wardend::sandbox
