/*
 * Checks that each ImageError factory sets its kind and renders its message as a fixed prefix
 * followed by the detail, with what() giving the same text. The io error is built from an errno
 * value, which errnum() keeps, and renders the system's text plus "(os error N)".
 */
#include "image/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace wardend::image {
namespace {

TEST(ImageErrors, EachKindRendersItsPrefixAndDetail) {
  struct Case {
    ImageError error;
    ImageError::Kind kind;
    std::string_view message;
  };
  const Case cases[] = {
      {ImageError::bad_reference("an image reference cannot be empty"), ImageError::Kind::BadReference,
       "bad image reference: an image reference cannot be empty"},
      {ImageError::registry("registry answered 404 Not Found"), ImageError::Kind::Registry,
       "registry error: registry answered 404 Not Found"},
      {ImageError::bad_manifest("no layers"), ImageError::Kind::BadManifest, "manifest error: no layers"},
      {ImageError::integrity("content does not match x"), ImageError::Kind::Integrity,
       "integrity error: content does not match x"},
      {ImageError::unpack("entry escapes the root"), ImageError::Kind::Unpack, "unpack error: entry escapes the root"},
      {ImageError::io(ENOSPC), ImageError::Kind::Io, "io error: No space left on device (os error 28)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_STREQ(c.error.what(), std::string(c.message).c_str());
  }
  // The expected text relies on the platform's description of ENOSPC and on its value being 28.
  // Kinds not built from an errno report errnum 0.
  EXPECT_EQ(ImageError::io(ENOSPC).errnum(), ENOSPC);
  EXPECT_EQ(ImageError::io(ENOSPC).text(), "No space left on device (os error 28)");
  EXPECT_EQ(ImageError::registry("x").errnum(), 0);
}

}  // namespace
}  // namespace wardend::image
