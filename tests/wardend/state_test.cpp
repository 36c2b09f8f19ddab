// "state.json": the enrolled state's written form, reading it back, and the files it refuses.
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/thrown.hpp"
#include "wardend/state.hpp"

namespace wardend {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using wardend::testing::TempDir;
using wardend::testing::thrown_chain;

// The one daemon id every case uses. Written output and load results are compared with this
// lowercase, hyphenated form.
constexpr std::string_view kId = "5b0e7d7c-3f0a-4c53-9a8e-1d2f3c4b5a69";

// Builds the state by parsing both ids, so an id that fails to parse throws here, not in the code
// under test.
EnrolledState state(std::string org) { return {Uuid::parse(kId), proto::OrgId::parse(std::move(org))}; }

// Reads raw bytes in binary mode, so comparisons see exactly what was written.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The message expected when state.json is missing or cannot be read, as opposed to one that fails
// to parse.
std::string not_enrolled(const std::filesystem::path& dir) {
  return "this host is not enrolled (no " + (dir / "state.json").native() +
         ") — run `wardend enroll --token tw_enroll_…`";
}

TEST(EnrolledState, WrittenFormIsIndentedByteForByte) {
  // Two-space indent, daemon_id before org_id, and no newline after the closing brace.
  EXPECT_EQ(encode_enrolled_state(state("org-42")),
            "{\n  \"daemon_id\": \"5b0e7d7c-3f0a-4c53-9a8e-1d2f3c4b5a69\",\n  \"org_id\": \"org-42\"\n}");
}

TEST(EnrolledState, SavesAndLoadsBackEvenAwkwardOrgIds) {
  // Quotes, backslashes, non-ASCII text, control characters and surrounding spaces must all
  // survive a save and load unchanged, with no trimming.
  for (std::string org : {std::string("org-42"), std::string("say \"hi\" \\ now"), std::string("Zürich 組織 ✓"),
                          std::string("tab\there\nline\x01"), std::string("  padded  ")}) {
    SCOPED_TRACE(org);
    TempDir tmp;
    // Neither directory exists yet: save creates the whole chain.
    const auto dir = tmp / "new" / "data";  // created on the way
    save_enrolled_state(dir, state(org));
    auto loaded = load_enrolled_state(dir);
    EXPECT_EQ(loaded.org_id.str(), org);
    EXPECT_EQ(loaded.daemon_id.to_string(), kId);
    EXPECT_EQ(read_text(dir / "state.json"), encode_enrolled_state(state(org)));
    // A successful save leaves no temporary file behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "state.json.tmp"));
  }
}

TEST(EnrolledState, EscapesAsTheJsonConventionsSay) {
  EXPECT_THAT(encode_enrolled_state(state("a\"b\\c\x7f\xc3\xbc\x1f\n")),
              ::testing::EndsWith("\"org_id\": \"a\\\"b\\\\c\x7f\xc3\xbc\\u001f\\n\"\n}"));
}

TEST(EnrolledState, ReadsAnyLayout) {
  const EnrolledState expected = state("acme");
  // Accepted layouts: either key order, an upper-case or unhyphenated UUID, unknown fields of any
  // shape, a two-element array in field order, and white space around the value.
  const std::string cases[] = {
      R"({"daemon_id":"5b0e7d7c-3f0a-4c53-9a8e-1d2f3c4b5a69","org_id":"acme"})",
      R"({"org_id":"acme","daemon_id":"5B0E7D7C-3F0A-4C53-9A8E-1D2F3C4B5A69"})",
      R"({"daemon_id":"5b0e7d7c3f0a4c539a8e1d2f3c4b5a69","org_id":"acme","cert_pem":"x","extra":[1,{"a":null}]})",
      R"(["5b0e7d7c-3f0a-4c53-9a8e-1d2f3c4b5a69","acme"])",
      "\r\n\t {\n\"daemon_id\" :\n\"5b0e7d7c-3f0a-4c53-9a8e-1d2f3c4b5a69\" , \"org_id\":\"acme\"}  \n\n",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    TempDir tmp;
    write_text(tmp / "state.json", text);
    EXPECT_EQ(load_enrolled_state(tmp.path()), expected);
  }
}

TEST(EnrolledState, MalformedFilesFailToParseWithTheirCause) {
  struct Case {
    const char* text;
    const char* cause_starts;
  };
  // An empty cause prefix only requires that some cause follows. Trailing data, empty text and a
  // cut-off object fail without a fixed wording. A blank org id is refused as empty.
  const Case cases[] = {
      {R"({"daemon_id":"5b0e7d7c-3f0a-4c53-9a8e-1d2f3c4b5a69"})", "missing field `org_id`"},
      {R"({"org_id":"acme"})", "missing field `daemon_id`"},
      {R"({"daemon_id":"5b0e7d7c-3f0a-4c53-9a8e-1d2f3c4b5a69","org_id":"a","org_id":"b"})",
       "duplicate field `org_id`"},
      {R"({"daemon_id":"not-a-uuid","org_id":"acme"})", "UUID parsing failed: "},
      {R"({"daemon_id":"5b0e7d7c-3f0a-4c53-9a8e-1d2f3c4b5a69","org_id":42})", "invalid type: integer `42`"},
      {R"({"daemon_id":"5b0e7d7c-3f0a-4c53-9a8e-1d2f3c4b5a69","org_id":" "})", "invalid identifier: empty org id"},
      {R"({"daemon_id":"5b0e7d7c-3f0a-4c53-9a8e-1d2f3c4b5a69","org_id":"acme"} x)", ""},
      {R"({"daemon_id":"5b0e7d7c-3f0a-4c53-9a8e-1d2f3c4b5a69","org_id":"acme"}{})", ""},
      {"", ""},
      {"{", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir tmp;
    write_text(tmp / "state.json", c.text);
    auto chain = thrown_chain([&] { load_enrolled_state(tmp.path()); });
    // The first message names the file, and the second carries the parser's cause.
    ASSERT_GE(chain.size(), 2u);
    EXPECT_EQ(chain[0], "failed to parse " + (tmp / "state.json").native());
    EXPECT_THAT(chain[1], StartsWith(c.cause_starts));
  }
}

// A file larger than any enrolled state is refused after reading only its first bytes, whatever it holds: a
// sparse file of gigabytes costs no more than a small one.
TEST(EnrolledState, AFileOverTheBoundIsRefusedWithoutBeingReadWhole) {
  const std::string valid = R"({"daemon_id":"5b0e7d7c-3f0a-4c53-9a8e-1d2f3c4b5a69","org_id":"acme"})";
  struct Case {
    const char* name;
    std::uint64_t size;  // the file's size; what the valid text does not fill is white space, or a hole
    bool sparse;
    bool loads;
  };
  // The bound itself still loads, even padded with white space. One byte over fails, as does a 3
  // GiB file. The expected message hard-codes 4194304, so it must equal enrolled_state_bound.
  const Case cases[] = {
      {"white space up to the bound", enrolled_state_bound, false, true},
      {"white space one byte over the bound", enrolled_state_bound + 1, false, false},
      {"a sparse file of 3 GiB", std::uint64_t{3} << 30, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const auto path = tmp / "state.json";
    if (c.sparse) {
      write_text(path, valid);
      // resize_file extends the file with a hole, so the file is large without taking disk space.
      std::filesystem::resize_file(path, c.size);
    } else {
      // Pads the valid text with spaces to exactly the case's size.
      write_text(path, valid + std::string(c.size - valid.size(), ' '));
    }
    if (c.loads) {
      EXPECT_EQ(load_enrolled_state(tmp.path()), state("acme"));
      continue;
    }
    EXPECT_THAT(thrown_chain([&] { load_enrolled_state(tmp.path()); }),
                ElementsAre("failed to parse " + path.native(), "the file is larger than 4194304 bytes"));
  }
}

TEST(EnrolledState, AMissingFileMeansNotEnrolled) {
  TempDir tmp;
  // A missing file is "not enrolled", with ENOENT as the cause.
  EXPECT_THAT(thrown_chain([&] { load_enrolled_state(tmp.path()); }),
              ElementsAre(not_enrolled(tmp.path()), "No such file or directory (os error 2)"));
}

TEST(EnrolledState, UnreadableFilesMeanNotEnrolled) {
  struct Case {
    const char* name;
    void (*make)(const std::filesystem::path& state_file);
    const char* cause;
  };
  // Text that is not valid UTF-8, a directory, or a symbolic link all count as not enrolled. The
  // link is refused even though its target holds valid state.
  const Case cases[] = {
      {"not UTF-8", [](const auto& f) { write_text(f, "{\"daemon_id\":\"\xff\"}"); },
       "stream did not contain valid UTF-8"},
      {"a directory", [](const auto& f) { std::filesystem::create_directory(f); }, "Is a directory (os error 21)"},
      {"a symbolic link", [](const auto& f) {
         write_text(f.parent_path() / "real.json", R"({"daemon_id":"5b0e7d7c-3f0a-4c53-9a8e-1d2f3c4b5a69","org_id":"a"})");
         std::filesystem::create_symlink(f.parent_path() / "real.json", f);
       },
       "Too many levels of symbolic links (os error 40)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    c.make(tmp / "state.json");
    EXPECT_THAT(thrown_chain([&] { load_enrolled_state(tmp.path()); }), ElementsAre(not_enrolled(tmp.path()), c.cause));
  }
}

TEST(EnrolledState, ASecondSaveReplacesTheFirst) {
  TempDir tmp;
  save_enrolled_state(tmp.path(), state("first"));
  // A temporary left by an earlier save is overwritten, then renamed away.
  write_text(tmp / "state.json.tmp", "left over by a crash");
  save_enrolled_state(tmp.path(), state("second"));
  EXPECT_EQ(load_enrolled_state(tmp.path()).org_id.str(), "second");
  EXPECT_FALSE(std::filesystem::exists(tmp / "state.json.tmp"));
}

TEST(EnrolledState, SaveHonoursTheUmask) {
  TempDir tmp;
  // umask 027 clears group write and every bit for others, so 0640 is what a requested mode of
  // 0644 or 0666 becomes. The old umask is restored straight after, so later tests are not
  // affected.
  const mode_t old = ::umask(027);
  save_enrolled_state(tmp.path(), state("acme"));
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(EnrolledState, AFailedSaveLeavesTheOldStateAsItWas) {
  TempDir tmp;
  save_enrolled_state(tmp.path(), state("kept"));
  const auto before = read_text(tmp / "state.json");
  // A non-empty directory at the temporary's path, so the temporary cannot be opened as a file.
  std::filesystem::create_directories(tmp / "state.json.tmp" / "inner");  // the temporary cannot be created
  auto chain = thrown_chain([&] { save_enrolled_state(tmp.path(), state("lost")); });
  // The error names the temporary, and state.json keeps its old bytes.
  EXPECT_THAT(chain, ElementsAre("failed to create " + (tmp / "state.json.tmp").native(), "Is a directory (os error 21)"));
  EXPECT_EQ(read_text(tmp / "state.json"), before);
}

TEST(EnrolledState, SaveIntoADataDirThatCannotExist) {
  TempDir tmp;
  write_text(tmp / "file", "");
  // A regular file stands where a directory must be, so the data dir cannot be created. Only the
  // first message's wording is checked.
  auto chain = thrown_chain([&] { save_enrolled_state(tmp / "file" / "data", state("acme")); });
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], "failed to create the data dir " + (tmp / "file" / "data").native());
}

}  // namespace
}  // namespace wardend
