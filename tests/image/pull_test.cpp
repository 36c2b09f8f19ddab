// The pull's checks that need no registry: references that are refused before any client or connection exists,
// and the layer step that keeps blobs until an unpack is plugged in.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <span>
#include <string>

#include "base/fs.hpp"
#include "image/error.hpp"
#include "image/pull.hpp"
#include "image/registry.hpp"
#include "support/coroutine.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace wardend::image {
namespace {

TEST(PullImage, BlockedRegistriesAreRefusedBeforeAnyClientExists) {
  // A proxy setting no client can use: had the pull got as far as building its client, it would fail with the
  // builder's message instead of the guard's. Nothing is sent either way.
  testing::ScopedEnv proxy({{"https_proxy", "socks5://proxy.example:1080"}, {"HTTPS_PROXY", std::nullopt}});
  testing::TempDir dir;
  struct Case {
    std::string reference;
    ImageError::Kind kind;
    std::string message;  // empty: the client builder's refusal
  };
  const Case cases[] = {
      {"localhost:5000/app", ImageError::Kind::Registry,
       "registry error: refusing to pull from localhost:5000: not a permitted registry address"},
      {"10.0.0.1:5000/app", ImageError::Kind::Registry,
       "registry error: refusing to pull from 10.0.0.1:5000: not a permitted registry address"},
      {"[::1]:5000/app", ImageError::Kind::Registry,
       "registry error: refusing to pull from [::1]:5000: not a permitted registry address"},
      {"169.254.169.254/latest/meta-data:x", ImageError::Kind::Registry,
       "registry error: refusing to pull from 169.254.169.254: not a permitted registry address"},
      {"metadata.google.internal/app", ImageError::Kind::Registry,
       "registry error: refusing to pull from metadata.google.internal: not a permitted registry address"},
      // A permitted registry gets as far as the client (and no further here).
      {"registry.example:5000/app", ImageError::Kind::Registry, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    try {
      testing::run_coroutine(pull_image(c.reference, dir / "dest"));
      ADD_FAILURE() << "pulled";
    } catch (const ImageError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      if (c.message.empty()) {
        EXPECT_TRUE(e.message().starts_with("registry error: ")) << e.message();
        EXPECT_EQ(e.message().find("not a permitted registry address"), std::string::npos) << e.message();
      } else {
        EXPECT_EQ(e.message(), c.message);
      }
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "dest"));
  }
}

TEST(PullImage, BadReferencesEndThePullAsTheParserSaysSo) {
  testing::TempDir dir;
  try {
    testing::run_coroutine(pull_image("Registry.example/app:", dir / "dest"));
    ADD_FAILURE() << "pulled";
  } catch (const ImageError& e) {
    EXPECT_EQ(e.kind(), ImageError::Kind::BadReference) << e.message();
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "dest"));
}

// A verified blob as the pull hands it to a layer step: an unnamed file in `dir` holding `bytes`.
BlobFile blob_file(const std::filesystem::path& dir, std::string_view bytes) {
  BlobFile blob{fs::UniqueFd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)), bytes.size(),
                sha256_hex(bytes)};
  if (!blob.fd) throw fs::OsError(errno);
  fs::write_all(blob.fd.get(), std::as_bytes(std::span(bytes.data(), bytes.size())));
  return blob;
}

TEST(StoreLayerBlob, KeepsEachBlobUnderItsOwnDigest) {
  testing::TempDir dir;
  LayerCounters counters;
  const std::string second("second\0layer", 12);
  store_layer_blob(dir / "dest", "application/vnd.oci.image.layer.v1.tar+gzip", blob_file(dir.path(), "first layer"),
                   counters);
  store_layer_blob(dir / "dest", "", blob_file(dir.path(), second), counters);
  EXPECT_EQ(fs::read_file(dir / "dest" / "blobs" / "sha256" / sha256_hex("first layer")), "first layer");
  EXPECT_EQ(fs::read_file(dir / "dest" / "blobs" / "sha256" / sha256_hex(second)), second);
  EXPECT_EQ(counters.uncompressed_bytes, 0u);
  EXPECT_EQ(counters.objects, 0u);

  // A link where a blob would go (an earlier layer put it there) is not written through.
  const std::string hex = sha256_hex("third");
  std::filesystem::create_symlink(dir / "outside", dir / "dest" / "blobs" / "sha256" / hex);
  EXPECT_THROW(store_layer_blob(dir / "dest", "", blob_file(dir.path(), "third"), counters), fs::OsError);
  EXPECT_FALSE(std::filesystem::exists(dir / "outside"));
}

}  // namespace
}  // namespace wardend::image
