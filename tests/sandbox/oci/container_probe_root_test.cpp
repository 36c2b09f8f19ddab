// The trial container a daemon not run as root makes at start, run here as root with the host's runc, where it
// must succeed (the probe is no refusal in disguise), and against runtimes that refuse it.
#include "sandbox/oci/container_probe.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/container.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace wardend::sandbox::oci {
namespace {

namespace stdfs = std::filesystem;

TEST(ContainerProbe, AContainerTheRuntimeCanMakePassesAndOneItRefusesSaysWhy) {
#if !WARDEND_BINARY_STATIC
  GTEST_SKIP() << "wardend is not linked static in this build; it cannot run as init inside an empty root filesystem";
#endif
  if (testing::ran_in_private_runc_namespace()) return;
  struct Case {
    const char* name;
    const char* runtime;  // a script body, or nullptr for the host's runc
    bool userns;
    std::optional<std::string> answer;
  };
  const Case cases[] = {
      {"the host's runc", nullptr, false, std::nullopt},
      {"the host's runc, in a user namespace", nullptr, true, std::nullopt},
      {"a runtime that refuses in its log format",
       R"(echo 'time="2026-01-01T00:00:00Z" level=error msg="runc run failed: rootless container requires user namespaces"' >&2; exit 1)",
       false, "runc run failed (exit status 1): runc run failed: rootless container requires user namespaces"},
      {"a runtime that says nothing", "exit 3", false, "runc run failed (exit status 3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // The container's mapped root passes through the test's directory to the bundle, as through a data directory.
    stdfs::permissions(dir.path(), stdfs::perms(0711));
    testing::ToolDir tools;
    if (c.runtime != nullptr) {
      tools.add_script("runc", c.runtime);
    } else {
      tools.link("runc");
    }
    testing::ScopedEnv env({{"PATH", tools.path().string()}, {"XDG_RUNTIME_DIR", std::nullopt}});
    OciSettings settings;
    settings.bundles_dir = dir / "bundles";
    stdfs::create_directory(settings.bundles_dir);
    stdfs::permissions(settings.bundles_dir, stdfs::perms(0711));
    settings.init_path = WARDEND_BINARY;
    settings.runtime = RuntimeKind::runc;
    EXPECT_EQ(probe_container(settings, c.userns), c.answer);
    EXPECT_TRUE(stdfs::is_empty(settings.bundles_dir)) << "the probe left its bundle";
  }
}

// Without the daemon's own executable there is nothing to run in the container, and nothing is found out.
TEST(ContainerProbe, WithoutTheDaemonsExecutableNothingIsTried) {
  testing::TempDir dir;
  testing::ToolDir tools;
  tools.add_script("runc", "exit 1");
  testing::ScopedEnv env({{"PATH", tools.path().string()}});
  OciSettings settings;
  settings.bundles_dir = dir.path();
  EXPECT_EQ(probe_container(settings, false), std::nullopt);
  EXPECT_TRUE(stdfs::is_empty(dir.path()));
}

}  // namespace
}  // namespace wardend::sandbox::oci
