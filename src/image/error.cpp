/*
 * Builds each ImageError kind through a private constructor that renders "prefix: text" as the
 * Error message while keeping the bare detail, the kind and, for io only, the operating-system
 * error number.
 */
#include "image/error.hpp"

#include <fmt/format.h>

#include "base/fs.hpp"

namespace wardend::image {

// text is formatted into the message before it is moved into text_, because the base is
// initialised first, so both hold the detail.
ImageError::ImageError(Kind kind, std::string_view prefix, std::string text, std::source_location where)
    : Error(fmt::format("{}: {}", prefix, text), where), kind_(kind), text_(std::move(text)) {}

ImageError ImageError::bad_reference(std::string text, std::source_location where) {
  return ImageError(Kind::BadReference, "bad image reference", std::move(text), where);
}

ImageError ImageError::registry(std::string text, std::source_location where) {
  return ImageError(Kind::Registry, "registry error", std::move(text), where);
}

ImageError ImageError::bad_manifest(std::string text, std::source_location where) {
  return ImageError(Kind::BadManifest, "manifest error", std::move(text), where);
}

ImageError ImageError::integrity(std::string text, std::source_location where) {
  return ImageError(Kind::Integrity, "integrity error", std::move(text), where);
}

ImageError ImageError::unpack(std::string text, std::source_location where) {
  return ImageError(Kind::Unpack, "unpack error", std::move(text), where);
}

ImageError ImageError::io(int errnum, std::source_location where) {
  // errnum_ is set after construction because the shared constructor has no parameter for it;
  // every other kind keeps 0.
  ImageError error(Kind::Io, "io error", fs::describe_os_error(errnum), where);
  error.errnum_ = errnum;
  return error;
}

}  // namespace wardend::image
