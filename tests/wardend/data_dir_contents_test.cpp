// The name rules of what the daemon makes in its data directory: the placeholders take exactly their forms, and
// the mounts the removal would have to enter are told from those it never reaches.
#include "wardend/data_dir_contents.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace wardend {
namespace {

TEST(DataDirNames, PlaceholdersTakeOnlyTheirForms) {
  const std::string key(64, 'a');
  struct Case {
    std::string pattern, name;
    bool fits;
  };
  const Case cases[] = {
      {"state.json", "state.json", true},
      {"state.json", "state.json.bak", false},
      {"identity.key.{n}.tmp", "identity.key.4242.tmp", true},
      {"identity.key.{n}.tmp", "identity.key..tmp", false},
      {"identity.key.{n}.tmp", "identity.key.4x.tmp", false},
      {"{uuid}", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", true},
      {"{uuid}", "project", false},
      {"{key}", key, true},
      {"{key}", std::string(64, 'A'), false},
      {"{key}", key + "0", false},
      {"{key}.image-config.json.tmp-{uuid}", key + ".image-config.json.tmp-0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",
       true},
      {"{key}.image-config.json.tmp-{uuid}", key + ".image-config.json.tmp-", false},
      {"staging-{any}", "staging-x", true},
      {"staging-{any}", "staging-", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + " / " + c.name);
    EXPECT_EQ(fits(c.pattern, c.name), c.fits);
  }
}

TEST(DataDirNames, MountsInTheWayAreThoseTheRemovalWouldReach) {
  const std::string id = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  struct Case {
    std::string mount;
    bool in_the_way;
    bool with_sweep;  // still in the way when the sweep runs first
  };
  const Case cases[] = {
      {"images", true, true},
      {"images/" + std::string(64, 'a'), true, true},
      {"images/" + std::string(64, 'a') + "/usr/lib", true, true},
      {"images/holiday-photos", false, false},  // kept with what it holds
      {"bundles", true, true},
      {"bundles/" + id, true, true},
      {"bundles/" + id + "/upper/x", true, true},
      {"bundles/" + id + "/work/x", true, true},
      {"bundles/" + id + "/rootfs", true, false},  // the sweep unmounts a bundle's root filesystem
      {"bundles/" + id + "/rootfs/proc", true, false},
      {"bundles/" + id + "/idlower", true, false},
      {"bundles/" + id + "/binds", true, false},  // and the host binds staged in it
      {"bundles/" + id + "/binds/0", true, false},
      {"bundles/" + id + "/binds/0/inner", true, false},
      {"bundles/" + id + "/./binds//1", true, false},
      {"bundles/" + id + "/bindsx", true, true},
      {"bundles/" + id + "/upper/binds", true, true},
      {"bundles/project/binds/0", false, false},
      {"bundles/project/rootfs", false, false},
      {"workspaces/" + id, true, true},
      {"identity.key", true, true},
      {"mnt", false, false},
      {"mnt/bundles", false, false},
      {".", false, false},  // the data directory itself
      {"", false, false},
      {"../elsewhere", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mount);
    const std::vector<std::filesystem::path> mounts{c.mount};
    const std::vector<std::filesystem::path> none;
    EXPECT_EQ(mounts_in_the_way(mounts, false), c.in_the_way ? mounts : none);
    EXPECT_EQ(mounts_in_the_way(mounts, true), c.with_sweep ? mounts : none);
  }
}

}  // namespace
}  // namespace wardend
