// The JSON documents a registry serves (image indexes, image manifests, the image configuration blob), what
// is taken from each, the media types that classify a registry answer, and `ImageConfig`: what an image
// contributes to a workspace, kept by the image cache beside each cached image in its stored form.
//
// Every reader follows the shared strict rules of base/json: one JSON value with only white space around it,
// keys matched case-sensitively, unknown keys skipped, a known key given twice, a required key missing or a
// value of the wrong type refused. A refusal is a json::ReadError whose message names the key or the expected
// type and the place in the document; callers put that message into their own error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/read.hpp"

namespace wardend::image {

// A reference to a blob.
struct Descriptor {
  std::string media_type;  // "mediaType", empty when absent
  std::string digest;      // "digest", required
  std::uint64_t size = 0;  // "size", 0 when absent
  friend bool operator==(const Descriptor&, const Descriptor&) = default;
};

struct Manifest {
  std::optional<Descriptor> config;
  std::vector<Descriptor> layers;  // in document order
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

struct Platform {
  std::string os;
  std::string architecture;
  std::optional<std::string> variant;
  friend bool operator==(const Platform&, const Platform&) = default;
};

// What an entry points to is classified by the answer fetching it returns, so its own media type is not read.
struct IndexEntry {
  std::string digest;
  std::optional<Platform> platform;
  friend bool operator==(const IndexEntry&, const IndexEntry&) = default;
};

struct ImageIndex {
  std::vector<IndexEntry> manifests;  // in document order
  friend bool operator==(const ImageIndex&, const ImageIndex&) = default;
};

// The "config" object of an image configuration document.
struct InnerConfig {
  std::vector<std::string> env;  // "Env": absent is empty, null is refused
  std::optional<std::string> working_dir;
  std::optional<std::string> user;
  friend bool operator==(const InnerConfig&, const InnerConfig&) = default;
};

// The image configuration document (the blob a manifest's "config" names).
struct ConfigBlob {
  std::optional<InnerConfig> config;
  friend bool operator==(const ConfigBlob&, const ConfigBlob&) = default;
};

// What an image contributes to a workspace.
struct ImageConfig {
  std::vector<std::string> env;  // NAME=value, in image order
  std::optional<std::string> working_dir;
  std::optional<std::string> user;
  friend bool operator==(const ImageConfig&, const ImageConfig&) = default;
};

// Readers of a whole answer body; each throws json::ReadError.
Manifest read_manifest(std::string_view body);
ImageIndex read_image_index(std::string_view body);
ConfigBlob read_config_blob(std::string_view body);
// The optional "config" object of an image configuration document.
std::optional<InnerConfig> read_image_config(std::string_view body);
// One descriptor inside a document being read.
Descriptor read_descriptor(const json::Reader& reader, const json::Value& value);

// The environment entries that hold a "=", in order; an empty working directory or user is none; no "config"
// object gives the empty configuration.
ImageConfig to_image_config(const std::optional<InnerConfig>& inner);

enum class MediaKind : std::uint8_t { Index, Manifest, Unsupported };

// The kind of a registry answer by its media type: parameters after the first ";" dropped, surrounding white
// space trimmed, then compared exactly (letter case included).
MediaKind classify_media_type(std::string_view media_type);

// The Accept header of every manifest or index request: the four media types this side reads.
std::string manifest_accept_header();

// The stored form: two-blank indentation, members "env", "working_dir", "user" in that order, an absent
// working directory or user as null, no final line break.
std::string image_config_text(const ImageConfig& config);
// Reads the stored form back: an absent "env" is empty, an absent or null "working_dir" or "user" is none.
// Throws json::ReadError.
ImageConfig read_stored_image_config(std::string_view text);

}  // namespace wardend::image
