// The name rules of what the daemon makes in its data directory: the placeholders take exactly their forms.
#include "wardend/data_dir_contents.hpp"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace wardend
