/*
 * Tests the helpers that read, save, parse and write back the IPv4 settings the kernel rewrites
 * when forwarding is switched, using a fake sysctl tree in a temporary directory. A snapshot is
 * read from the tree, saved to a file that ends in a "done" line, loaded back unchanged, and
 * written into the tree again. The parser accepts only complete, well-formed text, and what it
 * accepts is reprinted byte for byte.
 */
#include "sandbox/egress/forwarding.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace wardend::sandbox::egress {
namespace {

using wardend::testing::file_text;
using wardend::testing::TempDir;

// Missing parent directories are created first, so a nested key such as conf/eth0/forwarding can
// be written into an empty tree; the stream is a temporary, so the file is closed before put
// returns.
void put(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A stand-in for /proc/sys/net/ipv4: the switch, the redirects, the default and two interfaces, and settings the
// switch does not touch.
void fake_ipv4(const std::filesystem::path& dir) {
  put(dir / "ip_forward", "0\n");
  put(dir / "conf/all/accept_redirects", "0\n");
  put(dir / "conf/all/forwarding", "0\n");
  put(dir / "conf/all/rp_filter", "2\n");
  put(dir / "conf/default/forwarding", "1\n");
  put(dir / "conf/eth0/forwarding", "1\n");
  put(dir / "conf/eth0/accept_redirects", "1\n");
  put(dir / "conf/lo/forwarding", "0\n");
}

TEST(ForwardingSnapshotTest, WhatTheSwitchRewritesIsReadSavedAndPutBack) {
  TempDir dir;
  fake_ipv4(dir / "ipv4");
  // The read keeps only ip_forward, conf/all/accept_redirects and each interface's forwarding,
  // default included, so five of the eight files are found; conf/all/forwarding, rp_filter and
  // eth0's accept_redirects are left out, and values lose their trailing newline.
  const ForwardingSnapshot found = read_forwarding_settings(dir / "ipv4");
  ASSERT_GE(found.size(), 4u);
  EXPECT_EQ(found[0], (ForwardingSetting{"ip_forward", "0"}));
  EXPECT_EQ(found[1], (ForwardingSetting{"conf/all/accept_redirects", "0"}));
  EXPECT_EQ(found[2], (ForwardingSetting{"conf/default/forwarding", "1"}));
  std::vector<std::string> keys;
  for (const auto& s : found) keys.push_back(s.key);
  // The first three keys come in a fixed order and are compared as read; the interface entries
  // after them follow directory order, which is unspecified, so only they are sorted before the
  // comparison.
  std::sort(keys.begin() + 3, keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"ip_forward", "conf/all/accept_redirects", "conf/default/forwarding",
                                            "conf/eth0/forwarding", "conf/lo/forwarding"}));

  save_forwarding_snapshot(dir / "run" / "saved", found);
  // The save ends with a "done" line, which the parser in the next test requires before it treats
  // the text as whole.
  EXPECT_TRUE(file_text(dir / "run" / "saved").ends_with("\ndone\n"));
  EXPECT_EQ(load_forwarding_snapshot(dir / "run" / "saved"), found);

