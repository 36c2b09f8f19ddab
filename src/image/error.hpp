// The error of the whole image side (references, registry traffic, documents, unpack, the cache on disk):
// one kind per stage, each rendered as a fixed prefix and its detail.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace wardend::image {

class ImageError : public Error {
 public:
  enum class Kind : std::uint8_t { BadReference, Registry, BadManifest, Integrity, Unpack, Io };

  // "bad image reference: {text}"
  static ImageError bad_reference(std::string text, std::source_location where = std::source_location::current());
  // "registry error: {text}"
  static ImageError registry(std::string text, std::source_location where = std::source_location::current());
  // "manifest error: {text}"
  static ImageError bad_manifest(std::string text, std::source_location where = std::source_location::current());
  // "integrity error: {text}"
  static ImageError integrity(std::string text, std::source_location where = std::source_location::current());
  // "unpack error: {text}"
  static ImageError unpack(std::string text, std::source_location where = std::source_location::current());
  // "io error: {description} (os error {errnum})"
  static ImageError io(int errnum, std::source_location where = std::source_location::current());

  Kind kind() const noexcept { return kind_; }
  // The detail after the prefix: the text the variant carries, or the rendered operating-system error.
  const std::string& text() const noexcept { return text_; }
  int errnum() const noexcept { return errnum_; }  // Io only; 0 otherwise

 private:
  ImageError(Kind kind, std::string_view prefix, std::string text, std::source_location where);

  Kind kind_;
  std::string text_;
  int errnum_ = 0;
};

}  // namespace wardend::image
