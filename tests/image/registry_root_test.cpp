// The registry client against a real registry (Debian's docker-registry with bearer-token auth, over TLS from
// the test CA, in a network namespace of its own) and a misbehaving peer beside it. Needs root.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/runtime.hpp"
#include "base/json/read.hpp"
#include "image/error.hpp"
#include "image/registry.hpp"
#include "support/coroutine.hpp"
#include "support/env.hpp"
#include "support/fixture.hpp"
#include "support/proc.hpp"
#include "support/registry.hpp"
#include "support/temp_dir.hpp"
#include "support/require.hpp"

namespace wardend::image {
namespace {

using testing::NetnsScope;
using testing::TestRegistry;

// What the pull asks for manifests and indexes with: the four media types it reads.
constexpr const char* accept_header =
    "application/vnd.oci.image.index.v1+json, application/vnd.docker.distribution.manifest.list.v2+json, "
    "application/vnd.oci.image.manifest.v1+json, application/vnd.docker.distribution.manifest.v2+json";

class RegistryClientTest : public testing::RegistrySuite {
 protected:
  void SetUp() override {
    RegistrySuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    client_ = make_registry_client();
  }
  void TearDown() override {
    client_.reset();
    RegistrySuite::TearDown();
  }

  template <class T>
  T run(awaitable<T> body) {
    return testing::run(*runtime_, std::move(body));
  }

  // The message of the ImageError that `body` ends with (and its kind in `kind`).
  template <class T>
  std::string failure(awaitable<T> body, ImageError::Kind kind) {
    try {
      run(std::move(body));
    } catch (const ImageError& e) {
      EXPECT_EQ(e.kind(), kind) << e.message();
      return e.message();
    }
    ADD_FAILURE() << "succeeded";
    return {};
  }

  RegistryBody get(const std::string& host, const std::string& path, std::optional<std::string> accept,
                   std::uint64_t bound = document_body_bound) {
    return run(registry_get(client_, "https://" + host + path, host, std::move(accept), bound));
  }

