// The mount table read as entries, and directories compared as the file systems hold them.
#include "sandbox/oci/mountinfo.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace wardend::sandbox::oci {
namespace {

TEST(Mountinfo, ParsesEntriesAndPassesOverMalformedLines) {
  const std::string text =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "31 22 0:40 /sub /mnt/with\\040space rw master:3 shared:9 - tmpfs tmpfs rw,size=10k\n"
      "too few fields\n"
      "x 22 0:41 / /mnt/x rw - tmpfs tmpfs rw\n"
      "33 22 0:42 / /mnt/nodash rw tmpfs tmpfs rw\n";
  const auto entries = parse_mountinfo(text);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, 22u);
  EXPECT_EQ(entries[0].device, "8:1");
  EXPECT_EQ(entries[0].point, "/");
  EXPECT_EQ(entries[0].type, "ext4");
  EXPECT_EQ(entries[1].id, 31u);
  EXPECT_EQ(entries[1].root, "/sub");
  EXPECT_EQ(entries[1].point, "/mnt/with space");
  EXPECT_EQ(entries[1].type, "tmpfs");
  EXPECT_EQ(entries[1].super_options, "rw,size=10k");
}

// A data directory /var/lib/wardend on the root file system, with a tmpfs of its own below it, and the ways a
// mount root can reach it or be reached from it that its path does not show. Each row is tried both ways round.
TEST(Mountinfo, DirectoriesOverlapAsTheFileSystemsHoldThem) {
  const auto mounts = parse_mountinfo(
      "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "2 1 0:5 / /proc rw - proc proc rw\n"
      "3 1 8:1 /var/lib /srv/lib rw - ext4 /dev/sda1 rw\n"
      "4 1 8:1 /var/lib/wardend /srv/share/state rw - ext4 /dev/sda1 rw\n"
      "5 1 0:40 / /var/lib/wardend/tmp rw - tmpfs tmpfs rw\n"
      "6 1 0:40 / /mnt/t rw - tmpfs tmpfs rw\n"
      "7 1 8:1 /srv/sp\\040ace /mnt/space rw - ext4 /dev/sda1 rw\n"
      "8 1 0:41 / /srv/other rw - tmpfs tmpfs rw\n"
      "9 1 8:1 /var/lib/wardend/workspaces /srv/peek/ws rw - ext4 /dev/sda1 rw\n"
      "10 1 8:1 /srv/lent/x /var/lib/wardend/bundles/b/binds/0 rw - ext4 /dev/sda1 rw\n");
  const FoundDir data{1, "/var/lib/wardend"};
  struct Row {
    std::string name;
    FoundDir a;
    FoundDir b;
    bool overlap;
  };
  const std::vector<Row> rows = {
      {"a separate tree", {1, "/srv/elsewhere"}, data, false},
      {"a sibling whose name begins alike", {1, "/var/lib/wardend-old"}, data, false},
      {"the same directory", {1, "/var/lib/wardend"}, data, true},
      {"an ancestor", {1, "/var/lib"}, data, true},
      {"a directory within", {1, "/var/lib/wardend/bundles"}, data, true},
      {"a bind of an ancestor", {3, "/srv/lib"}, data, true},
      {"a directory within a bind of an ancestor", {3, "/srv/lib/wardend/x"}, data, true},
      {"a sibling within a bind of an ancestor", {3, "/srv/lib/other"}, data, false},
      {"a tree holding a bind of it", {1, "/srv/share"}, data, true},
      {"a tree holding a bind of a directory within it", {1, "/srv/peek"}, data, true},
      {"a tree it holds a bind of a directory of", {1, "/srv/lent"}, data, true},
      {"a directory within a bind of it", {4, "/srv/share/state/x"}, data, true},
      {"a name beside a tree holding a bind of it", {1, "/srv/share-not"}, data, false},
      {"another mount of a file system mounted within it", {6, "/mnt/t"}, data, true},
      {"a file system of its own", {8, "/srv/other"}, data, false},
      {"a bind of an ancestor whose name holds a space", {7, "/mnt/space"}, {1, "/srv/sp ace/in"}, true},
      {"the root of the namespace", {1, "/"}, {8, "/srv/other"}, true},
      {"a mount the table does not list", {99, "/nowhere"}, data, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(dirs_overlap(mounts, row.a, row.b), row.overlap);
    EXPECT_EQ(dirs_overlap(mounts, row.b, row.a), row.overlap);
  }
  // A mount passed over does not count, whichever side it stands on.
  const MountFilter lent = [](const MountEntry& entry) { return entry.id == 10; };
  EXPECT_FALSE(dirs_overlap(mounts, {1, "/srv/lent"}, data, lent));
  EXPECT_FALSE(dirs_overlap(mounts, data, {1, "/srv/lent"}, lent));
  EXPECT_TRUE(dirs_overlap(mounts, {1, "/srv/peek"}, data, lent));
}

}  // namespace
}  // namespace wardend::sandbox::oci
