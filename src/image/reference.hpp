// Image references: the text an open request names its image by (team/app:1.2) parsed into the registry to
// ask, the repository on it and a tag or a digest. The parse checks structure only (separators, empty parts,
// ".." components, the exact digest form), applies no character set and never changes letter case.
#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace wardend::image {

// The default registry as references name it, and the host that serves its distribution API.
inline constexpr std::string_view default_registry = "docker.io";
inline constexpr std::string_view default_registry_api_host = "registry-1.docker.io";
inline constexpr std::string_view default_tag = "latest";

struct ImageTag {
  std::string name;
  friend bool operator==(const ImageTag&, const ImageTag&) = default;
};

// "sha256:" and 64 hexadecimal digits, kept as written (upper-case digits included).
struct ImageDigest {
  std::string text;
  friend bool operator==(const ImageDigest&, const ImageDigest&) = default;
};

struct ImageReference {
  std::string registry;    // as written (host, optionally ":port"), or `default_registry`
  std::string repository;  // one or more "/"-separated components
  std::variant<ImageTag, ImageDigest> reference;

  // The tag or the digest, as the last segment of a manifest URL takes it.
  std::string_view reference_text() const;

  friend bool operator==(const ImageReference&, const ImageReference&) = default;
};

// Parses the reference text as received (surrounding Unicode white space is ignored). Throws ImageError
// (bad reference) naming what is wrong.
ImageReference parse_image_reference(std::string_view text);

// The host serving `registry`'s API: the default registry's API host for exactly `default_registry`, any
// other text unchanged.
std::string_view registry_api_host(std::string_view registry);

// Throws ImageError (registry) when the reference's registry, as parsed, is no address the daemon may pull
// from. Runs before any network client exists; the client tests the API host and resolved addresses again.
void refuse_blocked_registry(const ImageReference& reference);

}  // namespace wardend::image
