#include "image/pull.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "base/async/blocking.hpp"
#include "base/fs.hpp"
#include "base/json/read.hpp"
#include "base/log.hpp"
#include "image/error.hpp"
#include "image/reference.hpp"
#include "image/registry.hpp"
#include "image/unpack.hpp"

namespace wardend::image {

namespace {

constexpr std::string_view target = "daemon_image::client";

// The entry an index offers for the pull's platform (the first, in document order), or the
// "it offers [...]" refusal naming every platform the index has.
std::string choose_platform_entry(const ImageIndex& index) {
  for (const auto& entry : index.manifests) {
    if (entry.platform && entry.platform->os == pull_platform_os &&
        entry.platform->architecture == pull_platform_architecture) {
      return entry.digest;
    }
  }
  std::string offered;
  for (const auto& entry : index.manifests) {
    if (!entry.platform) continue;
    if (!offered.empty()) offered += ", ";
    offered += entry.platform->os;
    offered += '/';
    offered += entry.platform->architecture;
  }
  throw ImageError::bad_manifest(fmt::format("this image has no {}/{} build; it offers [{}]", pull_platform_os,
                                             pull_platform_architecture, offered));
}

// The trimmed media type before any parameters, as the refusal names it.
std::string_view bare_media_type(std::string_view media_type) {
  media_type = media_type.substr(0, media_type.find(';'));
  constexpr std::string_view blanks = " \t\r\n\f\v";
  std::size_t first = media_type.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  std::size_t last = media_type.find_last_not_of(blanks);
  return media_type.substr(first, last - first + 1);
}

// Runs the layer step, turning what it throws into an ImageError.
void apply_layer(const LayerStep& step, const std::filesystem::path& dest, const std::string& media_type,
                 const BlobFile& blob, LayerCounters& counters) {
  try {
    step(dest, media_type, blob, counters);
  } catch (const ImageError&) {
    throw;
  } catch (const std::exception& e) {
    if (int errnum = fs::os_errnum(std::current_exception()); errnum != 0) throw ImageError::io(errnum);
    throw ImageError::unpack(e.what());
  }
}

// The readers of the pull's documents with its refusals.
ImageIndex read_index_document(std::string_view body) {
  try {
    return read_image_index(body);
  } catch (const json::ReadError& e) {
    throw ImageError::bad_manifest(fmt::format("unparseable index: {}", e.message()));
  }
}

Manifest read_manifest_document(std::string_view body) {
  try {
    return read_manifest(body);
  } catch (const json::ReadError& e) {
    throw ImageError::bad_manifest(fmt::format("unparseable manifest: {}", e.message()));
  }
}

ConfigBlob read_config_document(std::string_view body) {
  try {
    return read_config_blob(body);
  } catch (const json::ReadError& e) {
    throw ImageError::bad_manifest(fmt::format("image config is not a JSON document: {}", e.message()));
  }
}

void create_destination(const std::filesystem::path& dest) {
  try {
    fs::make_directories(dest);
  } catch (const fs::OsError& e) {
    throw ImageError::io(e.errnum());
  }
}

}  // namespace

void unpack_layer_step(const std::filesystem::path& dest, const std::string& media_type, const BlobFile& blob,
                       LayerCounters& counters) {
  UnpackCounters shared{counters.uncompressed_bytes, counters.objects};
  // (the counters are written back however the layer ends: a failed layer's writes still count)
  struct WriteBack {
    UnpackCounters& from;
    LayerCounters& to;
    ~WriteBack() {
      to.uncompressed_bytes = from.bytes;
      to.objects = from.objects;
    }
  } write_back{shared, counters};
  unpack_layer(dest, media_type, blob.fd.get(), blob.size, shared);
}

void store_layer_blob(const std::filesystem::path& dest, const std::string& /*media_type*/, const BlobFile& blob,
                      LayerCounters& /*counters*/) {
  const std::filesystem::path dir = dest / "blobs" / "sha256";
  fs::make_directories(dir);
  const std::filesystem::path target = dir / blob.sha256;
  // The unnamed file is given the name, without a copy; a name taken already (the same blob twice, or a link an
  // earlier layer left) gets the bytes written over it as a file's, never through a link. A blob file made
  // without O_TMPFILE cannot be linked (ENOENT): it is copied too.
  const std::string self = fmt::format("/proc/self/fd/{}", blob.fd.get());
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) return;
  if (errno != EEXIST && errno != ENOENT) throw fs::OsError(errno);
  fs::UniqueFd fd = fs::open_file(target, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
  loff_t from = 0;
  while (static_cast<std::uint64_t>(from) < blob.size) {
    ssize_t n = ::copy_file_range(blob.fd.get(), &from, fd.get(), nullptr, blob.size - from, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw fs::OsError(errno);
    if (n == 0) throw fs::OsError(EIO);  // the file is shorter than the bytes written to it
  }
}

boost::asio::awaitable<ImageConfig> pull_image(std::string reference, std::filesystem::path dest,
                                               LayerStep layer_step) {
  ImageReference parsed = parse_image_reference(reference);
  // Before any client exists: a blocked registry is never even resolved.
  refuse_blocked_registry(parsed);
  RegistryClient client = make_registry_client();
  const std::string api_host(registry_api_host(parsed.registry));

  log::info(target, "pulling image",
            {{"reference", reference}, {"registry", parsed.registry}, {"arch", pull_platform_architecture}});

  std::string current(parsed.reference_text());
  std::optional<Manifest> manifest;
  for (std::size_t hops = 1; !manifest; ++hops) {
    const std::string url = fmt::format("https://{}/v2/{}/manifests/{}", api_host, parsed.repository, current);
    const std::string what = fmt::format("manifest {}", current);
    RegistryBody body =
        co_await registry_get(client, url, api_host, manifest_accept_header(), document_body_bound, what);
    if (current.size() >= 7 && current.starts_with("sha256:")) verify_digest(body.bytes, current);

    const std::string media_type = body.content_type.value_or("");
    switch (classify_media_type(media_type)) {
      case MediaKind::Unsupported:
        throw ImageError::bad_manifest(
            fmt::format("unsupported media type {}", log::quote(bare_media_type(media_type))));
      case MediaKind::Index: {
        // The platform is looked for even in the last document allowed: its refusal says more.
        current = choose_platform_entry(read_index_document(body.bytes));
        if (hops >= manifest_document_limit) {
          throw ImageError::bad_manifest(fmt::format("gave up after {} index hops; the registry may be looping",
                                                     manifest_document_limit));
        }
        break;
      }
      case MediaKind::Manifest:
        manifest = read_manifest_document(body.bytes);
        break;
    }
  }

  const std::size_t layer_count = manifest->layers.size();
  if (layer_count == 0) {
    throw ImageError::bad_manifest("the manifest has no layers; this would produce an empty rootfs");
  }
  if (layer_count > manifest_layer_limit) {
    throw ImageError::bad_manifest(
        fmt::format("image declares {} layers; refusing more than {}", layer_count, manifest_layer_limit));
  }

  create_destination(dest);

  LayerCounters counters;
  for (std::size_t i = 0; i < layer_count; ++i) {
    const Descriptor& layer = manifest->layers[i];
    log::debug(target, "fetching layer", {{"layer", i + 1}, {"of", layer_count}, {"digest", layer.digest}});
    // One blob file at a time, in the destination's filesystem (its space is what the pull's disk floor
    // protects); it goes with its descriptor before the next request.
    BlobFile blob = co_await fetch_blob_to_file(client, api_host, parsed.repository, layer.digest, dest);
    // On the blocking pool, and waited for to its end even by a cancelled pull: a layer is never left being
    // written while the caller removes the destination.
    auto apply = [&] { apply_layer(layer_step, dest, layer.media_type, blob, counters); };
    co_await async::run_blocking_to_end(apply);
  }

  ImageConfig config;
  if (manifest->config) {
    // A document, bounded like the manifest; read on the blocking pool, as a tree from a few MiB of JSON
    // takes a while to build.
    std::string blob = co_await fetch_blob(client, api_host, parsed.repository, manifest->config->digest,
                                           document_body_bound, "image config");
    auto read = [blob = std::move(blob)] { return to_image_config(read_config_document(blob).config); };
    config = co_await async::run_blocking(std::move(read));
  }

  log::info(target, "image ready",
            {{"reference", reference},
             {"layers", layer_count},
             {"bytes", counters.uncompressed_bytes},
             {"env_entries", config.env.size()},
             {"dest", dest}});
  co_return config;
}

}  // namespace wardend::image
