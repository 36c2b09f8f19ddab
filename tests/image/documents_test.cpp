/*
 * Tests for the readers of registry documents (manifests, image indexes, image configuration
 * blobs), for media-type classification, and for the stored image configuration format. Each case
 * feeds fixed text to one reader and compares the value read. For refused text, it compares the
 * message that refusal gives for the throwing call, which ends with the line and column where
 * reading stopped. Table rows use SCOPED_TRACE so that a failing row names itself. The
 * stored-configuration tests check both directions: the text written, to the byte, and reading
 * that text back.
 */
#include "image/documents.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/thrown.hpp"

namespace wardend::image {
namespace {

// Two distinct digest texts of "sha256:" plus 64 hex characters (7 + 64 = 71 characters). The
// readers accept any string as a digest, as the "x" digests below show.
const std::string d1 = "sha256:" + std::string(64, 'a');
const std::string d2 = "sha256:" + std::string(64, 'b');

using testing::refusal;

// Absent or null fields fall back to defaults. A missing mediaType reads as empty, a missing size
// as 0, a missing or null config as no descriptor, and a missing layers key as an empty list. Keys
// the reader does not know, such as schemaVersion and annotations, are skipped.
TEST(RegistryDocuments, ManifestsReadWithDefaults) {
  struct Case {
    std::string_view name;
    std::string body;
    Manifest expected;
  };
  // The "largest size" row uses 18446744073709551615, which is 2^64 - 1, so a size filling all 64
  // unsigned bits reads without overflow.
  const Case cases[] = {
      {"full",
       R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":")" +
           d1 + R"(","size":1469},"layers":[{"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip","digest":")" + d2 +
           R"(","size":3370706,"annotations":{"a":"b"}},{"digest":")" + d1 + R"("}]})",
       {Descriptor{"application/vnd.oci.image.config.v1+json", d1, 1469},
        {Descriptor{"application/vnd.oci.image.layer.v1.tar+gzip", d2, 3370706}, Descriptor{"", d1, 0}}}},
      {"no layers key", R"({"config":{"digest":")" + d1 + R"("}})", {Descriptor{"", d1, 0}, {}}},
      {"no config", R"({"layers":[]})", {std::nullopt, {}}},
      {"null config", R"({"config":null,"layers":[]})", {std::nullopt, {}}},
      {"empty object with white space", " \n\t{ }\r\n", {}},
      {"largest size", R"({"layers":[{"digest":"x","size":18446744073709551615}]})",
       {std::nullopt, {Descriptor{"", "x", 18446744073709551615u}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_manifest(c.body), c.expected);
  }
}

// Columns count from 1 on the line and point at where reading stopped. In {"layers":[{"size":1}]}
// the missing digest is reported at column 21, the layer's closing brace. A duplicate config is
// reported at column 48, the closing brace of the second config object, so the repeated value is
// read before it is refused. Empty input reports column 0. Sizes must be non-negative integers.
TEST(RegistryDocuments, UnreadableManifests) {
  struct Case {
    std::string body;
    std::string_view message;
  };
  const Case cases[] = {
      {R"({"layers":[{"size":1}]})", "missing field `digest` at line 1 column 21"},
      {R"({"config":{"digest":"x"},"config":{"digest":"y"}})", "duplicate field `config` at line 1 column 48"},
      {R"({"layers":[{"digest":"x","digest":"y"}]})", "duplicate field `digest` at line 1 column 37"},
      {R"({"layers":null})", "invalid type: null, expected a sequence at line 1 column 14"},
      {R"({"layers":[{"digest":"x","size":-1}]})", "invalid value: integer `-1`, expected u64 at line 1 column 34"},
      {R"({"layers":[{"digest":"x","size":1.5}]})", "invalid type: floating point `1.5`, expected u64 at line 1 column 35"},
      {R"({"layers":[{"digest":"x","mediaType":null}]})", "invalid type: null, expected a string at line 1 column 41"},
      {R"({"config":{"digest":7}})", "invalid type: integer `7`, expected a string at line 1 column 21"},
      {R"({"layers":[]} {})", "trailing characters at line 1 column 15"},
      {R"("manifest")", "invalid type: string \"manifest\", expected struct Manifest at line 1 column 10"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(refusal([&] { read_manifest(c.body); }), c.message);
  }
}

// An index entry keeps only its digest and platform, so mediaType, size and os.version are read
// and dropped. Platform{"linux", "arm64", "v8"} takes os, architecture and variant in that order.
// An empty platform object reads as a default Platform, which is distinct from a null or absent
// platform (nullopt).
TEST(RegistryDocuments, IndexesReadWithDefaults) {
  const std::string body = R"({"schemaVersion":2,"manifests":[{"mediaType":"x","digest":")" + d1 +
                           R"(","size":7,"platform":{"architecture":"arm64","os":"linux","variant":"v8","os.version":"1"}},)" +
                           R"({"digest":")" + d2 + R"(","platform":{}},{"digest":")" + d1 +
                           R"(","platform":null},{"digest":")" + d2 + R"("}]})";
  ImageIndex expected{{IndexEntry{d1, Platform{"linux", "arm64", "v8"}}, IndexEntry{d2, Platform{}},
                       IndexEntry{d1, std::nullopt}, IndexEntry{d2, std::nullopt}}};
  EXPECT_EQ(read_image_index(body), expected);
  EXPECT_EQ(read_image_index("{}"), ImageIndex{});
  // A missing architecture reads as an empty string, while a null variant reads as no variant. A
  // null os, by contrast, is refused further down.
  EXPECT_EQ(read_image_index(R"({"manifests":[{"digest":"x","platform":{"os":"linux","variant":null}}]})"),
            (ImageIndex{{IndexEntry{"x", Platform{"linux", "", std::nullopt}}}}));

  // Column 29 is the brace closing the entry that lacks a digest.
  EXPECT_EQ(refusal([] { read_image_index(R"({"manifests":[{"platform":{}}]})"); }),
            "missing field `digest` at line 1 column 29");
  EXPECT_EQ(refusal([] { read_image_index(R"({"manifests":[],"manifests":[]})"); }),
            "duplicate field `manifests` at line 1 column 30");
  EXPECT_EQ(refusal([] { read_image_index(R"({"manifests":[{"digest":"x","platform":{"os":null}}]})"); }),
            "invalid type: null, expected a string at line 1 column 49");
}