  // What the kernel does when forwarding is switched on and back off; an interface gone meanwhile.
  for (const auto& [key, value] : {std::pair{"ip_forward", "0\n"}, std::pair{"conf/all/accept_redirects", "1\n"},
                                   std::pair{"conf/default/forwarding", "0\n"}, std::pair{"conf/eth0/forwarding", "0\n"}}) {
    put(dir / "ipv4" / key, value);
  }
  std::filesystem::remove_all(dir / "ipv4/conf/lo");
  // Restore returns 0 although conf/lo is gone: a vanished interface is skipped without counting
  // as a failure, and no directory is made for it.
  EXPECT_EQ(restore_forwarding_settings(found, dir / "ipv4"), 0);
  EXPECT_EQ(file_text(dir / "ipv4/conf/all/accept_redirects"), "0\n");
  EXPECT_EQ(file_text(dir / "ipv4/conf/default/forwarding"), "1\n");
  EXPECT_EQ(file_text(dir / "ipv4/conf/eth0/forwarding"), "1\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "ipv4/conf/lo"));
  // rp_filter is not in the snapshot, so its value 2 survives the restore.
  EXPECT_EQ(file_text(dir / "ipv4/conf/all/rp_filter"), "2\n");

  // The switch itself not writable: nothing else is written.
  std::filesystem::remove(dir / "ipv4/ip_forward");
  // A directory in place of ip_forward makes its write fail; eth0's file still reads 0 afterwards,
  // so ip_forward is written first and a failure there stops the remaining writes.
  std::filesystem::create_directory(dir / "ipv4/ip_forward");
  put(dir / "ipv4/conf/eth0/forwarding", "0\n");
  const ForwardingSnapshot on = {{"ip_forward", "1"}, {"conf/eth0/forwarding", "1"}};
  EXPECT_NE(restore_forwarding_settings(on, dir / "ipv4"), 0);
  EXPECT_EQ(file_text(dir / "ipv4/conf/eth0/forwarding"), "0\n");

  remove_forwarding_snapshot(dir / "run" / "saved");
  EXPECT_FALSE(std::filesystem::exists(dir / "run" / "saved"));
  // Once the file is removed, loading gives nullopt, the same answer as for a damaged file.
  EXPECT_EQ(load_forwarding_snapshot(dir / "run" / "saved"), std::nullopt);
}

TEST(ForwardingSnapshotTest, OnlyAWholeSnapshotOfTheSwitchsSettingsIsOne) {
  struct Row {
    std::string text;
    bool whole;
  };
  const std::vector<Row> rows = {
      {"ip_forward 0\nconf/all/accept_redirects 0\nconf/default/forwarding 1\nconf/eth0/forwarding 1\ndone\n", true},
      {"ip_forward 0\ndone\n", true},
      {"ip_forward 0\nconf/all/accept_redirects 0\n", false},
      {"ip_forward 0\ndone", false},
      {"ip_forward 0\ndone\nip_forward 1\n", false},
      {"done\n", false},
      {"conf/all/accept_redirects 0\nip_forward 0\ndone\n", false},
      {"ip_forward 0\nconf/all/rp_filter 0\ndone\n", false},
      {"ip_forward 0\nconf/all/forwarding 0\ndone\n", false},
      {"ip_forward 0\nconf/../forwarding 0\ndone\n", false},
      {"ip_forward 0\nconf/a/b/forwarding 0\ndone\n", false},
      {"ip_forward 0\nconf/eth0/forwarding x\ndone\n", false},
      {"ip_forward\ndone\n", false},
      {"", false},
  };
  // Rejected rows cover a missing done line or final newline, text after done, ip_forward not
  // first or absent, keys outside the switch's set, a climbing or nested interface name, the value
  // x, a missing value and empty input.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const auto parsed = parse_forwarding_snapshot(row.text);
    EXPECT_EQ(parsed.has_value(), row.whole);
    if (parsed) {
      // Each accepted text is reprinted exactly, so parsing and forwarding_snapshot_text undo each
      // other on whole snapshots.
      EXPECT_EQ(forwarding_snapshot_text(*parsed), row.text);
    }
  }
  TempDir dir;
  put(dir / "saved", "ip_forward 0\n");
  wardend::testing::SyncLogCapture logs("warn");
  // A file without its done line loads as nullopt, and the capture sees the damage warning exactly
  // once.
  EXPECT_EQ(load_forwarding_snapshot(dir / "saved"), std::nullopt);
  EXPECT_EQ(logs.count({"WARN daemon_sandbox::egress: the saved forwarding settings are incomplete or damaged"}), 1u);
}

}  // namespace
}  // namespace wardend::sandbox::egress
