// Image pulls against a real registry (Debian's docker-registry with bearer-token auth, over TLS from the test
// CA, in a network namespace of its own) and, for documents no well-behaved registry serves, the misbehaving
// peer beside it with documents this test writes. Needs root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/fs.hpp"
#include "image/documents.hpp"
#include "image/error.hpp"
#include "image/pull.hpp"
#include "image/registry.hpp"
#include "support/coroutine.hpp"
#include "support/env.hpp"
#include "support/fixture.hpp"
#include "support/log_capture.hpp"
#include "support/registry.hpp"
#include "support/seccomp.hpp"
#include "support/temp_dir.hpp"

namespace wardend::image {
namespace {

using testing::NetnsScope;
using testing::TestRegistry;

// Media types written into the test's documents and into the sidecar type files that `put` writes;
// the peer's tests expect these exact strings.
constexpr const char* oci_manifest = "application/vnd.oci.image.manifest.v1+json";
constexpr const char* oci_index = "application/vnd.oci.image.index.v1+json";
constexpr const char* gzip_layer = "application/vnd.oci.image.layer.v1.tar+gzip";

// One manifest reference inside an index built by `index_json`; `variant` defaults to none so that
// three-field initialisers such as {digest, "linux", "amd64"} compile.
struct Entry {
  std::string digest;
  std::optional<std::string> os;  // no platform at all when absent
  std::string architecture;
  std::optional<std::string> variant = std::nullopt;
};

// Builds an OCI index with one entry per element, in order, each declaring size 1; an empty vector
// gives an empty "manifests" array, which the missing-platform cases use.
std::string index_json(const std::vector<Entry>& entries) {
  std::string list;
  for (const auto& e : entries) {
    if (!list.empty()) list += ",";
    std::string platform;
    if (e.os) {
      // Doubled braces are literal braces in fmt; the variant field is appended only when present,
      // so {d, "linux", "amd64", "v3"} gives
      // "platform":{"os":"linux","architecture":"amd64","variant":"v3"}.
      platform = fmt::format(R"(,"platform":{{"os":"{}","architecture":"{}"{}}})", *e.os, e.architecture,
                             e.variant ? fmt::format(R"(,"variant":"{}")", *e.variant) : "");
    }
    // Every entry declares size 1 whatever the referenced document's length.
    list += fmt::format(R"({{"mediaType":"{}","digest":"{}","size":1{}}})", oci_manifest, e.digest, platform);
  }
  return fmt::format(R"({{"schemaVersion":2,"mediaType":"{}","manifests":[{}]}})", oci_index, list);
}

// Builds an OCI image manifest whose layers are all gzip-typed and declare size 1; without
// `config` the "config" member is left out entirely, which the pull turns into an empty
// ImageConfig.
std::string manifest_json(const std::optional<std::string>& config, const std::vector<std::string>& layers) {
  std::string list;
  for (const auto& digest : layers) {
    if (!list.empty()) list += ",";
    list += fmt::format(R"({{"mediaType":"{}","digest":"{}","size":1}})", gzip_layer, digest);
  }
  std::string config_part =
      config ? fmt::format(R"("config":{{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"{}",)"
                           R"("size":1}},)",
                           *config)
             : "";
  return fmt::format(R"({{"schemaVersion":2,{}"layers":[{}]}})", config_part, list);
}

// Digests the peer's files are named by: the "sha256:" prefix, 7 characters, followed by the hex
// digest.
std::string digest_of(std::string_view bytes) { return "sha256:" + sha256_hex(bytes); }

// Pulls against the suite's registry and runtime, plus helpers that write documents for the
// misbehaving peer and count the requests it logged.
class PullTest : public testing::RegistrySuite {
 protected:
  ImageConfig pull(const std::string& reference, const std::filesystem::path& dest) {
    // Runs the pull coroutine to completion on the suite's runtime; any ImageError it throws
    // reaches the caller.
    return testing::run(*runtime_, pull_image(reference, dest));
  }

