/*
 * Tests the host facts sent at enrollment: that to_json writes them byte-exact in a fixed field
 * order, that architecture names have one spelling for logs and another for the wire, and what
 * probe_host_facts reports. Some checks run against the machine itself. Others pass HostProbePaths
 * pointing into a temporary directory, so each case chooses which probe files exist and what the
 * user-namespace switch file holds.
 */
#include "enroll/facts.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <fstream>
#include <optional>

#include "support/temp_dir.hpp"

namespace wardend::enroll {
namespace {

using testing::TempDir;

TEST(HostFacts, JsonIsCompactAndOrdered) {
  // The fields are positional in HostFacts' declaration order, and the JSON keeps that same order
  // with no whitespace.
  HostFacts facts{HostArch::X86_64, "6.1.0-18-amd64", true, false, HostMode::userspace, "0.1.7"};
  EXPECT_EQ(to_json(facts), R"({"arch":"x86_64","kernel":"6.1.0-18-amd64","has_kvm":true,"has_userns":false,)"
                            R"("mode":"userspace","daemon_version":"0.1.7"})");
  facts.arch = HostArch::Aarch64;
  // A quote and a newline in the kernel release must come out escaped as \" and \n, not raw.
  facts.kernel = "odd \"release\"\n";
  EXPECT_EQ(to_json(facts), R"({"arch":"aarch64","kernel":"odd \"release\"\n","has_kvm":true,"has_userns":false,)"
                            R"("mode":"userspace","daemon_version":"0.1.7"})");
  facts.arch = HostArch::Other;
  EXPECT_NE(to_json(facts).find(R"("arch":"other")"), std::string::npos);
}

TEST(HostFacts, ArchitectureNames) {
  EXPECT_EQ(variant_name(HostArch::X86_64), "X86_64");  // doctor and logs
  EXPECT_EQ(json_name(HostArch::X86_64), "x86_64");     // the wire
  EXPECT_EQ(variant_name(HostArch::Aarch64), "Aarch64");
  EXPECT_EQ(json_name(HostArch::Aarch64), "aarch64");
  EXPECT_EQ(variant_name(HostArch::Other), "Other");
}

TEST(HostFacts, ProbesThisHost) {
  HostFacts facts = probe_host_facts();
  struct utsname names {};
  ASSERT_EQ(::uname(&names), 0);
  // The probed kernel must equal uname's release field unchanged.
  EXPECT_EQ(facts.kernel, names.release);
  EXPECT_EQ(facts.daemon_version, "0.1.7");
  EXPECT_EQ(facts.mode, HostMode::userspace);
#if defined(__x86_64__)
  // Only x86-64 builds check the architecture; other hosts skip this expectation.
  EXPECT_EQ(facts.arch, HostArch::X86_64);
#endif
}

struct UsernsCase {
  const char* name;
  bool namespace_file;
  std::optional<std::string> clone_switch;  // the switch file's content, nullopt: no such file
  bool expected;
};

// The cases give the rule: with no namespace file the answer is false whatever the switch says.
// With the file present, a missing switch counts as available. Otherwise the switch content,
// trimmed, must be exactly "1", and content that is not text counts as available.
TEST(HostFacts, UserNamespaceAvailability) {
  const UsernsCase cases[] = {
      {"no switch file", true, std::nullopt, true}, {"switched off", true, "0\n", false},
      {"switched on", true, "1\n", true},           {"switched on, padded", true, " 1 \n", true},
      {"something else", true, "10\n", false},      {"no namespace support", false, "1\n", false},
      {"switch not text", true, "\xff\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    HostProbePaths paths{dir / "kvm", dir / "ns-user", dir / "clone"};
    // An empty file is enough; only its presence matters.
    if (c.namespace_file) std::ofstream(paths.user_ns) << "";
    if (c.clone_switch) std::ofstream(paths.userns_clone) << *c.clone_switch;
    EXPECT_EQ(probe_host_facts(paths).has_userns, c.expected);
  }
}

TEST(HostFacts, KvmCountsWhenPresentWhateverItsPermissions) {
  TempDir dir;
  HostProbePaths paths{dir / "kvm", dir / "ns", dir / "clone"};
  EXPECT_FALSE(probe_host_facts(paths).has_kvm);
  std::ofstream(paths.kvm) << "";
  // After mode 0 the file cannot be opened for reading by a non-root user, yet has_kvm must still
  // be true, so presence alone decides.
  ASSERT_EQ(::chmod(paths.kvm.c_str(), 0), 0);
  EXPECT_TRUE(probe_host_facts(paths).has_kvm);
}

}  // namespace
}  // namespace wardend::enroll
