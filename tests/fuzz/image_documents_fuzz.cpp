// What a registry or an open request can hand the image side, on arbitrary bytes. The first byte picks the
// reader: an image reference, a manifest, an image index, an image configuration document or the stored
// image configuration. Each either reads or refuses with its own error type; what reads keeps the
// invariants the pull relies on, and a stored configuration reads back as what was written.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/read.hpp"
#include "check.hpp"
#include "image/documents.hpp"
#include "image/error.hpp"
#include "image/guard.hpp"
#include "image/reference.hpp"

namespace {

using namespace wardend;
using namespace wardend::image;

bool has_controls(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

bool valid_path(std::string_view repository) {
  std::size_t pos = 0;
  while (true) {
    std::size_t slash = repository.find('/', pos);
    std::string_view part = repository.substr(pos, slash == std::string_view::npos ? slash : slash - pos);
    if (part.empty() || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    pos = slash + 1;
  }
}

void reference(std::string_view input) {
  try {
    ImageReference ref = parse_image_reference(input);
    check(!ref.registry.empty() && valid_path(ref.repository));
    check(!ref.reference_text().empty());
    if (const auto* digest = std::get_if<ImageDigest>(&ref.reference)) {
      check(digest->text.size() == 71 && digest->text.starts_with("sha256:"));
    } else {
      check(std::get<ImageTag>(ref.reference).name.find('/') == std::string::npos);
    }
    try {
      refuse_blocked_registry(ref);
    } catch (const ImageError& e) {
      check(e.kind() == ImageError::Kind::Registry && is_blocked_host(ref.registry));
    }
  } catch (const ImageError& e) {
    check(e.kind() == ImageError::Kind::BadReference && !has_controls(e.message()));
  }
}

void stored_round_trip(const ImageConfig& config) {
  std::string text = image_config_text(config);
  check(!text.empty() && text.back() == '}');
  ImageConfig again = read_stored_image_config(text);
  check(again == config);
  check(image_config_text(again) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  is_blocked_host(input);
  try {
    switch (data[0] % 5) {
      case 0: reference(input); break;
      case 1: {
        Manifest manifest = read_manifest(input);
        for (const Descriptor& layer : manifest.layers) is_blocked_host(layer.digest);
        break;
      }
      case 2: read_image_index(input); break;
      case 3: {
        ImageConfig config = to_image_config(read_image_config(input));
        for (const std::string& entry : config.env) check(entry.find('=') != std::string::npos);
        check(!config.working_dir || !config.working_dir->empty());
        check(!config.user || !config.user->empty());
        stored_round_trip(config);
        break;
      }
      case 4: stored_round_trip(read_stored_image_config(input)); break;
    }
  } catch (const json::ReadError& e) {
    check(!e.message().empty());
  }
  return 0;
}
