/*
 * Tests how image reference text is parsed into a registry, a repository and either a tag or a
 * digest, and the exact words each refused text gets. The `tagged` and `pinned` helpers build the
 * expected `ImageReference` values, and `refusal` turns a parse into the message of its
 * `BadReference` error. Each table case is traced with its input text, so a failing row can be
 * told apart from its neighbours. The last tests check the helpers used on a parsed reference:
 * `registry_api_host`, `reference_text` and the `refuse_blocked_registry` guard.
 */
#include "image/reference.hpp"

#include <string>

#include <gtest/gtest.h>

#include "image/error.hpp"

namespace wardend::image {
namespace {

// Sixty-four lowercase hex characters, the length a sha256 digest's hex part must have. Malformed
// digests are derived from `digest`: `substr(0, 70)` keeps the 7-character "sha256:" prefix and 63
// hex characters, one too few.
const std::string hex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string digest = "sha256:" + hex64;

// Arguments go in the order registry, repository, then the tag or digest alternative, matching the
// brace initialisation below.
ImageReference tagged(std::string registry, std::string repository, std::string tag) {
  return {std::move(registry), std::move(repository), ImageTag{std::move(tag)}};
}

// The digest text is expected whole, "sha256:" prefix included.
ImageReference pinned(std::string registry, std::string repository, std::string text) {
  return {std::move(registry), std::move(repository), ImageDigest{std::move(text)}};
}

// The bad-reference message a text is refused with, or a test failure when it parses.
std::string refusal(std::string_view text) {
  // Only `ImageError` is caught here, so any other exception escapes and fails the test outright.
  try {
    parse_image_reference(text);
  } catch (const ImageError& e) {
    EXPECT_EQ(e.kind(), ImageError::Kind::BadReference);
    return e.message();
  }
  // Reached only when parsing returned normally. The empty string returned then matches no
  // expected message, so the case's own comparison fails as well.
  ADD_FAILURE() << "parsed";
  return {};
}

// Rules these cases pin down. Surrounding white space is trimmed, Unicode spaces included. The tag
// defaults to "latest". A tag colon only counts after the last slash, so "a/b:c/d" has no tag.
// When both a tag and a digest are given, the digest wins and ":1.0" stays in the repository.
// Letter case is kept everywhere, even in uppercase digest hex.
TEST(ImageReferences, AcceptedFormsAndWhatTheyName) {
  struct Case {
    std::string text;
    ImageReference expected;
  };
  // The first path component is taken as the registry only if it holds "." or ":" or is exactly
  // "localhost". Otherwise docker.io is assumed. Only the exact name "docker.io" gets the
  // "library/" prefix for one-component repositories, so "Docker.io/app" keeps "app" unprefixed.
  const Case cases[] = {
      {"app", tagged("docker.io", "library/app", "latest")},
      {" \t app\n", tagged("docker.io", "library/app", "latest")},
      {"\u00a0app\u3000", tagged("docker.io", "library/app", "latest")},  // Unicode white space
      {"team/app:1.2", tagged("docker.io", "team/app", "1.2")},
      {"a.b/app", tagged("a.b", "app", "latest")},
      {"a.b:5000/team/app", tagged("a.b:5000", "team/app", "latest")},
      {"a.b:5000/team/app:v1", tagged("a.b:5000", "team/app", "v1")},
      {"a:b/app", tagged("a:b", "app", "latest")},
      {"localhost/app", tagged("localhost", "app", "latest")},
      {"localhost:5000/app", tagged("localhost:5000", "app", "latest")},
      {"LOCALHOST/app", tagged("docker.io", "LOCALHOST/app", "latest")},
      {"localhost", tagged("docker.io", "library/localhost", "latest")},
      {"docker.io/app", tagged("docker.io", "library/app", "latest")},
      {"docker.io/team/app", tagged("docker.io", "team/app", "latest")},
      {"Docker.io/app", tagged("Docker.io", "app", "latest")},
      {"registry-1.docker.io/app", tagged("registry-1.docker.io", "app", "latest")},
      {"a/b:c/d", tagged("docker.io", "a/b:c/d", "latest")},
      {"team/./app", tagged("docker.io", "team/./app", "latest")},
      {"App:Tag", tagged("docker.io", "library/App", "Tag")},  // letter case kept
      {"app:" + std::string(300, 't'), tagged("docker.io", "library/app", std::string(300, 't'))},
      {"app@" + digest, pinned("docker.io", "library/app", digest)},
      {"app@sha256:" + std::string(64, 'F'), pinned("docker.io", "library/app", "sha256:" + std::string(64, 'F'))},
      {"app:1.0@" + digest, pinned("docker.io", "library/app:1.0", digest)},
      {"a.b:5000/team/app@" + digest, pinned("a.b:5000", "team/app", digest)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_image_reference(c.text), c.expected);
  }
}

// Checks run in this order. Text that is empty after trimming is refused first. The text is then
// split at its first "@" and the digest is checked. The digest must start with exactly lowercase
// "sha256:", and "app@" counts as unsupported rather than malformed. After that it needs exactly
// 64 hex characters. Only then come the empty-tag, missing-repository and path checks.
TEST(ImageReferences, RefusalsAndTheirWords) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Messages quote the trimmed text, so " team/app: " is reported as "team/app:". Empty path
  // segments, leading or trailing slashes and ".." segments are refused, while a "." segment is
  // accepted.
  const Case cases[] = {
      {"", "bad image reference: an image reference cannot be empty"},
      {" \t\n\u2003", "bad image reference: an image reference cannot be empty"},
      {"app@", R"(bad image reference: unsupported digest "": only sha256 is supported)"},
      {"app@sha512:" + hex64, R"(bad image reference: unsupported digest "sha512:)" + hex64 +
                                  R"(": only sha256 is supported)"},
      {"app@SHA256:" + hex64, R"(bad image reference: unsupported digest "SHA256:)" + hex64 +
                                  R"(": only sha256 is supported)"},
      {"app@" + digest.substr(0, 70), R"(bad image reference: malformed sha256 digest ")" + digest.substr(0, 70) + "\""},
      {"app@" + digest + "0", R"(bad image reference: malformed sha256 digest ")" + digest + "0\""},
      {"app@sha256:g" + hex64.substr(1), R"(bad image reference: malformed sha256 digest "sha256:g)" +
                                             hex64.substr(1) + "\""},
      {"app@sha256:", R"(bad image reference: malformed sha256 digest "sha256:")"},
      {"app:", R"(bad image reference: "app:" has an empty tag)"},
      {" team/app: ", R"(bad image reference: "team/app:" has an empty tag)"},
      {"@" + digest, R"(bad image reference: "@)" + digest + R"(" names no repository)"},
      {"a.b/", R"(bad image reference: "a.b/" names no repository)"},
      {":tag", R"(bad image reference: ":tag" names no repository)"},
      {"/app", R"(bad image reference: "/app" has an invalid repository path)"},
      {"a.b/app/", R"(bad image reference: "a.b/app/" has an invalid repository path)"},
      {"team//app", R"(bad image reference: "team//app" has an invalid repository path)"},
      {"team/../app", R"(bad image reference: "team/../app" has an invalid repository path)"},
      {"..", R"(bad image reference: ".." has an invalid repository path)"},
      {"a.b/..", R"(bad image reference: "a.b/.." has an invalid repository path)"},
      // The first "@" splits, even inside the registry part.
      {"user@a.b/app", R"(bad image reference: unsupported digest "a.b/app": only sha256 is supported)"},
      // Quoted form of the placeholders.
      {"te\"am//a\\pp", R"(bad image reference: "te\"am//a\\pp" has an invalid repository path)"},
      {"a\x01//b", R"(bad image reference: "a\u{1}//b" has an invalid repository path)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(refusal(c.text), c.message);
  }
}

