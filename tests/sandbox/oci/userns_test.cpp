/*
 * Tests the user-namespace id mapping: which host ids the local account files already use, how a
 * base of 65536 ids is handed to each workspace from a table of slots, how that table is rebuilt
 * from bundles left on disk, and when the per-workspace mode is switched on. The slot tests drive
 * a UsernsBaseTable directly through allocate and release. The seeded test feeds the table that
 * seed_userns_bases returns into the same allocation, so seeding has to come before any allocation
 * that should see those bundles. The opt-in tests point choose_userns_mode at a temporary
 * directory holding passwd and group files.
 */
#include "sandbox/oci/userns.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/env.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace wardend::sandbox::oci {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using wardend::testing::LogCapture;
using wardend::testing::ScopedEnv;
using wardend::testing::TempDir;

// The span's upper end is exclusive: 17777216 - 1000000 = 16777216 ids, which is 256 slots of
// 65536.
constexpr std::uint32_t low = 1000000;
constexpr std::uint32_t high = 17777216;

// A UUID whose last twelve hex digits are n, so id(10) ends in 00000000000a.
Uuid id(int n) { return Uuid::parse(fmt::format("00000000-0000-4000-8000-{:012x}", n)); }

// Checks that the mapping exists, gives uids and gids the same base and covers 65536 ids, then
// returns that base; an absent mapping yields 0 after the failed check.
std::uint32_t base_of(const std::optional<UsernsMapping>& m) {
  EXPECT_TRUE(m.has_value());
  if (!m) return 0;
  EXPECT_EQ(m->uid_base, m->gid_base);
  EXPECT_EQ(m->size, 65536u);
  return m->uid_base;
}

// read_id_column is true when no line's field at the zero-based column (2 for the uid, 3 for the
// gid in passwd) parses as an id in [low, high); comment lines, malformed numbers and short lines
// are skipped rather than ending the scan.
TEST(ReadIdColumn, Table) {
  struct Case {
    const char* text;
    std::size_t column;
    bool clear;
  };
  const Case cases[] = {
      {"", 2, true},
      {"root:x:0:0:root:/root:/bin/bash\nbob:x:1000:1000::/home/bob:/bin/sh\n", 2, true},
      {"svc:x:1000500:1000500::/:/bin/false\n", 2, false},
      {"svc:x:1000500:1000500::/:/bin/false\n", 3, false},
      {"svc:x:5:1000500::/:/bin/false\n", 2, true},
      {"svc:x:5:1000500::/:/bin/false\n", 3, false},
      {"#svc:x:1000500:1000500::/:/bin/false\n", 2, true},
      {"   # svc:x:1000500:1\n", 2, true},
      {"svc:x:1000000:1\n", 2, false},       // the first id of the span
      {"svc:x:17777215:1\n", 2, false},      // the last
      {"svc:x:17777216:1\n", 2, true},       // just past it
      {"svc:x:999999:1\n", 2, true},         // just before it
      {"svc:x: 1000001 :1\n", 2, false},     // blanks around the field
      {"svc:x:\t1000001\r\n", 2, false},     // a CRLF line
      {"svc:x:+1000001:1\n", 2, false},      // one leading plus
      {"svc:x:++1000001:1\n", 2, true},      // two are not a number
      {"svc:x:+:1\n", 2, true},
      {"svc:x:-:1\n", 2, true},
      {"svc:x:-1000001:1\n", 2, true},
      {"svc:x:1000001x:1\n", 2, true},       // not a number: the line is skipped
      {"svc:x:4294967296:1\n", 2, true},     // overflows 32 bits
      {"svc:x:99999999999999999999:1\n", 2, true},
      {"svc:x::1\n", 2, true},               // empty field
      {"svc:x\n", 2, true},                  // too few fields
      {"svc:x:1000001", 2, false},           // no final newline, last field
      {"\n\n   \nsvc:x:abc:1\nother:x:2000000:1\n", 2, false},  // a bad line does not end the scan
      {"staff:x:1000500:bob,alice\n", 2, false},                  // group format
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << '"' << c.text << "\" column " << c.column);
    EXPECT_EQ(read_id_column(low, high, c.text, c.column), c.clear);
  }
}

// Slot k has the base 1000000 + 65536 * k, so slot 2 is 1000000 + 131072 = 1131072; a freed slot
// is handed out again before any higher one.
TEST(UsernsBases, PerWorkspaceSlotsAreReusedLowestFirst) {
  UsernsBaseTable t;
  const auto mode = UsernsMode::per_workspace;
  EXPECT_EQ(base_of(allocate_userns_base_in(t, mode, id(1))), 1000000u);
  EXPECT_EQ(base_of(allocate_userns_base_in(t, mode, id(2))), 1065536u);
  EXPECT_EQ(base_of(allocate_userns_base_in(t, mode, id(3))), 1131072u);
  EXPECT_EQ(base_of(allocate_userns_base_in(t, mode, id(2))), 1065536u);  // the same open asks again
  release_userns_base_in(t, id(2));
  // Releasing id(2) frees slot 1; used_slots is ordered, so what remains reads 0, 2.
  EXPECT_THAT(t.used_slots, ElementsAre(0u, 2u));
  EXPECT_EQ(base_of(allocate_userns_base_in(t, mode, id(4))), 1065536u);
  release_userns_base_in(t, id(99));  // never allocated: nothing changes
  EXPECT_THAT(t.used_slots, ElementsAre(0u, 1u, 2u));
  EXPECT_EQ(t.bases.size(), 3u);
}