  // The message of the ImageError the pull ends with (and its kind in `kind`).
  std::string failure(const std::string& reference, const std::filesystem::path& dest, ImageError::Kind kind) {
    // A pull that succeeds is a test failure here, recorded below, and the empty string is
    // returned so the caller's comparison fails too.
    try {
      pull(reference, dest);
    } catch (const ImageError& e) {
      EXPECT_EQ(e.kind(), kind) << e.message();
      return e.message();
    }
    ADD_FAILURE() << "pulled " << reference;
    return {};
  }

  // The misbehaving peer's documents, under a repository of the test's own.
  void put(const std::string& repo, const std::string& rel, std::string_view body,
           std::optional<std::string> type = std::nullopt) {
    // The peer's content root comes from the registry fixture; `rel` is "manifests/<tag or
    // digest>" or "blobs/<digest>".
    std::filesystem::path file = std::filesystem::path(registry_->get("rogue_content")) / repo / rel;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << body;
    // The type sidecar is written only when a type is given, so a document put without one is
    // served with no media type at all, as the ":untyped" case expects.
    if (type) std::ofstream(file.string() + ".type", std::ios::binary) << *type;
  }
  // Stores a manifest under its own digest so it can be pulled with "@digest", and returns that
  // digest for chaining indexes.
  std::string put_manifest(const std::string& repo, const std::string& body, const std::string& type = oci_manifest) {
    std::string digest = digest_of(body);
    put(repo, "manifests/" + digest, body, type);
    return digest;
  }
  // Stores a blob under its own digest, so a later put under the same name (as in the bad-layer
  // test) replaces its bytes.
  std::string put_blob(const std::string& repo, std::string_view bytes) {
    std::string digest = digest_of(bytes);
    put(repo, "blobs/" + digest, bytes);
    return digest;
  }
  // How many of the peer's /v2/ requests were for `path_part`.
  std::size_t requests_for(const std::string& path_part) const {
    // Counts log lines, not occurrences: a line containing `path_part` twice still counts once.
    std::size_t n = 0;
    // The peer's log is read afresh on each call, so counts include every earlier request in the
    // same test.
    for (const auto& line : testing::read_lines(registry_->get("rogue_log"))) {
      n += line.find(path_part) != std::string::npos ? 1 : 0;
    }
    return n;
  }