// Only the exact, lowercase, port-less name "docker.io" is rewritten. Every other registry name is
// returned unchanged.
TEST(ImageReferences, ApiHostMapsOnlyTheExactDefaultName) {
  EXPECT_EQ(registry_api_host("docker.io"), "registry-1.docker.io");
  EXPECT_EQ(registry_api_host("Docker.io"), "Docker.io");
  EXPECT_EQ(registry_api_host("docker.io:443"), "docker.io:443");
  EXPECT_EQ(registry_api_host("registry-1.docker.io"), "registry-1.docker.io");
  EXPECT_EQ(registry_api_host("a.b:5000"), "a.b:5000");
}

TEST(ImageReferences, ReferenceTextIsTheTagOrTheDigest) {
  // For a digest the full text is returned, algorithm prefix included.
  EXPECT_EQ(parse_image_reference("team/app:1.2").reference_text(), "1.2");
  EXPECT_EQ(parse_image_reference("team/app@" + digest).reference_text(), digest);
}

// The guard looks at the registry the parser chose, not at the raw text. So "localhost" and
// "LOCALHOST/app", which parse to docker.io, pass. Literal addresses are matched with their port,
// and the message repeats the registry as written.
TEST(ImageReferences, RegistryGuardTestsTheParsedRegistry) {
  struct Case {
    std::string_view text;
    std::string_view refusal;  // empty: allowed
  };
  const Case cases[] = {
      {"localhost/app", "registry error: refusing to pull from localhost: not a permitted registry address"},
      {"localhost:5000/app", "registry error: refusing to pull from localhost:5000: not a permitted registry address"},
      {"10.0.0.1:5000/app", "registry error: refusing to pull from 10.0.0.1:5000: not a permitted registry address"},
      {"[::1]:5000/app", "registry error: refusing to pull from [::1]:5000: not a permitted registry address"},
      {"metadata.google.internal/app",
       "registry error: refusing to pull from metadata.google.internal: not a permitted registry address"},
      {"LOCALHOST/app", ""},  // the default registry, repository LOCALHOST/app
      {"localhost", ""},
      {"app", ""},
      {"203.0.113.7:5000/app", ""},
      {"registry.example.com/team/app", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    ImageReference ref = parse_image_reference(c.text);
    // An empty expected refusal means the registry must pass without throwing.
    if (c.refusal.empty()) {
      EXPECT_NO_THROW(refuse_blocked_registry(ref));
      continue;
    }
    try {
      // If the guard returns, the failure below is recorded. An exception of another type
      // propagates and fails the test.
      refuse_blocked_registry(ref);
      ADD_FAILURE() << "allowed";
    } catch (const ImageError& e) {
      EXPECT_EQ(e.kind(), ImageError::Kind::Registry);
      EXPECT_EQ(e.message(), c.refusal);
    }
  }
}

}  // namespace
}  // namespace wardend::image
