#include "wardend/tier.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/error.hpp"
#include "sandbox/process.hpp"
#include "support/env.hpp"

namespace wardend {
namespace {

class TierChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("wardend-tier-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "bin");
    std::filesystem::create_directories(dir / "rootfs");
    std::ofstream(dir / "file") << "x";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  void fake_runtime() {
    std::ofstream(dir / "bin" / "runc") << "#!/bin/sh\n";
    std::filesystem::permissions(dir / "bin" / "runc", std::filesystem::perms::owner_all);
  }
  std::filesystem::path dir;
};

// The process tier behind a backend the tier choice built; null for any other tier.
sandbox::ProcessBackend* process_of(const std::shared_ptr<sandbox::WorkspaceBackend>& backend) {
  auto* held = std::get_if<std::shared_ptr<sandbox::ProcessBackend>>(&backend->tier);
  return held != nullptr ? held->get() : nullptr;
}

TEST_F(TierChoice, ProcessTierBranches) {
  testing::ScopedEnv env(testing::ScopedEnv::Vars{{"PATH", (dir / "bin").native()}});
  RunSettings s;
  s.workspace_command = std::vector<std::string>{"true"};
  s.workspace_port = FixedPort{9000};

  auto bare = build_workspace_backend(s);  // neither a rootfs nor an image cache
  ASSERT_NE(process_of(bare), nullptr);
  EXPECT_EQ(sandbox::isolation_tier(*bare), proto::IsolationTier::Process);
  EXPECT_EQ(process_of(bare)->ports(), sandbox::PortSource::fixed(9000));
  EXPECT_TRUE(process_of(bare)->command());

  s.workspace_rootfs = dir / "file";  // not a directory
  fake_runtime();
  EXPECT_NE(process_of(build_workspace_backend(s)), nullptr);

  s.workspace_rootfs = dir / "rootfs";
  std::filesystem::remove(dir / "bin" / "runc");  // no runtime
  EXPECT_NE(process_of(build_workspace_backend(s)), nullptr);

  fake_runtime();
  s.workspace_command.reset();  // no command: process tier that refuses every open
  auto refusing = build_workspace_backend(s);
  ASSERT_NE(process_of(refusing), nullptr);
  EXPECT_FALSE(process_of(refusing)->command());

  s.workspace_command = std::vector<std::string>{"true"};
  EXPECT_THROW(build_workspace_backend(s), Error);  // the container tier is not in this build
}

TEST(PortSource, FromSettings) {
  EXPECT_EQ(port_source_of(WorkspacePort{}), sandbox::PortSource::none());
  EXPECT_EQ(port_source_of(FixedPort{8080}), sandbox::PortSource::fixed(8080));
  EXPECT_EQ(port_source_of(cli::PortRange{9000, 9010}), sandbox::PortSource::range(9000, 9010));
}

}  // namespace
}  // namespace wardend
