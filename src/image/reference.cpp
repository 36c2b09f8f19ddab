/*
 * Splits reference text into registry, repository and tag or digest in a fixed order. The first
 * '@' cuts off a digest, which must have the exact form. Then the first '/' cuts off a registry,
 * but only when that component looks like a host. Without a digest, the last ':' cuts off a tag.
 * Every repository component is checked, and a bare name on the default registry gains the
 * "library/" namespace.
 */
#include "image/reference.hpp"

#include <optional>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "image/error.hpp"
#include "image/guard.hpp"

namespace wardend::image {
namespace {

constexpr std::string_view digest_prefix = "sha256:";
// The 7 characters of "sha256:" plus 64 hexadecimal digits.
constexpr std::size_t digest_length = 71;
constexpr std::string_view default_namespace = "library/";

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

void check_digest(std::string_view digest) {
  if (!digest.starts_with(digest_prefix)) {
    throw ImageError::bad_reference(
        fmt::format("unsupported digest {}: only sha256 is supported", log::quote(digest)));
  }
  bool ok = digest.size() == digest_length;
  // The length is settled first, so the loop only scans the 64 digits after the prefix and stops
  // at the first character that is not hex.
  for (std::size_t i = digest_prefix.size(); ok && i < digest.size(); ++i) ok = is_hex_digit(digest[i]);
  if (!ok) throw ImageError::bad_reference(fmt::format("malformed sha256 digest {}", log::quote(digest)));
}

// A leading first component is a registry when it looks like a host: a dot, a port colon, or localhost.
bool names_registry(std::string_view component) {
  // "localhost:5000/app" takes "localhost:5000" as its registry, while "team/app" has no dot,
  // colon or localhost and stays a repository on the default registry.
  return component.find_first_of(".:") != std::string_view::npos || component == "localhost";
}

// Splitting at every '/' means a leading, trailing or doubled slash gives an empty component and
// is refused; "." is not refused.
bool valid_repository_path(std::string_view repository) {
  std::size_t pos = 0;
  while (true) {
    std::size_t slash = repository.find('/', pos);
    std::string_view component =
        repository.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (component.empty() || component == "..") return false;
    if (slash == std::string_view::npos) return true;
    pos = slash + 1;
  }
}

}  // namespace

std::string_view ImageReference::reference_text() const {
  if (const auto* tag = std::get_if<ImageTag>(&reference)) return tag->name;
  return std::get<ImageDigest>(reference).text;
}

ImageReference parse_image_reference(std::string_view input) {
  std::string_view text = text::trim_unicode_space(input);
  if (text.empty()) throw ImageError::bad_reference("an image reference cannot be empty");

  std::string_view name = text;
  std::optional<std::string_view> digest;
  // A second '@' ends up inside the digest, where it fails the hex check.
  if (std::size_t at = text.find('@'); at != std::string_view::npos) {
    name = text.substr(0, at);
    digest = text.substr(at + 1);
    check_digest(*digest);
  }

  ImageReference ref;
  std::string_view remainder = name;
  std::size_t slash = name.find('/');
  if (slash != std::string_view::npos && names_registry(name.substr(0, slash))) {
    ref.registry = std::string(name.substr(0, slash));
    remainder = name.substr(slash + 1);
  } else {
    ref.registry = std::string(default_registry);
  }

  std::string_view repository = remainder;
  if (digest) {
    // A digest names the content: whatever ":" the rest holds belongs to the repository.
    ref.reference = ImageDigest{std::string(*digest)};
  } else {
    // The registry is already cut off here, so a port colon cannot be mistaken for a tag:
    // "team/app:1.2" gives tag "1.2" and repository "team/app".
    std::size_t colon = remainder.rfind(':');
    std::string_view tag = colon == std::string_view::npos ? std::string_view() : remainder.substr(colon + 1);
    if (colon != std::string_view::npos && tag.empty()) {
      throw ImageError::bad_reference(fmt::format("{} has an empty tag", log::quote(text)));
    }
    // When the text after the last ':' holds a '/', the colon stays in the repository and the tag
    // is the default.
    if (colon == std::string_view::npos || tag.find('/') != std::string_view::npos) {
      ref.reference = ImageTag{std::string(default_tag)};
    } else {
      repository = remainder.substr(0, colon);
      ref.reference = ImageTag{std::string(tag)};
    }
  }

  if (repository.empty()) throw ImageError::bad_reference(fmt::format("{} names no repository", log::quote(text)));
  if (!valid_repository_path(repository)) {
    throw ImageError::bad_reference(fmt::format("{} has an invalid repository path", log::quote(text)));
  }
  // "nginx" becomes "library/nginx", but "team/app" and names on any other registry are kept as
  // written.
  if (ref.registry == default_registry && repository.find('/') == std::string_view::npos) {
    ref.repository = std::string(default_namespace);
  }
  ref.repository += repository;
  return ref;
}

std::string_view registry_api_host(std::string_view registry) {
  // The comparison is exact, so "Docker.io" is passed through unchanged rather than mapped.
  return registry == default_registry ? default_registry_api_host : registry;
}

void refuse_blocked_registry(const ImageReference& reference) {
  if (is_blocked_host(reference.registry)) {
    throw ImageError::registry(
        fmt::format("refusing to pull from {}: not a permitted registry address", reference.registry));
  }
}

}  // namespace wardend::image