  // Each test's own destinations live under this directory.
  testing::TempDir dir_;
};

TEST_F(PullTest, TheTestImageByTagByDigestAndThroughItsIndex) {
  // What the registry itself serves, fetched by the client directly.
  RegistryClient client = make_registry_client();
  const std::string repo = registry_->repository();
  // The layer is fetched straight from the registry first so each pull's stored blob can be
  // compared with it byte for byte.
  const std::string layer = testing::run(*runtime_, fetch_blob(client, reg(), repo, registry_->get("layer_digest")));
  client.reset();
  // The amd64 configuration every reference must resolve to; its user is absent, which prints as
  // null below.
  const ImageConfig amd64{{"PATH=/usr/bin:/bin", "ARCH=amd64"}, "/srv", std::nullopt};

  // Every reference resolves to the same amd64 manifest, directly or through the index.
  const std::string references[] = {
      reg() + "/" + repo,  // the tag "latest": an index, then the amd64 manifest by its digest
      reg() + "/" + repo + ":amd64",
      reg() + "/" + repo + "@" + registry_->get("amd64_manifest_digest"),
      reg() + "/" + repo + "@" + registry_->get("index_digest"),
  };
  int n = 0;
  for (const auto& reference : references) {
    SCOPED_TRACE(reference);
    testing::SyncLogCapture logs("debug");
    // A fresh destination per reference, two levels below dir_ and neither level existing yet, so
    // the pull must create the parents as well.
    const std::filesystem::path dest = dir_ / fmt::format("dest{}", n++) / "nested";
    ImageConfig config = pull(reference, dest);
    EXPECT_EQ(config, amd64);
    EXPECT_EQ(image_config_text(config),
              "{\n  \"env\": [\n    \"PATH=/usr/bin:/bin\",\n    \"ARCH=amd64\"\n  ],\n"
              "  \"working_dir\": \"/srv\",\n  \"user\": null\n}");
    const std::filesystem::path blobs = dest / "blobs" / "sha256";
    // substr(7) drops the "sha256:" prefix, since blobs are stored under their bare hex digest.
    EXPECT_EQ(fs::read_file(blobs / registry_->get("layer_digest").substr(7)), layer);
    // The layer is the only thing stored: neither the manifest nor the config leaves a file under
    // blobs.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(blobs), {}), 1);

    EXPECT_EQ(logs.count({"INFO", "daemon_image::client", "pulling image",
                          fmt::format("reference=\"{}\"", reference), fmt::format("registry=\"{}\"", reg()),
                          "arch=\"amd64\""}),
              1u);
    EXPECT_EQ(logs.count({"DEBUG", "daemon_image::client", "fetching layer", "layer=1", "of=1",
                          fmt::format("digest=\"{}\"", registry_->get("layer_digest"))}),
              1u);
    // bytes=0 because the default layer step only stores the blob and counts no uncompressed
    // bytes.
    EXPECT_EQ(logs.count({"INFO", "daemon_image::client", "image ready", fmt::format("reference=\"{}\"", reference),
                          "layers=1", "bytes=0", "env_entries=2", fmt::format("dest=\"{}\"", dest.string())}),
              1u);
  }
}

// With the daemon's layer step the layer's entries land in the destination, and the pull's INFO counts the
// uncompressed bytes the unpack read.
TEST_F(PullTest, TheDaemonsLayerStepUnpacksTheLayers) {
  testing::SyncLogCapture logs("info");
  const auto dest = dir_ / "unpacked";
  // unpack_layer_step replaces the default storing step, so the layer's tar entries are written
  // into `dest` itself.
  testing::run(*runtime_, pull_image(reg() + "/" + registry_->repository(), dest, unpack_layer_step));
  EXPECT_EQ(fs::read_file(dest / "hello.txt"), "hello from the test image\n");
  EXPECT_EQ(fs::read_file(dest / "etc/motd"), "registry test\n");
  // Unpacking keeps no copy of the blob under the destination.
  EXPECT_FALSE(std::filesystem::exists(dest / "blobs"));
  EXPECT_EQ(logs.count({"image ready", "layers=1"}), 1u) << ::testing::PrintToString(logs.lines());
  // The trailing space keeps the match to a field whose whole value is 0, so this asserts the
  // unpack counted some bytes.
  EXPECT_EQ(logs.count({"image ready", "bytes=0 "}), 0u) << ::testing::PrintToString(logs.lines());
}

// Where the destination's filesystem makes no unnamed files, each layer goes through a named file there that is
// gone before the layer step sees it: the pull works as anywhere else and leaves nothing of its own behind.
TEST_F(PullTest, LayersArriveWhereTheFilesystemHasNoUnnamedFiles) {
  const std::string layer_hex = registry_->get("layer_digest").substr(7);
  RegistryClient client = make_registry_client();
  const std::string layer =
      testing::run(*runtime_, fetch_blob(client, reg(), registry_->repository(), registry_->get("layer_digest")));
  client.reset();

  struct Case {
    int errnum;
    std::string step_name;
    LayerStep step;
    std::vector<std::string> names;  // the destination's entries afterwards
  };
  // EOPNOTSUPP and EISDIR are the two errors Linux gives when O_TMPFILE is unsupported, by the
  // filesystem or by the kernel, so both paths are covered for the store step.
  const Case cases[] = {
      {EOPNOTSUPP, "store", store_layer_blob, {"blobs"}},
      {EISDIR, "store", store_layer_blob, {"blobs"}},
      {EOPNOTSUPP, "unpack", unpack_layer_step, {"etc", "hello.txt"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} with O_TMPFILE refused by {}", c.step_name, c.errnum));
    const std::filesystem::path dest = dir_ / fmt::format("no-tmpfile-{}", n++);
    std::string outcome;
    // A thread of the test's own carries the filter (it inherits the registry's network namespace), and the
    // runtime it starts carries it with it.
    std::thread pulling([&] {
      try {
        // The filter is installed on this thread only; the test's main thread and the suite's
        // runtime keep O_TMPFILE.
        testing::refuse_unnamed_files(c.errnum);
        // Probes the filter before pulling: unless O_TMPFILE now fails with exactly the case's
        // errno, the pull would not exercise the named-file path and a pass would prove nothing.
        int fd = ::open(dir_.path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != c.errnum) {
          outcome = "the filter does not refuse O_TMPFILE";
          if (fd >= 0) ::close(fd);
          return;
        }
        // A runtime started on the filtered thread, so its worker threads inherit the filter as
        // well.
        async::Runtime runtime(2);
        testing::run(runtime, pull_image(reg() + "/" + registry_->repository(), dest, c.step));
        outcome = "pulled";
      } catch (const std::exception& e) {
        // Exceptions are turned into the outcome here, because one escaping a std::thread would
        // terminate the process.
        outcome = e.what();
      }
    });
    // The thread is joined before `outcome` is read, since the lambda writes it by reference.
    pulling.join();
    EXPECT_EQ(outcome, "pulled");
    // After a failed pull the destination may not exist, so listing it would throw.
    if (outcome != "pulled") continue;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dest)) names.push_back(entry.path().filename());
    // Directory iteration order is unspecified, hence the sort before comparing with the expected
    // names.
    std::sort(names.begin(), names.end());
    // Exactly the expected entries, which shows no named temporary file was left beside them.
    EXPECT_EQ(names, c.names);
    if (c.step_name == "store") {
      EXPECT_EQ(fs::read_file(dest / "blobs" / "sha256" / layer_hex), layer);
    } else {
      EXPECT_EQ(fs::read_file(dest / "hello.txt"), "hello from the test image\n");
    }
  }
}

TEST_F(PullTest, IndexesAreFollowedToTheFirstLinuxAmd64Build) {
  const std::string repo = "t/platform";
  const std::string layer = "layer bytes";
  const std::string layer_digest = put_blob(repo, layer);
  // Two configs telling the builds apart: only config_a sets a user, so a result's user field
  // shows which manifest was chosen.
  const std::string config_a = put_blob(repo, R"({"config":{"Env":["WHICH=a"],"User":"1000"}})");
  const std::string config_b = put_blob(repo, R"({"config":{"Env":["WHICH=b"]}})");
  const std::string first = put_manifest(repo, manifest_json(config_a, {layer_digest}));
  const std::string second = put_manifest(repo, manifest_json(config_b, {layer_digest}));

  // A variant does not stop a match; of two matches the first wins; entries of other platforms are skipped.
  put(repo, "manifests/variant",
      index_json({{second, "linux", "arm64"}, {first, "linux", "amd64", "v3"}, {second, "linux", "amd64"}}), oci_index);
  // The arm64 entry is skipped; the amd64 entry with variant v3 comes before the plain amd64 one
  // and wins, giving WHICH=a and user 1000.
  EXPECT_EQ(pull(rogue() + "/" + repo + ":variant", dir_ / "a"), (ImageConfig{{"WHICH=a"}, std::nullopt, "1000"}));

  // Three indexes, then the manifest: four documents in all.
  std::string next = second;
  // Each pass wraps the previous digest in a new index, so after three passes `next` is three
  // indexes above `second`.
  for (int i = 0; i < 3; ++i) next = put_manifest(repo, index_json({{next, "linux", "amd64"}}), oci_index);
  put(repo, "manifests/three", index_json({{next, "linux", "amd64"}}), oci_index);  // the first of four
  // ":three" reaches `second` only after four indexes (the tag plus the three below it), one more
  // than is followed.
  EXPECT_EQ(failure(rogue() + "/" + repo + ":three", dir_ / "b", ImageError::Kind::BadManifest),
            "manifest error: gave up after 4 index hops; the registry may be looping");
  // A refusal at the manifest stage leaves no destination behind.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "b"));
  // Starting at `next`, three indexes are followed and `second` is reached; its config has no user
  // and no working directory.
  EXPECT_EQ(pull(rogue() + "/" + repo + "@" + next, dir_ / "c"), (ImageConfig{{"WHICH=b"}, std::nullopt, std::nullopt}));

  // The fourth document is still searched for the platform: its refusal takes precedence.
  std::string dead_end = put_manifest(repo, index_json({{second, "linux", "arm64"}}), oci_index);
  // Three indexes above an arm64-only index make four in all, the same depth as ":three", but the
  // last one reports its own missing platform instead of the hop limit.
  for (int i = 0; i < 3; ++i) dead_end = put_manifest(repo, index_json({{dead_end, "linux", "amd64"}}), oci_index);
  EXPECT_EQ(failure(rogue() + "/" + repo + "@" + dead_end, dir_ / "d", ImageError::Kind::BadManifest),
            "manifest error: this image has no linux/amd64 build; it offers [linux/arm64]");

  // Each index with the platform list the refusal must print: entries without a platform are left
  // out of the list, matching is case-sensitive so "Linux" and "AMD64" do not count, and an empty
  // index offers nothing.
  const std::pair<std::vector<Entry>, std::string> missing[] = {
      {{{second, "linux", "arm64"}, {second, std::nullopt, ""}, {second, "windows", "amd64"}},
       "linux/arm64, windows/amd64"},
      {{{second, "Linux", "amd64"}, {second, "linux", "AMD64"}}, "Linux/amd64, linux/AMD64"},
      {{{second, std::nullopt, ""}}, ""},
      {{}, ""},
  };
  for (const auto& [entries, offered] : missing) {
    SCOPED_TRACE(offered);
    // Each index is stored under its own digest, so the four cases never overwrite one another.
    const std::string digest = put_manifest(repo, index_json(entries), oci_index);
    EXPECT_EQ(failure(rogue() + "/" + repo + "@" + digest, dir_ / "e", ImageError::Kind::BadManifest),
              "manifest error: this image has no linux/amd64 build; it offers [" + offered + "]");
  }
  // All four refusals shared the destination "e", and none of them created it.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "e"));
}

TEST_F(PullTest, DocumentsThatAreRefused) {
  const std::string repo = "t/documents";
  const std::string layer_digest = put_blob(repo, "layer");
  const std::string good = manifest_json(std::nullopt, {layer_digest});
  const std::string good_digest = put_manifest(repo, good);
  // The body served under a digest that is not its own.
  put(repo, "manifests/" + digest_of("other bytes"), good, oci_manifest);
  put(repo, "manifests/untyped", good);
  // Surrounding spaces and the charset parameter are dropped before comparing, so the error
  // reports the bare "application/json".
  put(repo, "manifests/odd-type", good, " application/json ; charset=utf-8");
  // Media types are compared case-sensitively, so this capitalised OCI type is refused.
  put(repo, "manifests/upper-type", good, "Application/vnd.oci.image.manifest.v1+json");
  // A known Docker v2 type with a parameter is accepted; it is pulled successfully at the end of
  // this test.
  put(repo, "manifests/docker-type", good, "application/vnd.docker.distribution.manifest.v2+json; x=y");
  // Both documents are valid JSON of the wrong shape: "layers" is not an array, "manifests" is not
  // an array.
  put(repo, "manifests/bad-manifest", R"({"layers": 5})", oci_manifest);
  put(repo, "manifests/bad-index", R"({"manifests": {}})", oci_index);
  // A trailing newline changes the digest, but this is pulled by tag and must still succeed.
  put(repo, "manifests/by-tag", good + "\n", oci_manifest);
  const std::string bad_config = put_blob(repo, "not json");
  put(repo, "manifests/bad-config", manifest_json(bad_config, {layer_digest}), oci_manifest);
  // A configuration is a document and bounded like one: a byte past the bound is refused before it is parsed,
  // exactly the bound is read.
  const std::string prefix = R"({"config":{"Env":["AT=bound"]},"history":[)";
  // Length check: prefix + 1 + (bound − prefix − 3) + 2 = bound exactly; past_bound has one more
  // space, so it is bound + 1.
  const std::string at_bound = prefix + "0" + std::string(document_body_bound - prefix.size() - 3, ' ') + "]}";
  const std::string past_bound = prefix + "0" + std::string(document_body_bound - prefix.size() - 2, ' ') + "]}";
  const std::string past_bound_digest = put_blob(repo, past_bound);
  put(repo, "manifests/config-at-bound", manifest_json(put_blob(repo, at_bound), {layer_digest}), oci_manifest);
  put(repo, "manifests/config-past-bound", manifest_json(past_bound_digest, {layer_digest}), oci_manifest);
  // A manifest one byte past the bound, all spaces, so only the size check can refuse it; the
  // error names it by its tag.
  put(repo, "manifests/manifest-past-bound", std::string(document_body_bound + 1, ' '), oci_manifest);

  struct Case {
    std::string ref;
    ImageError::Kind kind;
    std::string message;  // a prefix when it ends in ": "
  };
  const Case cases[] = {
      {"@" + digest_of("other bytes"), ImageError::Kind::Integrity,
       "integrity error: content does not match " + digest_of("other bytes") + ": got " + good_digest},
      {":untyped", ImageError::Kind::BadManifest, "manifest error: unsupported media type \"\""},
      {":odd-type", ImageError::Kind::BadManifest, "manifest error: unsupported media type \"application/json\""},
      {":upper-type", ImageError::Kind::BadManifest,
       "manifest error: unsupported media type \"Application/vnd.oci.image.manifest.v1+json\""},
      {":bad-manifest", ImageError::Kind::BadManifest, "manifest error: unparseable manifest: "},
      {":bad-index", ImageError::Kind::BadManifest, "manifest error: unparseable index: "},
      {":bad-config", ImageError::Kind::BadManifest, "manifest error: image config is not a JSON document: "},
      {":config-past-bound", ImageError::Kind::Integrity,
       fmt::format("integrity error: image config {} exceeds its {}-byte bound", past_bound_digest,
                   document_body_bound)},
      {":manifest-past-bound", ImageError::Kind::Integrity,
       fmt::format("integrity error: manifest manifest-past-bound exceeds its {}-byte bound", document_body_bound)},
      {":nosuch", ImageError::Kind::Registry, "registry error: registry answered 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    // Every case shares the destination "x"; each is refused before writing there.
    std::string message = failure(rogue() + "/" + repo + c.ref, dir_ / "x", c.kind);
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(message.starts_with(c.message)) << message;
      // A prefix match must also carry the parser's own detail after the ": ".
      EXPECT_GT(message.size(), c.message.size());
    } else {
      EXPECT_EQ(message, c.message);
    }
  }
  // A tag is never checked against a digest; parameters of a known media type are dropped; no config
  // descriptor gives the empty configuration.
  testing::SyncLogCapture logs("info");
  // No config descriptor gives the empty ImageConfig, just as the Docker-typed manifest does on
  // the next line.
  EXPECT_EQ(pull(rogue() + "/" + repo + ":by-tag", dir_ / "y"), ImageConfig{});
  EXPECT_EQ(pull(rogue() + "/" + repo + ":docker-type", dir_ / "z"), ImageConfig{});
  // Both pulls log "image ready" with no environment entries.
  EXPECT_EQ(logs.count({"image ready", "env_entries=0"}), 2u);
  // A config of exactly the bound is read and parsed, and its single env entry comes through.
  EXPECT_EQ(pull(rogue() + "/" + repo + ":config-at-bound", dir_ / "w").env, std::vector<std::string>{"AT=bound"});
}

TEST_F(PullTest, LayerCountsAreCheckedBeforeTheDestinationExists) {
  const std::string repo = "t/layers";
  // A digest no file exists for; the peer answers requests for it with other bytes.
  const std::string missing = digest_of("a blob the peer does not have");
  put(repo, "manifests/none", manifest_json(std::nullopt, {}), oci_manifest);
  // 513 and 512 copies of one digest, one either side of the 512-layer limit.
  put(repo, "manifests/513", manifest_json(std::nullopt, std::vector<std::string>(513, missing)), oci_manifest);
  put(repo, "manifests/512", manifest_json(std::nullopt, std::vector<std::string>(512, missing)), oci_manifest);

  const std::pair<std::string, std::string> refused[] = {
      {"none", "manifest error: the manifest has no layers; this would produce an empty rootfs"},
      {"513", "manifest error: image declares 513 layers; refusing more than 512"},
  };
  for (const auto& [tag, message] : refused) {
    SCOPED_TRACE(tag);
    // Both refusals must come before the destination directory is created.
    EXPECT_EQ(failure(rogue() + "/" + repo + ":" + tag, dir_ / "dest", ImageError::Kind::BadManifest), message);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "dest"));
  }
  // Neither refused manifest led to any blob request.
  EXPECT_EQ(requests_for("/" + repo + "/blobs/"), 0u);

  // 512 are accepted: the destination is made and the first blob asked for (the peer answers other bytes).
  EXPECT_EQ(failure(rogue() + "/" + repo + ":512", dir_ / "dest", ImageError::Kind::Integrity),
            "integrity error: content does not match " + missing +
                ": got " + digest_of("these bytes are not the blob you asked for"));
  // With 512 layers the pull got far enough to create the destination before failing.
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "dest"));
  // Exactly one blob request: the first layer's integrity failure stopped the other 511 from being
  // asked for.
  EXPECT_EQ(requests_for("/" + repo + "/blobs/"), 1u);
}