// Off gives no mapping at all; shared gives every workspace the first base, 1000000, and records
// nothing in the table.
TEST(UsernsBases, SharedAndOffModes) {
  UsernsBaseTable t;
  EXPECT_FALSE(allocate_userns_base_in(t, UsernsMode::off, id(1)));
  EXPECT_EQ(base_of(allocate_userns_base_in(t, UsernsMode::shared, id(1))), 1000000u);
  EXPECT_TRUE(t.bases.empty());
  EXPECT_TRUE(t.used_slots.empty());
  // A seeded entry is still released in the shared mode.
  t.bases[id(5)] = 1065536;
  t.used_slots.insert(1);
  release_userns_base_in(t, id(5));
  EXPECT_TRUE(t.bases.empty());
  EXPECT_TRUE(t.used_slots.empty());
}

// The 256 slots, 0 to 255, fill in order; the next id falls back to the first base without being
// recorded, so it shares its ids with the owner of slot 0.
TEST(UsernsBases, AllSlotsTakenFallsBackToTheFirstBase) {
  UsernsBaseTable t;
  for (int i = 0; i < 256; ++i) {
    EXPECT_EQ(base_of(allocate_userns_base_in(t, UsernsMode::per_workspace, id(i))), 1000000u + 65536u * i);
  }
  EXPECT_EQ(base_of(allocate_userns_base_in(t, UsernsMode::per_workspace, id(1000))), 1000000u);
  EXPECT_EQ(t.bases.count(id(1000)), 0u);
  release_userns_base_in(t, id(1000));  // recorded nowhere: slot 0 stays with its owner
  EXPECT_EQ(t.used_slots.size(), 256u);
  EXPECT_EQ(t.bases.at(id(0)), 1000000u);
}

// Two seeded bundles can hold the same base; the slot is freed only once no entry maps to it, here
// after the second release.
TEST(UsernsBases, ASharedSeededBaseKeepsItsSlotUntilTheLastRelease) {
  UsernsBaseTable t;
  t.bases[id(1)] = 1065536;
  t.bases[id(2)] = 1065536;
  t.used_slots.insert(1);
  release_userns_base_in(t, id(1));
  EXPECT_THAT(t.used_slots, ElementsAre(1u));
  release_userns_base_in(t, id(2));
  EXPECT_TRUE(t.used_slots.empty());
}

TEST(UsernsBases, SeededFromTheBundlesLeftOnDisk) {
  TempDir dir;
  auto bundle = [&](const std::string& name, const std::string& config) {
    std::filesystem::create_directories(dir / name);
    if (!config.empty()) std::ofstream(dir / name / "config.json") << config;
  };
  // A config with two uid mappings, the first covering 65536 ids from the given host id.
  auto host = [](const std::string& id) {
    return R"({"linux": {"uidMappings": [{"containerID": 0, "hostID": )" + id +
           R"(, "size": 65536}, {"containerID": 0, "hostID": 1, "size": 1}]}})";
  };
  bundle("00000000-0000-4000-8000-000000000001", host("1065536"));
  bundle("00000000-0000-4000-8000-00000000000A", host("1000000") + "\n  ");  // upper-case digits, trailing blanks
  bundle("00000000-0000-4000-8000-000000000003", host("1065537"));           // not on a slot boundary
  bundle("00000000-0000-4000-8000-000000000004", host("500000"));            // below the span
  bundle("00000000-0000-4000-8000-000000000005", host("17777216"));          // past the span
  bundle("00000000-0000-4000-8000-000000000006", host("4296032832"));        // 1065536 + 2^32: not a u32
  bundle("00000000-0000-4000-8000-000000000007", host("1131072.0"));         // not an integer
  bundle("00000000-0000-4000-8000-000000000008", host("1131072") + " {}");   // a second value after the first
  bundle("00000000-0000-4000-8000-000000000009", "");                        // no config.json
  bundle("00000000-0000-4000-8000-00000000000b", R"({"linux": {"uidMappings": []}})");
  bundle("00000000-0000-4000-8000-00000000000c", R"({"linux": {}})");
  bundle("00000000000040008000000000000010", host("1196608"));               // another UUID form
  bundle("{00000000-0000-4000-8000-000000000011}", host("1196608"));
  bundle("not-a-uuid", host("1196608"));
  std::ofstream(dir / "00000000-0000-4000-8000-000000000012") << host("1196608");  // a file, not a bundle

  auto t = seed_userns_bases(dir.path());
  // Only id(1) at slot 1 and id(10), from the upper-case directory name, at slot 0 are seeded,
  // listed in id order.
  EXPECT_THAT(t.bases, ElementsAre(Pair(id(1), 1065536u), Pair(id(10), 1000000u)));
  EXPECT_THAT(t.used_slots, ElementsAre(0u, 1u));

  // The next per-workspace open takes the lowest slot neither seeded bundle holds.
  EXPECT_EQ(base_of(allocate_userns_base_in(t, UsernsMode::per_workspace, id(50))), 1131072u);
  EXPECT_EQ(base_of(allocate_userns_base_in(t, UsernsMode::per_workspace, id(1))), 1065536u);

  EXPECT_TRUE(seed_userns_bases(dir / "missing").bases.empty());
}