  RegistryClient client_;
};

TEST_F(RegistryClientTest, ManifestByTagThroughTheTokenChallenge) {
  RegistryBody index = get(reg(), "/v2/" + repo() + "/manifests/latest", accept_header);
  EXPECT_EQ(index.content_type, "application/vnd.oci.image.index.v1+json");
  EXPECT_NO_THROW(verify_digest(index.bytes, registry_->get("index_digest")));

  // The token was asked for anonymously, with the challenge's service and scope as form-encoded pairs.
  bool asked = false;
  for (const auto& line : testing::read_lines(registry_->get("token_log"))) {
    asked = asked || line == "/token?service=wardend-test-registry&scope=repository%3Atest%2Fimage%3Apull";
  }
  EXPECT_TRUE(asked);

  RegistryBody manifest = get(reg(), "/v2/" + repo() + "/manifests/amd64", accept_header);
  EXPECT_EQ(manifest.content_type, "application/vnd.oci.image.manifest.v1+json");
  EXPECT_NO_THROW(verify_digest(manifest.bytes, registry_->get("amd64_manifest_digest")));

  EXPECT_EQ(failure(registry_get(client_, "https://" + reg() + "/v2/" + repo() + "/manifests/nosuchtag", reg(),
                                 accept_header, document_body_bound),
                    ImageError::Kind::Registry),
            "registry error: registry answered 404 Not Found");
}

TEST_F(RegistryClientTest, IndexLeadsToTheLinuxAmd64Manifest) {
  RegistryBody index = get(reg(), "/v2/" + repo() + "/manifests/latest", accept_header);
  json::Value document = json::parse(index.bytes);
  std::optional<std::string> chosen;
  for (const auto& entry : document.find("manifests")->as_array()) {
    const json::Value* platform = entry.find("platform");
    if (platform != nullptr && platform->find("os")->as_string() == "linux" &&
        platform->find("architecture")->as_string() == "amd64") {
      chosen = entry.find("digest")->as_string();
      break;
    }
  }
  ASSERT_EQ(chosen, registry_->get("amd64_manifest_digest"));

  RegistryBody manifest = get(reg(), "/v2/" + repo() + "/manifests/" + *chosen, accept_header);
  EXPECT_EQ(manifest.content_type, "application/vnd.oci.image.manifest.v1+json");
  EXPECT_NO_THROW(verify_digest(manifest.bytes, *chosen));
  json::Value parsed = json::parse(manifest.bytes);
  EXPECT_EQ(parsed.find("config")->find("digest")->as_string(), registry_->get("amd64_config_digest"));
  EXPECT_EQ(parsed.find("layers")->as_array().at(0).find("digest")->as_string(), registry_->get("layer_digest"));
}

TEST_F(RegistryClientTest, BlobsArriveCheckedAgainstTheirDigest) {
  std::string layer = run(fetch_blob(client_, reg(), repo(), registry_->get("layer_digest")));
  EXPECT_EQ(layer.size(), registry_->layer_size());
  std::string config = run(fetch_blob(client_, reg(), repo(), registry_->get("amd64_config_digest")));
  EXPECT_NE(config.find("ARCH=amd64"), std::string::npos);

  // A peer that answers with other bytes than the digest names.
  const std::string digest = registry_->get("layer_digest");
  EXPECT_EQ(failure(fetch_blob(client_, rogue(), repo(), digest), ImageError::Kind::Integrity),
            "integrity error: content does not match " + digest +
                ": got sha256:" + sha256_hex("these bytes are not the blob you asked for"));
  EXPECT_EQ(failure(fetch_blob(client_, reg(), repo(), "sha256:" + std::string(64, '0')), ImageError::Kind::Registry),
            "registry error: registry answered 404 Not Found");
}

TEST_F(RegistryClientTest, LayersArriveInAnUnnamedFileCheckedAsBlobsAre) {
  testing::TempDir dir;
  const std::string digest = registry_->get("layer_digest");
  BlobFile blob = run(fetch_blob_to_file(client_, reg(), repo(), digest, dir.path()));
  EXPECT_EQ(blob.size, registry_->layer_size());
  EXPECT_EQ("sha256:" + blob.sha256, digest);
  std::string bytes(blob.size, '\0');
  ASSERT_EQ(::pread(blob.fd.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  EXPECT_EQ(bytes, run(fetch_blob(client_, reg(), repo(), digest)));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);  // it has no name

  // The same refusals, in the same words, as a blob read into memory.
  struct Case {
    std::string host;
    std::string digest;
    ImageError::Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {rogue(), digest, ImageError::Kind::Integrity,
       "integrity error: content does not match " + digest +
           ": got sha256:" + sha256_hex("these bytes are not the blob you asked for")},
      {reg(), "sha256:" + std::string(64, '0'), ImageError::Kind::Registry,
       "registry error: registry answered 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(failure(fetch_blob(client_, c.host, repo(), c.digest), c.kind), c.message);
    EXPECT_EQ(failure(fetch_blob_to_file(client_, c.host, repo(), c.digest, dir.path()), c.kind), c.message);
  }
}

TEST_F(RegistryClientTest, ALayerBodyEndsWhenItStallsNotWhenItIsSlow) {
  // A request limit shorter than the slow body takes, and a no-progress limit longer than its pauses: only the
  // body that stops arriving is ended.
  http::ClientOptions options = registry_client_options();
  options.request_timeout = std::chrono::seconds(3);
  auto client = std::make_shared<const http::Client>(options);
  const std::chrono::milliseconds progress_limit = std::chrono::seconds(3);
  std::string bytes;
  for (int i = 0; bytes.size() < 64 * 1024; ++i) bytes += fmt::format("piece {} of a slow layer\n", i);
  const std::string digest = "sha256:" + sha256_hex(bytes);
  const std::filesystem::path file =
      std::filesystem::path(registry_->get("rogue_content")) / "trickle" / "blobs" / digest;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;

  testing::TempDir dir;
  BlobFile slow = run(fetch_blob_to_file(client, rogue(), "trickle/slow", digest, dir.path(), progress_limit));
  EXPECT_EQ(slow.size, bytes.size());
  EXPECT_EQ("sha256:" + slow.sha256, digest);

  EXPECT_EQ(failure(fetch_blob_to_file(client, rogue(), "trickle/stall", digest, dir.path(), progress_limit),
                    ImageError::Kind::Registry),
            "registry error: truncated response: no data arrived for 3 s");
  // Documents keep the request limit: the slow body read whole is ended by it.
  EXPECT_EQ(failure(registry_get(client, "https://" + rogue() + "/v2/trickle/slow/blobs/" + digest, rogue(),
                                 std::nullopt, document_body_bound),
                    ImageError::Kind::Registry),
            "registry error: truncated response: the request timed out");
}

TEST_F(RegistryClientTest, AnswersThatAreNotABody) {
  const std::pair<std::string, std::string> cases[] = {
      {"/status/500", "registry error: registry answered 500 Internal Server Error"},
      {"/status/403", "registry error: registry answered 403 Forbidden"},
      {"/status/599", "registry error: registry answered 599 <unknown status code>"},
      {"/status/204", ""},
  };
  for (const auto& [path, message] : cases) {
    SCOPED_TRACE(path);
    if (message.empty()) {
      EXPECT_EQ(get(rogue(), path, std::nullopt).bytes, "");
      continue;
    }
    EXPECT_EQ(failure(registry_get(client_, "https://" + rogue() + path, rogue(), std::nullopt, document_body_bound),
                      ImageError::Kind::Registry),
              message);
  }
  std::string truncated = failure(
      registry_get(client_, "https://" + rogue() + "/short", rogue(), std::nullopt, document_body_bound),
      ImageError::Kind::Registry);
  EXPECT_TRUE(truncated.starts_with("registry error: truncated response: ")) << truncated;
}

TEST_F(RegistryClientTest, BodiesStayWithinTheirBound) {
  const std::string path = "/v2/" + repo() + "/blobs/" + registry_->get("layer_digest");
  const std::uint64_t size = registry_->layer_size();
  EXPECT_EQ(get(reg(), path, std::nullopt, size).bytes.size(), size);
  EXPECT_EQ(failure(registry_get(client_, "https://" + reg() + path, reg(), std::nullopt, size - 1),
                    ImageError::Kind::Integrity),
            fmt::format("integrity error: response exceeds its {}-byte bound", size - 1));
  // A body that announces no length is counted as it arrives.
  const std::uint64_t chunked = 300000;
  const std::string chunked_path = fmt::format("/chunked/{}", chunked);
  EXPECT_EQ(get(rogue(), chunked_path, std::nullopt, chunked).bytes, std::string(chunked, 'x'));
  EXPECT_EQ(failure(registry_get(client_, "https://" + rogue() + chunked_path, rogue(), std::nullopt, chunked - 1,
                                 "the chunked answer"),
                    ImageError::Kind::Integrity),
            fmt::format("integrity error: the chunked answer exceeds its {}-byte bound", chunked - 1));
}

// A body whose Content-Length is past its bound is refused on that alone: the peer sends the head and not a
// byte more, so a client that waited for the body would end on the silence instead. The refusal names what it
// refused.
TEST_F(RegistryClientTest, BodiesAnnouncedPastTheirBoundAreRefusedUnread) {
  const std::chrono::milliseconds progress_limit = std::chrono::seconds(3);
  const std::string digest = "sha256:" + std::string(64, 'a');
  auto announcing = [](std::uint64_t length) { return fmt::format("announce/{}", length); };
  testing::TempDir dir;
  struct Case {
    std::string name;
    std::function<std::string()> outcome;
    std::string message;
  };
  const Case cases[] = {
      {"layer",
       [&] {
         return failure(fetch_blob_to_file(client_, rogue(), announcing(blob_body_bound + 1), digest, dir.path(),
                                           progress_limit),
                        ImageError::Kind::Integrity);
       },
       fmt::format("integrity error: layer {} exceeds its {}-byte bound", digest, blob_body_bound)},
      {"blob read whole",
       [&] {
         return failure(fetch_blob(client_, rogue(), announcing(document_body_bound + 1), digest,
                                   document_body_bound, "image config"),
                        ImageError::Kind::Integrity);
       },
       fmt::format("integrity error: image config {} exceeds its {}-byte bound", digest, document_body_bound)},
      {"document",
       [&] {
         const std::string url =
             fmt::format("https://{}/v2/{}/blobs/{}", rogue(), announcing(document_body_bound + 1), digest);
         return failure(registry_get(client_, url, rogue(), std::nullopt, document_body_bound),
                        ImageError::Kind::Integrity);
       },
       fmt::format("integrity error: response exceeds its {}-byte bound", document_body_bound)},
      // Exactly the bound is let through, and its body waited for.
      {"layer at its bound",
       [&] {
         return failure(fetch_blob_to_file(client_, rogue(), announcing(blob_body_bound), digest, dir.path(),
                                           progress_limit),
                        ImageError::Kind::Registry);
       },
       "registry error: truncated response: no data arrived for 3 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.outcome(), c.message);
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);
}

TEST_F(RegistryClientTest, TokenAnswersAreReadAsTheyCome) {
  // The peer echoes the Authorization header it was sent.
  EXPECT_EQ(get(rogue(), "/echo-auth/access", std::nullopt).bytes, "Bearer at");
  // An empty token is still sent; the blank after the scheme is trailing white space, which HTTP does not
  // count as part of a field value (Beast drops it when the header is set).
  EXPECT_EQ(get(rogue(), "/echo-auth/empty", std::nullopt).bytes, "Bearer");

  const std::pair<std::string, std::string> refused[] = {
      {"/echo-auth/null", "registry error: the token response carried no token"},
      {"/echo-auth/other", "registry error: the token response carried no token"},
  };
  for (const auto& [path, message] : refused) {
    SCOPED_TRACE(path);
    EXPECT_EQ(failure(registry_get(client_, "https://" + rogue() + path, rogue(), std::nullopt, document_body_bound),
                      ImageError::Kind::Registry),
              message);
  }
  std::string garbage = failure(
      registry_get(client_, "https://" + rogue() + "/echo-auth/garbage", rogue(), std::nullopt, document_body_bound),
      ImageError::Kind::Registry);
  EXPECT_TRUE(garbage.starts_with("registry error: unparseable token response: ")) << garbage;
}

TEST_F(RegistryClientTest, ChallengesAndRealmsThatAreRefused) {
  struct Case {
    std::string challenge;  // percent-encoded into the query
    std::string message;
  };
  const std::string base = "https://" + rogue() + "/challenge?";
  const Case cases[] = {
      {"Bearer%20realm%3D%22https%3A%2F%2F127.0.0.1%3A5001%2Ftoken%22",
       "refusing to authenticate to \"https://127.0.0.1:5001/token\", which does not belong to " + rogue()},
      {"Bearer%20realm%3D%22https%3A%2F%2F169.254.169.254%2Ftoken%22",
       "refusing to authenticate to \"https://169.254.169.254/token\", which does not belong to " + rogue()},
      {"Bearer%20realm%3D%22http%3A%2F%2F203.0.113.2%3A5001%2Ftoken%22",
       "refusing to authenticate to \"http://203.0.113.2:5001/token\", which does not belong to " + rogue()},
      {"Basic%20realm%3D%22x%22", base + "Basic%20realm%3D%22x%22" +
                                      " refused us and offered no bearer challenge we understand"},
      {"BEARER%20realm%3D%22https%3A%2F%2F203.0.113.2%3A5001%2Ftoken%22",
       base + "BEARER%20realm%3D%22https%3A%2F%2F203.0.113.2%3A5001%2Ftoken%22" +
           " refused us and offered no bearer challenge we understand"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.challenge);
    EXPECT_EQ(failure(registry_get(client_, base + c.challenge, rogue(), std::nullopt, document_body_bound),
                      ImageError::Kind::Registry),
              "registry error: " + c.message);
  }
}

TEST_F(RegistryClientTest, RedirectsAreFollowedFourTimesAndNeverInward) {
  const std::string blob = "/v2/" + repo() + "/blobs/sha256:" + std::string(64, 'a');
  // /chain/<n> is n + 1 redirects long.
  EXPECT_EQ(get(rogue(), "/chain/3" + blob, std::nullopt).bytes, "these bytes are not the blob you asked for");

  struct Case {
    std::string path;
    std::string why;
  };
  const Case cases[] = {
      {"/chain/4" + blob, "too many redirects"},
      {"/to?https%3A%2F%2F10.0.0.1%2Fv2%2F", "refusing a redirect to a blocked host: 10.0.0.1"},
      {"/to?https%3A%2F%2F%5B%3A%3Affff%3A127.0.0.1%5D%3A5000%2Fv2%2F",
       "refusing a redirect to a blocked host: [::ffff:127.0.0.1]"},
      {"/to?https%3A%2F%2Flocalhost%3A5000%2Fv2%2F", "refusing a redirect to a blocked host: localhost"},
      // The registry's own address and port, only without TLS.
      {"/to?http%3A%2F%2F203.0.113.2%3A5000%2Fv2%2F",
       "refusing a plain http:// URL: this client requires https://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string url = "https://" + rogue() + c.path;
    EXPECT_EQ(failure(registry_get(client_, url, rogue(), std::nullopt, document_body_bound),
                      ImageError::Kind::Registry),
              "registry error: " + url + ": " + c.why);
  }
}

// The child's part of the test below, in `dir`: the registries looked up behind the proxy, each outcome a line
// of "results".
int resolve_behind_a_proxy(const std::filesystem::path& dir) {
  const std::string hosts = (dir / "hosts").native();
  const std::vector<std::string> registries = {"loopback.registry.test:5000", "metadata.registry.test",
                                               "v6-loopback.registry.test"};
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 2;
  if (::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return 3;
  try {
    testing::Fixture proxy("connect_proxy.py", {"--record", (dir / "proxy.log").native()});
    ::setenv("https_proxy", fmt::format("http://127.0.0.1:{}", proxy.port()).c_str(), 1);
    for (const char* name : {"HTTPS_PROXY", "no_proxy", "NO_PROXY"}) ::unsetenv(name);
    async::Runtime runtime(1);
    RegistryClient client = make_registry_client();
    std::ofstream out(dir / "results");
    for (const auto& registry : registries) {
      try {
        testing::run(runtime, registry_get(client, "https://" + registry + "/v2/", registry, std::nullopt,
                                           document_body_bound));
        out << "reached " << registry << "\n";
      } catch (const ImageError& e) {
        out << e.message() << "\n";
      }
    }
  } catch (...) {
    return 99;
  }
  return 0;
}

// Behind a proxy the guard holds as it does without one: a registry name that resolves only to blocked
// addresses is refused before the proxy is asked for anything. The names come from an /etc/hosts of the
// test's own, in a private mount namespace of a child process: one started afresh, since the lookups run on
// the blocking pool, whose threads a fork of this process would not have.
TEST(RegistryBehindAProxy, NamesResolvingToBlockedAddressesNeverReachTheProxy) {
  if (!testing::require(testing::root)) return;
  if (auto dir = testing::rerun_argument()) ::_exit(resolve_behind_a_proxy(*dir));
  testing::TempDir dir;
  const std::string proxy_log = (dir / "proxy.log").native();
  const std::string results = (dir / "results").native();
  std::ofstream(dir / "hosts") << "127.0.0.1 localhost\n"
                                  "127.0.0.1 loopback.registry.test\n"
                                  "169.254.169.254 metadata.registry.test\n"
                                  "::1 v6-loopback.registry.test\n";
  ASSERT_EQ(testing::rerun_in_child(dir.path().native()), 0);
  const std::vector<std::string> expected = {
      "registry error: https://loopback.registry.test:5000/v2/: loopback.registry.test resolves only to blocked "
      "internal/metadata addresses",
      "registry error: https://metadata.registry.test/v2/: metadata.registry.test resolves only to blocked "
      "internal/metadata addresses",
      "registry error: https://v6-loopback.registry.test/v2/: v6-loopback.registry.test resolves only to blocked "
      "internal/metadata addresses",
  };
  EXPECT_EQ(testing::read_lines(results), expected);
  EXPECT_TRUE(testing::read_lines(proxy_log).empty());
}

}  // namespace
}  // namespace wardend::image