TEST_F(PullTest, ABadLayerStopsThePullBeforeTheLayersAfterIt) {
  const std::string repo = "t/badlayer";
  std::vector<std::string> layers;
  // Five distinct blobs, "layer 1" to "layer 5", in manifest order.
  for (int i = 1; i <= 5; ++i) layers.push_back(put_blob(repo, fmt::format("layer {}", i)));
  // Overwrites layer 3's file so that its digest serves the wrong bytes.
  put(repo, "blobs/" + layers[2], "not layer 3 at all");  // served under layer 3's digest
  put(repo, "manifests/five", manifest_json(std::nullopt, layers), oci_manifest);

  EXPECT_EQ(failure(rogue() + "/" + repo + ":five", dir_ / "dest", ImageError::Kind::Integrity),
            "integrity error: content does not match " + layers[2] + ": got " + digest_of("not layer 3 at all"));
  const std::filesystem::path blobs = dir_ / "dest" / "blobs" / "sha256";
  EXPECT_EQ(fs::read_file(blobs / layers[0].substr(7)), "layer 1");
  EXPECT_EQ(fs::read_file(blobs / layers[1].substr(7)), "layer 2");
  // Only layers 1 and 2 are kept; the failing layer 3 leaves no file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(blobs), {}), 2);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i + 1);
    // Layers 1–3 were each asked for once, 4 and 5 never, since the pull stopped at the first bad
    // layer.
    EXPECT_EQ(requests_for("/blobs/" + layers[i]), i < 3 ? 1u : 0u);
  }

  // A layer step that fails ends the pull the same way: nothing after it is fetched.
  put(repo, "manifests/step", manifest_json(std::nullopt, {layers[3], layers[4]}), oci_manifest);
  // A layer step that checks what the pull hands it (media type, size, bytes, bare hex digest) and
  // then fails.
  LayerStep refuse = [](const std::filesystem::path&, const std::string& media_type, const BlobFile& blob,
                        LayerCounters&) {
    EXPECT_EQ(media_type, gzip_layer);
    std::string bytes(blob.size, '\0');
    // pread at offset 0 reads the whole blob regardless of where the descriptor's file position
    // was left.
    EXPECT_EQ(::pread(blob.fd.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(bytes, "layer 4");
    EXPECT_EQ(blob.sha256, sha256_hex("layer 4"));
    // ImageError::unpack adds the "unpack error: " prefix that is checked below.
    throw ImageError::unpack("refused by the test");
  };
  try {
    testing::run(*runtime_, pull_image(rogue() + "/" + repo + ":step", dir_ / "step", refuse));
    ADD_FAILURE() << "pulled";
  } catch (const ImageError& e) {
    EXPECT_EQ(e.message(), "unpack error: refused by the test");
  }
  // Layer 5 was never requested, although layer 4 was fetched and verified before the step refused
  // it.
  EXPECT_EQ(requests_for("/blobs/" + layers[4]), 0u);
}

}  // namespace
}  // namespace wardend::image