class PerWorkspaceOptIn : public ::testing::Test {
 protected:
  // An empty string leaves that file unwritten, which the refusal test treats as an account file
  // that cannot be read.
  void accounts(const std::string& passwd, const std::string& group) {
    if (!passwd.empty()) std::ofstream(etc / "passwd") << passwd;
    if (!group.empty()) std::ofstream(etc / "group") << group;
  }
  TempDir etc;
};

// Only "1" or "true" in any letter case and with no blanks turns the mode on, with one INFO line;
// any other value, an empty one or an unset variable gives the shared mode with no log.
TEST_F(PerWorkspaceOptIn, TheVariableValues) {
  accounts("root:x:0:0::/root:/bin/sh\n", "root:x:0:\n");
  struct Case {
    std::optional<std::string> value;
    UsernsMode mode;
  };
  const Case cases[] = {
      {"1", UsernsMode::per_workspace},     {"true", UsernsMode::per_workspace},
      {"TRUE", UsernsMode::per_workspace},  {"tRuE", UsernsMode::per_workspace},
      {"true ", UsernsMode::shared},        {" 1", UsernsMode::shared},
      {"yes", UsernsMode::shared},          {"2", UsernsMode::shared},
      {"", UsernsMode::shared},             {std::nullopt, UsernsMode::shared},
      {"\xff", UsernsMode::shared},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    ScopedEnv env(ScopedEnv::Vars{{"DEAMON_USERNS_PER_WORKSPACE", c.value}});
    LogCapture log;
    EXPECT_EQ(choose_userns_mode(etc.path()), c.mode);
    if (c.mode == UsernsMode::per_workspace) {
      EXPECT_THAT(log.bare(), ElementsAre("INFO daemon_sandbox::oci: per-workspace userns bases enabled; the operator "
                                          "asserts no directory-service uid/gid falls in the mapped host id span"));
    } else {
      EXPECT_TRUE(log.lines.empty());  // the shared base, silently
    }
  }
}

// With the opt-in set, a local id in [1000000, 17777216) in passwd's uid or gid column or in
// group's gid column, or a passwd or group file that cannot be read, falls back to the shared mode
// with one WARN line.
TEST_F(PerWorkspaceOptIn, LocalIdsInTheSpanRefuseIt) {
  const std::string refused =
      "WARN daemon_sandbox::oci: DEAMON_USERNS_PER_WORKSPACE was set but a local uid/gid falls inside the "
      "per-workspace id span; using the single shared base instead";
  struct Case {
    const char* passwd;
    const char* group;
    bool per_workspace;
  };
  const Case cases[] = {
      {"root:x:0:0::/root:/bin/sh\n", "root:x:0:\n", true},
      {"svc:x:1000500:1000500::/:/bin/false\n", "root:x:0:\n", false},
      {"#svc:x:1000500:1000500::/:/bin/false\n", "root:x:0:\n", true},
      {"svc:x:1000000:5::/:/bin/false\n", "root:x:0:\n", false},
      {"svc:x:17777216:5::/:/bin/false\n", "root:x:0:\n", true},
      {"svc:x:5:1000000::/:/bin/false\n", "root:x:0:\n", false},  // the gid column of passwd
      {"svc:x:abc:5::/:/bin/false\n", "root:x:0:\n", true},
      {"root:x:0:0::/root:/bin/sh\n", "big:x:17777215:\n", false},
      {"", "root:x:0:\n", false},                                  // passwd unreadable
      {"root:x:0:0::/root:/bin/sh\n", "", false},                  // group unreadable
  };
  ScopedEnv env(ScopedEnv::Vars{{"DEAMON_USERNS_PER_WORKSPACE", "1"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.passwd << " / " << c.group);
    std::filesystem::remove(etc / "passwd");
    std::filesystem::remove(etc / "group");
    accounts(c.passwd, c.group);
    LogCapture log;
    EXPECT_EQ(choose_userns_mode(etc.path()), c.per_workspace ? UsernsMode::per_workspace : UsernsMode::shared);
    // Each row logs exactly one line: the INFO line when the mode is accepted, the refusal
    // otherwise.
    ASSERT_EQ(log.lines.size(), 1u);
    if (!c.per_workspace) {
      EXPECT_EQ(log.bare()[0], refused);
    }
  }
}

}  // namespace
}  // namespace wardend::sandbox::oci
