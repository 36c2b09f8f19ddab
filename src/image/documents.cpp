/*
 * Reads registry documents and the stored image configuration with base/json. Each struct is
 * described by a constant table of keys that json::Reader::record walks, calling back with the
 * position of every key present so that a switch fills the matching member. Absent keys leave the
 * member's default, and optional values go through Reader::optional so that JSON null reads as
 * none. to_image_config narrows a document's inner config to what a workspace takes, and
 * image_config_text writes the stored form that read_stored_image_config reads back with the same
 * keys in the same order.
 */
#include "image/documents.hpp"

#include <array>

#include "base/json/write.hpp"
#include "base/text.hpp"

namespace wardend::image {
namespace {

constexpr std::string_view oci_index = "application/vnd.oci.image.index.v1+json";
constexpr std::string_view docker_manifest_list = "application/vnd.docker.distribution.manifest.list.v2+json";
constexpr std::string_view oci_manifest = "application/vnd.oci.image.manifest.v1+json";
constexpr std::string_view docker_manifest = "application/vnd.docker.distribution.manifest.v2+json";

// A field given only a name is required, as "digest" is; false makes it optional. The index passed
// to each record callback is the position in these arrays, so reordering a table without its
// switch swaps members.
constexpr json::Field descriptor_fields[] = {{"mediaType", false}, {"digest"}, {"size", false}};
constexpr json::Shape descriptor_shape{"struct Descriptor", descriptor_fields};
constexpr json::Field manifest_fields[] = {{"config", false}, {"layers", false}};
constexpr json::Shape manifest_shape{"struct Manifest", manifest_fields};
constexpr json::Field index_fields[] = {{"manifests", false}};
constexpr json::Shape index_shape{"struct ImageIndex", index_fields};
constexpr json::Field entry_fields[] = {{"digest"}, {"platform", false}};
constexpr json::Shape entry_shape{"struct IndexEntry", entry_fields};
constexpr json::Field platform_fields[] = {{"os", false}, {"architecture", false}, {"variant", false}};
constexpr json::Shape platform_shape{"struct Platform", platform_fields};
constexpr json::Field blob_fields[] = {{"config", false}};
constexpr json::Shape blob_shape{"struct Blob", blob_fields};
// The image document's capitalised keys; the stored form below names the same three values in
// snake case.
constexpr json::Field inner_fields[] = {{"Env", false}, {"WorkingDir", false}, {"User", false}};
constexpr json::Shape inner_shape{"struct Inner", inner_fields};
constexpr json::Field stored_fields[] = {{"env", false}, {"working_dir", false}, {"user", false}};
constexpr json::Shape stored_shape{"struct ImageConfig", stored_fields};

std::optional<std::string> optional_string(const json::Reader& r, const json::Value& v) {
  return r.optional(v, [&](const json::Value& s) { return r.string(s); });
}

Platform read_platform(const json::Reader& r, const json::Value& v) {
  Platform p;
  // An absent os or architecture stays an empty string.
  r.record(v, platform_shape, [&](std::size_t i, const json::Value& f) {
    switch (i) {
      case 0: p.os = r.string(f); break;
      case 1: p.architecture = r.string(f); break;
      case 2: p.variant = optional_string(r, f); break;
    }
  });
  return p;
}

IndexEntry read_entry(const json::Reader& r, const json::Value& v) {
  IndexEntry e;
  r.record(v, entry_shape, [&](std::size_t i, const json::Value& f) {
    if (i == 0) {
      e.digest = r.string(f);
    } else {
      // Index 1 is the only other field: platform, where null reads as none.
      e.platform = r.optional(f, [&](const json::Value& p) { return read_platform(r, p); });
    }
  });
  return e;
}

InnerConfig read_inner(const json::Reader& r, const json::Value& v) {
  InnerConfig c;
  r.record(v, inner_shape, [&](std::size_t i, const json::Value& f) {
    switch (i) {
      // Env goes through strings, which refuses null rather than reading it as empty.
      case 0: c.env = r.strings(f); break;
      case 1: c.working_dir = optional_string(r, f); break;
      case 2: c.user = optional_string(r, f); break;
    }
  });
  return c;
}

ConfigBlob read_blob_value(const json::Reader& r, const json::Value& v) {
  ConfigBlob b;
  // There is only one field, so its position is not needed.
  r.record(v, blob_shape, [&](std::size_t, const json::Value& f) {
    b.config = r.optional(f, [&](const json::Value& c) { return read_inner(r, c); });
  });
  return b;
}

std::optional<std::string> non_empty(const std::optional<std::string>& text) {
  // An empty string counts as absent, so "" never reaches the workspace as a directory or user.
  if (text && !text->empty()) return text;
  return std::nullopt;
}

json::Value optional_value(const std::optional<std::string>& text) {
  // None is written as JSON null, which read_stored_image_config reads back as none.
  return text ? json::Value(*text) : json::Value(nullptr);
}

}  // namespace

Descriptor read_descriptor(const json::Reader& r, const json::Value& v) {
  Descriptor d;
  r.record(v, descriptor_shape, [&](std::size_t i, const json::Value& f) {
    switch (i) {
      case 0: d.media_type = r.string(f); break;
      case 1: d.digest = r.string(f); break;
      case 2: d.size = r.integer<std::uint64_t>(f); break;
    }
  });
  return d;
}

Manifest read_manifest(std::string_view body) {
  return json::read_text(body, true, [](const json::Reader& r, const json::Value& v) {
    Manifest m;
    r.record(v, manifest_shape, [&](std::size_t i, const json::Value& f) {
      if (i == 0) {
        m.config = r.optional(f, [&](const json::Value& d) { return read_descriptor(r, d); });
      } else {
        // An absent "layers" leaves the vector empty.
        m.layers = r.array(f, [&](const json::Value& d) { return read_descriptor(r, d); });
      }
    });
    return m;
  });
}

ImageIndex read_image_index(std::string_view body) {
  return json::read_text(body, true, [](const json::Reader& r, const json::Value& v) {
    ImageIndex index;
    r.record(v, index_shape, [&](std::size_t, const json::Value& f) {
      index.manifests = r.array(f, [&](const json::Value& e) { return read_entry(r, e); });
    });
    return index;
  });
}

ConfigBlob read_config_blob(std::string_view body) { return json::read_text(body, true, read_blob_value); }

// Keeps only the inner object; the surrounding ConfigBlob exists just to carry it.
std::optional<InnerConfig> read_image_config(std::string_view body) { return read_config_blob(body).config; }

ImageConfig to_image_config(const std::optional<InnerConfig>& inner) {
  ImageConfig config;
  if (!inner) return config;
  // Example: ["PATH=/bin", "DEBUG"] keeps only "PATH=/bin"; any "=" qualifies, even a leading one.
  for (const std::string& entry : inner->env) {
    if (entry.find('=') != std::string::npos) config.env.push_back(entry);
  }
  config.working_dir = non_empty(inner->working_dir);
  config.user = non_empty(inner->user);
  return config;
}

MediaKind classify_media_type(std::string_view media_type) {
  // find gives npos when there is no ";", and substr then keeps the whole text;
  // "application/vnd.oci.image.manifest.v1+json; charset=utf-8" becomes the bare OCI manifest
  // type.
  std::string_view essence = text::trim_unicode_space(media_type.substr(0, media_type.find(';')));
  if (essence == oci_index || essence == docker_manifest_list) return MediaKind::Index;
  if (essence == oci_manifest || essence == docker_manifest) return MediaKind::Manifest;
  return MediaKind::Unsupported;
}

std::string manifest_accept_header() {
  std::string header;
  // Index types come before manifest types, joined by ", ".
  for (std::string_view type : {oci_index, docker_manifest_list, oci_manifest, docker_manifest}) {
    if (!header.empty()) header += ", ";
    header += type;
  }
  return header;
}

std::string image_config_text(const ImageConfig& config) {
  json::Array env(config.env.begin(), config.env.end());
  json::Object object;
  // The object keeps insertion order, which fixes the member order of the stored form.
  object.push_back({"env", json::Value(std::move(env))});
  object.push_back({"working_dir", optional_value(config.working_dir)});
  object.push_back({"user", optional_value(config.user)});
  return json::to_pretty_text(json::Value(std::move(object)));
}

ImageConfig read_stored_image_config(std::string_view text) {
  // Reads the same keys that image_config_text writes; an absent "env" stays empty.
  return json::read_text(text, true, [](const json::Reader& r, const json::Value& v) {
    ImageConfig c;
    r.record(v, stored_shape, [&](std::size_t i, const json::Value& f) {
      switch (i) {
        case 0: c.env = r.strings(f); break;
        case 1: c.working_dir = optional_string(r, f); break;
        case 2: c.user = optional_string(r, f); break;
      }
    });
    return c;
  });
}

}  // namespace wardend::image
