#include "image/unpack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "image/beneath.hpp"
#include "image/error.hpp"

namespace wardend::image {

namespace {

constexpr std::string_view kTarget = "daemon_image::unpack";
// File contents go to disk in runs as large as the guard hands out in place.
constexpr std::size_t kCopyChunk = 1 << 20;
constexpr std::string_view kOpaqueMarker = ".wh..wh..opq";
constexpr std::string_view kWhiteoutPrefix = ".wh.";

using Parts = std::vector<std::string_view>;

// The normal components of a relative entry path: empty and "." components are dropped, as they name no
// directory of their own.
Parts split_path(std::string_view path) {
  Parts parts;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

std::string join(const Parts& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  return out;
}

std::string os_text(int errnum) { return fs::describe_os_error(errnum); }

[[noreturn]] void fail(std::string text) { throw ImageError::unpack(std::move(text)); }

template <class F>
int retry_eintr(F&& call) {
  int rc;
  do {
    rc = call();
  } while (rc < 0 && errno == EINTR);
  return rc;
}

void apply_owner_and_mode(int fd, const EntryAttrs& attrs) {
  if (attrs.uid && attrs.gid) {
    auto id = [](std::uint64_t v) {
      return v > 0xFFFFFFFFULL ? static_cast<uid_t>(-1) : static_cast<uid_t>(v);
    };
    if (::fchown(fd, id(*attrs.uid), static_cast<gid_t>(id(*attrs.gid))) != 0) {
      int err = errno;
      log::debug(kTarget, "could not apply entry owner", {{"error", os_text(err)}, {"uid", *attrs.uid}, {"gid", *attrs.gid}});
    }
  }
  if (attrs.mode) {
    if (retry_eintr([&] { return ::fchmod(fd, static_cast<mode_t>(*attrs.mode & 07777)); }) != 0) {
      int err = errno;
      log::debug(kTarget, "could not set entry permissions", {{"error", os_text(err)}, {"mode", *attrs.mode}});
    }
  }
}

struct DeferredDir {
  std::string path;      // as the archive gives it, for the log
  std::string resolved;  // its components joined, "" for the destination itself
  std::size_t depth = 0;
  EntryAttrs attrs;
};

// The destination handle and the one cached parent directory. Every lookup resolves beneath the handle; the
// cache only saves repeating a lookup whose answer cannot have changed since.
class Rootfs {
 public:
  Rootfs(fs::UniqueFd root, UnpackCounters& counters) : root_(std::move(root)), counters_(counters) {}

  int fd() const { return root_.get(); }

  void count_object() {
    std::uint64_t& n = counters_.objects;
    if (n != std::numeric_limits<std::uint64_t>::max()) ++n;
    if (n > image_object_limit) {
      fail(fmt::format("image creates more than {} filesystem objects; refusing a possible inode-exhaustion attack",
                       image_object_limit));
    }
  }

  // Makes every missing directory along parts[0..count), counting each one made. Returns the descriptor of
  // the directory the whole prefix names (owned by this object, valid until the next call that changes the
  // cache), or minus the errno when something other than a reachable directory stands there.
  int make_dirs(const Parts& parts, std::size_t count, bool dotted) {
    if (count == 0) return root_.get();
    std::size_t common = 0;
    if (cache_valid_) {
      while (common < count && common < cached_.size() && cached_[common] == parts[common]) ++common;
      if (common == count && common == cached_.size()) return cached_fd_.get();
    }
    int cur = root_.get();
    int cur_error = 0;
    bool via_symlink = false;
    fs::UniqueFd owned;
    if (cache_valid_ && common == cached_.size()) {
      cur = cached_fd_.get();
      via_symlink = cached_via_symlink_;
    } else if (common > 0) {
      owned = resolve_dir(join(parts, common), via_symlink, cur_error);
      cur = owned.get();
    }
    for (std::size_t k = common; k < count; ++k) {
      if (cur_error != 0) {
        fail(fmt::format("cannot create {}: {}", quote_path(display(parts, k + 1, dotted)), os_text(cur_error)));
      }
      std::string name(parts[k]);
      fs::UniqueFd next;
      if (::mkdirat(cur, name.c_str(), 0777) == 0) {
        count_object();
        // Made just now, so it is a real directory: open it without following anything.
        int fd = retry_eintr([&] { return ::openat(cur, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
        if (fd < 0) cur_error = errno;
        next.reset(fd);
      } else if (errno == EEXIST) {
        // Present, of whatever type: a link to a directory inside the destination leads on; anything else
        // fails the next step.
        next = resolve_dir(join(parts, k + 1), via_symlink, cur_error);
      } else {
        int err = errno;
        fail(fmt::format("cannot create {}: {}", quote_path(display(parts, k + 1, dotted)), os_text(err)));
      }
      owned = std::move(next);
      cur = owned.get();
    }
    if (cur_error != 0) {
      forget();
      return -cur_error;
    }
    cached_.assign(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(count));
    cached_fd_ = std::move(owned);
    cached_via_symlink_ = via_symlink;
    cache_valid_ = true;
    return cached_fd_.get();
  }

  // The directory parts[0..count) names, making nothing: a borrowed descriptor (the root or the cache) or
  // one placed in `holder`; minus the errno when it cannot be reached.
  int existing_dir(const Parts& parts, std::size_t count, fs::UniqueFd& holder) {
    if (count == 0) return root_.get();
    if (cache_valid_ && cached_.size() == count && std::equal(cached_.begin(), cached_.end(), parts.begin())) {
      return cached_fd_.get();
    }
    int error = 0;
    bool via_symlink = false;
    holder = resolve_dir(join(parts, count), via_symlink, error);
    return holder ? holder.get() : -error;
  }

  // Something was removed: forget the cached directory. Comparing the removed path with the cached one is not
  // enough, as either may be reached through a symbolic link ("alias/.wh.e" removes "d/e" when alias -> d).
  void removed() { forget(); }

  // Only marks the cache stale: a caller may still hold its descriptor for the entry at hand.
  void forget() {
    cache_valid_ = false;
    cached_.clear();
  }

 private:
  static std::string display(const Parts& parts, std::size_t count, bool dotted) {
    return dotted ? "./" + join(parts, count) : join(parts, count);
  }

  // A directory beneath the root, tried first without any symbolic link so that the cache knows whether its
  // way depends on one.
  fs::UniqueFd resolve_dir(const std::string& path, bool& via_symlink, int& error) {
    int err = 0;
    fs::UniqueFd fd = beneath::open(root_.get(), path, O_PATH | O_DIRECTORY, 0, &err, true);
    if (fd) return fd;
    if (err == ELOOP) {
      fd = beneath::open(root_.get(), path, O_PATH | O_DIRECTORY, 0, &err);
      if (fd) {
        via_symlink = true;
        return fd;
      }
    }
    error = err;
    return fs::UniqueFd();
  }

  fs::UniqueFd root_;
  UnpackCounters& counters_;
  bool cache_valid_ = false;
  bool cached_via_symlink_ = false;
  std::vector<std::string> cached_;
  fs::UniqueFd cached_fd_;
};

// Removes whatever is at `parts` (a file, a link, or a directory with everything beneath it); never fails.
void remove_existing_path(Rootfs& root, const Parts& parts) {
  if (parts.empty()) return;
  fs::UniqueFd holder;
  int parent = root.existing_dir(parts, parts.size() - 1, holder);
  if (parent < 0) return;
  std::string name(parts.back());
  if (::unlinkat(parent, name.c_str(), 0) != 0) {
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      try {
        fs::remove_tree_at(parent, name);
      } catch (const fs::OsError&) {
        // best effort: what cannot be removed stays, and the entry written over it fails on its own
      }
    } else {
      ::unlinkat(parent, name.c_str(), 0);
    }
  }
  root.removed();
}

// A single unlink of what stands at the entry's own path before it is written; failures are of no interest.
void unlink_entry(Rootfs& root, int parent, const std::string& name) {
  if (parent >= 0 && ::unlinkat(parent, name.c_str(), 0) == 0) root.removed();
}

void finish_entry_dir(Rootfs& root, const DeferredDir& dir) {
  int err = 0;
  fs::UniqueFd fd = beneath::open(root.fd(), dir.resolved, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, &err);
  if (!fd) {
    log::debug(kTarget, "could not reopen a directory to set its mode", {{"error", os_text(err)}, {"path", text::lossy_utf8(dir.path)}});
    return;
  }
  apply_owner_and_mode(fd.get(), dir.attrs);
}

bool write_all(int fd, std::span<const std::byte> bytes, int& err) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    if (n == 0) {
      err = EIO;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

std::string type_text(char type) {
  if (type == '\0') return "\\0";
  auto byte = static_cast<unsigned char>(type);
  if (byte < 0x20 || byte >= 0x7F) return fmt::format("\\x{:02X}", byte);
  return std::string(1, type);
}

class LayerWriter {
 public:
  LayerWriter(Rootfs& root, TarReader& reader) : root_(root), reader_(reader) {}

  void entry(const TarEntry& e) {
    const std::string& path = e.path;
    if (path.find('\0') != std::string::npos) fail("unreadable entry path: the path holds a NUL byte");
    if (std::optional<std::string_view> reason = check_entry_path(path)) {
      fail(fmt::format("layer entry {} rejected: {}", quote_path(path), *reason));
    }
    if (std::optional<std::string> target = whiteout_target(path)) {
      remove_existing_path(root_, split_path(*target));
      return;
    }
    Parts parts = split_path(path);
    bool dotted = path.starts_with("./");
    switch (e.type) {
      case '0':
      case '\0':
      case '7':
        file(e, parts, dotted);
        break;
      case '1':
        hard_link(e, parts, dotted);
        break;
      case '2':
        symlink(e, parts, dotted);
        break;
      case '5':
        root_.make_dirs(parts, parts.size(), dotted);
        deferred_.push_back(DeferredDir{path, join(parts, parts.size()), parts.size(), entry_mode_owner(e.header)});
        break;
      default:
        log::warn(kTarget, "skipping an entry type images should not carry",
                  {{"path", text::lossy_utf8(path)}, {"other", type_text(e.type)}});
    }
  }

  // Deepest directories first, archive order among equals, so that a directory made read-only or
  // inaccessible does not stop the writing of what lies beneath it.
  void finish() {
    std::stable_sort(deferred_.begin(), deferred_.end(),
                     [](const DeferredDir& a, const DeferredDir& b) { return a.depth > b.depth; });
    for (const DeferredDir& dir : deferred_) finish_entry_dir(root_, dir);
  }

 private:
  static std::string last_name(const Parts& parts) { return parts.empty() ? std::string(".") : std::string(parts.back()); }

  // The parent of the entry, made as needed; the root when the path has no parent.
  int parent_of(const Parts& parts, bool dotted) {
    if (parts.size() <= 1) return root_.fd();
    return root_.make_dirs(parts, parts.size() - 1, dotted);
  }

  void file(const TarEntry& e, const Parts& parts, bool dotted) {
    int parent = parent_of(parts, dotted);
    root_.count_object();
    std::string name = last_name(parts);
    unlink_entry(root_, parent, name);
    if (parent < 0) fail(fmt::format("cannot create {}: {}", quote_path(e.path), os_text(-parent)));
    int raw = retry_eintr(
        [&] { return ::openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666); });
    if (raw < 0) {
      int err = errno;
      fail(fmt::format("cannot create {}: {}", quote_path(e.path), os_text(err)));
    }
    fs::UniqueFd fd(raw);
    for (;;) {
      std::span<const std::byte> chunk;
      try {
        chunk = reader_.read(kCopyChunk);
      } catch (const TarError& error) {
        fail(fmt::format("cannot write {}: {}", quote_path(e.path), error.message()));
      }
      if (chunk.empty()) break;
      int err = 0;
      if (!write_all(fd.get(), chunk, err)) fail(fmt::format("cannot write {}: {}", quote_path(e.path), os_text(err)));
    }
    apply_owner_and_mode(fd.get(), entry_mode_owner(e.header));
  }

  void hard_link(const TarEntry& e, const Parts& parts, bool dotted) {
    if (!e.link) fail(fmt::format("{} is a link to nothing", quote_path(e.path)));
    const std::string& target = *e.link;
    if (target.find('\0') != std::string::npos) fail("unreadable link target: the target holds a NUL byte");
    if (std::optional<std::string_view> reason = check_entry_path(target)) {
      fail(fmt::format("hard link {} -> {} rejected: target {}", quote_path(e.path), quote_path(target), *reason));
    }
    int parent = parent_of(parts, dotted);
    root_.count_object();
    std::string name = last_name(parts);
    unlink_entry(root_, parent, name);
    if (parent < 0) fail(fmt::format("cannot hard link {}: {}", quote_path(e.path), os_text(-parent)));
    // The target's parent resolves beneath the root too; its last component is linked as it is, so a link to
    // a symbolic link links the symbolic link.
    Parts target_parts = split_path(target);
    fs::UniqueFd holder;
    int target_parent = target_parts.size() <= 1 ? root_.fd() : root_.existing_dir(target_parts, target_parts.size() - 1, holder);
    if (target_parent < 0) fail(fmt::format("cannot hard link {}: {}", quote_path(e.path), os_text(-target_parent)));
    std::string target_name = last_name(target_parts);
    if (::linkat(target_parent, target_name.c_str(), parent, name.c_str(), 0) != 0) {
      int err = errno;
      fail(fmt::format("cannot hard link {}: {}", quote_path(e.path), os_text(err)));
    }
  }

  void symlink(const TarEntry& e, const Parts& parts, bool dotted) {
    if (!e.link) fail(fmt::format("{} is a symlink to nothing", quote_path(e.path)));
    const std::string& target = *e.link;
    if (target.find('\0') != std::string::npos) fail("unreadable symlink target: the target holds a NUL byte");
    int parent = parent_of(parts, dotted);
    root_.count_object();
    std::string name = last_name(parts);
    unlink_entry(root_, parent, name);
    if (parent < 0) fail(fmt::format("cannot link {}: {}", quote_path(e.path), os_text(-parent)));
    if (::symlinkat(target.c_str(), parent, name.c_str()) != 0) {
      int err = errno;
      fail(fmt::format("cannot link {}: {}", quote_path(e.path), os_text(err)));
    }
  }

  Rootfs& root_;
  TarReader& reader_;
  std::vector<DeferredDir> deferred_;
};

}  // namespace

EntryAttrs entry_mode_owner(std::span<const std::byte, tar_block_size> header) {
  EntryAttrs attrs;
  std::span<const std::byte> mode_field = header.subspan(100, 8);
  // The mode is octal text only; a value that does not fit 32 bits is no mode.
  if ((std::to_integer<unsigned>(mode_field[0]) & 0x80U) == 0) {
    std::optional<std::uint64_t> mode = parse_tar_number(mode_field);
    if (mode && *mode <= 0xFFFFFFFFULL) attrs.mode = static_cast<std::uint32_t>(*mode);
  }
  attrs.uid = parse_tar_number(header.subspan(108, 8));
  attrs.gid = parse_tar_number(header.subspan(116, 8));
  return attrs;
}

std::optional<std::string_view> check_entry_path(std::string_view path) {
  static_assert(image_path_depth_limit == 1024, "the reason below names the limit");
  if (path.starts_with('/')) return "is absolute";
  std::size_t depth = 0;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (part == "..") return "contains `..`";
    if (!part.empty() && part != "." && ++depth > image_path_depth_limit) return "is nested more than 1024 levels deep";
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return std::nullopt;
}

std::optional<std::string> whiteout_target(std::string_view path) {
  Parts parts = split_path(path);
  if (parts.empty()) return std::nullopt;
  std::string_view name = parts.back();
  if (!text::is_valid_utf8(name)) return std::nullopt;
  std::string parent = join(parts, parts.size() - 1);
  if (name == kOpaqueMarker) return parent;
  if (name.size() > 3 && name.starts_with(kWhiteoutPrefix)) {
    std::string_view hidden = name.substr(kWhiteoutPrefix.size());
    // ".wh.", ".wh.." and ".wh..." would name the directory itself or its parent: nothing to remove.
    if (hidden.empty() || hidden == "." || hidden == "..") return std::string();
    return parent.empty() ? std::string(hidden) : parent + "/" + std::string(hidden);
  }
  return std::nullopt;
}

std::string quote_path(std::string_view path) { return fs::quote_path(std::filesystem::path(std::string(path))); }

namespace {

// The layer's entries written into `dest` from a guard over its bytes (made here, so that a refusal to start
// reads as the unpack's).
template <class MakeGuard>
void unpack_from(const std::filesystem::path& dest, UnpackCounters& counters, MakeGuard make_guard) {
  std::optional<LayerGuard> guard;
  try {
    guard.emplace(make_guard());
  } catch (const TarError& error) {
    fail(fmt::format("unreadable entry: {}", error.message()));
  }
  int raw = retry_eintr([&] { return ::open(dest.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); });
  if (raw < 0) {
    int err = errno;
    fail(fmt::format("cannot open rootfs {}: {}", quote_path(dest.native()), os_text(err)));
  }
  Rootfs root(fs::UniqueFd(raw), counters);
  TarReader reader(*guard);
  LayerWriter writer(root, reader);
  TarEntry entry;
  for (;;) {
    bool more = false;
    try {
      more = reader.next(entry);
    } catch (const TarError& error) {
      fail(fmt::format("unreadable entry: {}", error.message()));
    }
    if (!more) break;
    writer.entry(entry);
  }
  writer.finish();
}

bool is_gzip_layer(std::string_view media_type) {
  return media_type.find("tar.gzip") != std::string_view::npos || media_type.ends_with("tar+gzip");
}

}  // namespace

void unpack_layer(const std::filesystem::path& dest, std::string_view media_type, std::span<const std::byte> blob,
                  UnpackCounters& counters) {
  bool gzip = is_gzip_layer(media_type);
  unpack_from(dest, counters, [&] {
    return gzip ? LayerGuard::gzip(blob, LayerGuard::default_allowance(blob.size()), counters.bytes)
                : LayerGuard::plain(blob, counters.bytes);
  });
}

void unpack_layer(const std::filesystem::path& dest, std::string_view media_type, int blob_fd,
                  std::uint64_t blob_size, UnpackCounters& counters) {
  ::posix_fadvise(blob_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  LayerSource source = [blob_fd, offset = off_t{0}](std::span<std::byte> into) mutable -> std::size_t {
    ssize_t n;
    do {
      n = ::pread(blob_fd, into.data(), into.size(), offset);
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw fs::OsError(errno);
    offset += n;
    return static_cast<std::size_t>(n);
  };
  bool gzip = is_gzip_layer(media_type);
  // The allowance is reckoned on the file's length as on a blob's: the same layer may expand as far either way.
  std::uint64_t allowance = LayerGuard::default_allowance(static_cast<std::size_t>(blob_size));
  unpack_from(dest, counters, [&] {
    return gzip ? LayerGuard::gzip_from(std::move(source), allowance, counters.bytes)
                : LayerGuard::plain_from(std::move(source), counters.bytes);
  });
}

}  // namespace wardend::image