// read_image_config gives the inner "config" object or nothing, and read_config_blob gives the
// same under .config. to_image_config then narrows it. Env entries with no '=' are dropped: "BARE"
// goes, while "=lead" and "A=b=c" stay, since only the presence of '=' counts. An empty WorkingDir
// or User becomes absent. Keys are case-sensitive, so lower-case ones are ignored.
TEST(RegistryDocuments, ConfigurationDocuments) {
  struct Case {
    std::string_view name;
    std::string_view body;
    std::optional<InnerConfig> inner;
    ImageConfig config;
  };
  const Case cases[] = {
      {"full",
       R"({"architecture":"amd64","config":{"Env":["PATH=/usr/bin","BARE","=lead","A=b=c"],"WorkingDir":"/srv",)"
       R"("User":"0","Cmd":["sh"]},"rootfs":{}})",
       InnerConfig{{"PATH=/usr/bin", "BARE", "=lead", "A=b=c"}, "/srv", "0"},
       ImageConfig{{"PATH=/usr/bin", "=lead", "A=b=c"}, "/srv", "0"}},
      {"empty working directory and user", R"({"config":{"WorkingDir":"","User":""}})", InnerConfig{{}, "", ""},
       ImageConfig{}},
      {"null working directory and user", R"({"config":{"WorkingDir":null,"User":null}})", InnerConfig{}, ImageConfig{}},
      {"absent Env", R"({"config":{"User":"app"}})", InnerConfig{{}, std::nullopt, "app"},
       ImageConfig{{}, std::nullopt, "app"}},
      {"no config object", R"({"os":"linux"})", std::nullopt, ImageConfig{}},
      {"null config object", R"({"config":null})", std::nullopt, ImageConfig{}},
      {"lower-case keys are other keys", R"({"config":{"env":["A=1"],"user":"x"}})", InnerConfig{}, ImageConfig{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_image_config(c.body), c.inner);
    EXPECT_EQ(read_config_blob(c.body).config, c.inner);
    EXPECT_EQ(to_image_config(c.inner), c.config);
  }

  // A null Env is refused, unlike a null WorkingDir or User, which read as absent.
  EXPECT_EQ(refusal([] { read_image_config(R"({"config":{"Env":null}})"); }),
            "invalid type: null, expected a sequence at line 1 column 21");
  EXPECT_EQ(refusal([] { read_image_config(R"({"config":{"Env":["A=1",2]}})"); }),
            "invalid type: integer `2`, expected a string at line 1 column 25");
  EXPECT_EQ(refusal([] { read_image_config(R"({"config":{"User":"a","User":"b"}})"); }),
            "duplicate field `User` at line 1 column 32");
  // For this input the trailing x is what gets reported, at column 15.
  EXPECT_EQ(refusal([] { read_image_config(R"({"config":[]} x)"); }), "trailing characters at line 1 column 15");
}

// A media type is classified by the part before its first ';', trimmed of spaces and tabs, and
// compared exactly and case-sensitively with two index types and two manifest types. Anything else
// is Unsupported: upper case, other text inside the type, empty text, or text that starts with
// ';'.
TEST(RegistryDocuments, MediaTypeClassification) {
  struct Case {
    std::string_view media_type;
    MediaKind kind;
  };
  const Case cases[] = {
      {"application/vnd.oci.image.index.v1+json", MediaKind::Index},
      {"application/vnd.docker.distribution.manifest.list.v2+json", MediaKind::Index},
      {"application/vnd.oci.image.manifest.v1+json", MediaKind::Manifest},
      {"application/vnd.docker.distribution.manifest.v2+json", MediaKind::Manifest},
      {"application/vnd.oci.image.manifest.v1+json; charset=utf-8", MediaKind::Manifest},
      {"  application/vnd.oci.image.index.v1+json ;x;y", MediaKind::Index},
      {"\tapplication/vnd.docker.distribution.manifest.v2+json\t", MediaKind::Manifest},
      {"APPLICATION/VND.OCI.IMAGE.MANIFEST.V1+JSON", MediaKind::Unsupported},
      {"application/vnd.docker.distribution.manifest.v1+prettyjws", MediaKind::Unsupported},
      {"application/json", MediaKind::Unsupported},
      {"application/vnd.oci.image.manifest.v1+json x", MediaKind::Unsupported},
      {"", MediaKind::Unsupported},
      {";application/vnd.oci.image.manifest.v1+json", MediaKind::Unsupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.media_type));
    EXPECT_EQ(classify_media_type(c.media_type), c.kind);
  }
  // The Accept header lists the same four types, the index types first, joined by ", ".
  EXPECT_EQ(manifest_accept_header(),
            "application/vnd.oci.image.index.v1+json, application/vnd.docker.distribution.manifest.list.v2+json, "
            "application/vnd.oci.image.manifest.v1+json, application/vnd.docker.distribution.manifest.v2+json");
}

// The stored form uses two-space indents, the keys env, working_dir and user in that order, and no
// trailing newline. Absent values are written as null and an empty env as []. Quotes, backslashes
// and newlines are escaped, but non-ASCII text stays as raw UTF-8.
TEST(StoredImageConfig, WrittenToTheByteAndReadBack) {
  struct Case {
    std::string_view name;
    ImageConfig config;
    std::string_view text;
  };
  const Case cases[] = {
      {"full", ImageConfig{{"PATH=/usr/bin", "Q=\"x\"\\y\n"}, "/srv", "app"},
       "{\n  \"env\": [\n    \"PATH=/usr/bin\",\n    \"Q=\\\"x\\\"\\\\y\\n\"\n  ],\n  \"working_dir\": \"/srv\",\n"
       "  \"user\": \"app\"\n}"},
      {"empty", ImageConfig{}, "{\n  \"env\": [],\n  \"working_dir\": null,\n  \"user\": null\n}"},
      {"one entry, user only", ImageConfig{{"A=1"}, std::nullopt, "0"},
       "{\n  \"env\": [\n    \"A=1\"\n  ],\n  \"working_dir\": null,\n  \"user\": \"0\"\n}"},
      {"non-ASCII kept", ImageConfig{{"N=\u00e9\u4e2d"}, "/d\u00e9", std::nullopt},
       "{\n  \"env\": [\n    \"N=\u00e9\u4e2d\"\n  ],\n  \"working_dir\": \"/d\u00e9\",\n  \"user\": null\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(image_config_text(c.config), c.text);
    EXPECT_EQ(read_stored_image_config(c.text), c.config);
  }
}

// Reading is looser than writing: missing keys take defaults, unknown keys are skipped, and a null
// working_dir reads as absent. A null env, a duplicate key, a wrongly typed user or text that ends
// mid-object are still refused.
TEST(StoredImageConfig, ReaderDefaultsAndRefusals) {
  EXPECT_EQ(read_stored_image_config("{}"), ImageConfig{});
  EXPECT_EQ(read_stored_image_config(R"({"user":"u","other":[1],"working_dir":null})"),
            (ImageConfig{{}, std::nullopt, "u"}));
  EXPECT_EQ(refusal([] { read_stored_image_config(R"({"env":null})"); }),
            "invalid type: null, expected a sequence at line 1 column 11");
  EXPECT_EQ(refusal([] { read_stored_image_config(R"({"env":[],"env":[]})"); }),
            "duplicate field `env` at line 1 column 18");
  EXPECT_EQ(refusal([] { read_stored_image_config(R"({"user":5})"); }),
            "invalid type: integer `5`, expected a string at line 1 column 9");
  EXPECT_EQ(refusal([] { read_stored_image_config("{\"env\":[]"); }), "EOF while parsing an object at line 1 column 9");
}

}  // namespace
}  // namespace wardend::image
