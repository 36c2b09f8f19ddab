/*
 * Checks that build_oci_spec turns an OciSpecInput into the expected OCI config document, in two
 * ways. Three whole documents are compared byte for byte with golden files. Other tests walk
 * single parts: namespaces, memory swap, process arguments and the init mount, device rules, bind
 * options, seccomp and the open-file limit. Every test starts from base_input and changes only the
 * fields it is about. The at and texts helpers read the parsed JSON back, and expect_golden
 * renders a document the way config.json is written.
 */
#include "sandbox/oci/ocispec.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/write.hpp"

namespace wardend::sandbox::oci {
namespace {

// The golden files are found through the WARDEND_SOURCE_DIR macro, so they are read from and
// rewritten in the source tree whatever directory the tests run from.
const std::filesystem::path golden_dir = std::filesystem::path(WARDEND_SOURCE_DIR) / "tests/sandbox/oci/golden";

// Reads the whole file in binary mode so the comparison sees the exact bytes, line endings
// included. A file that cannot be opened gives back no text, so the golden comparison then reports
// a mismatch instead of throwing.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The document as "config.json" carries it; WARDEND_UPDATE_GOLDEN=1 rewrites the stored copy instead.
void expect_golden(const std::string& name, const json::Value& document) {
  auto text = config_json_text(document);
  auto path = golden_dir / name;
  // Only the exact value "1" rewrites the file. The stream is a temporary, so it is flushed and
  // closed at the end of this statement, before read_all reopens the file. An update run therefore
  // compares against what it just wrote.
  if (const char* update = std::getenv("WARDEND_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary) << text;
  }
  EXPECT_EQ(text, read_all(path)) << "golden file " << path;
  // Built in key order already, so the file reads the same whichever way a writer orders members.
  EXPECT_EQ(json::to_pretty_text(document, false), text);
}

// The shared starting point: an own network namespace, an init path, two binds (one read-only, one
// allowing exec) and no cgroups_path, so no resources are written unless a test sets one.
OciSpecInput base_input() {
  OciSpecInput in;
  in.resources.pids_limit = 4096;
  in.args = {"/bin/sh", "-c", "exec sleep 300"};
  in.env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "TERM=xterm",
            "WORKSPACE_ID=00000000-0000-4000-8000-000000000001"};
  in.cwd = "/";
  in.arch = "x86_64";
  in.mounts = {BindMount{"/srv/share/data", "/data", true, false},
               BindMount{"/var/lib/wardend/workspaces/00000000-0000-4000-8000-000000000001", "/workspace", false,
                         true}};
  in.init_path = "/usr/local/bin/wardend";
  in.own_netns = true;
  return in;
}

TEST(OciSpec, GoldenWithoutCgroup) {
  auto in = base_input();
  in.resources.memory_limit = 536870912;  // no cgroup: written nowhere
  expect_golden("no_cgroup.json", build_oci_spec(in));
}

TEST(OciSpec, GoldenWithCgroupCeilingsAndGpus) {
  auto in = base_input();
  // Setting cgroups_path is what makes the memory, CPU and device ceilings appear in the document
  // at all.
  in.cgroups_path = "/tarnwick/team-a_1.x";
  in.resources.memory_limit = 536870912;
  in.resources.cpu_quota = 200000;
  in.env.push_back("NVIDIA_VISIBLE_DEVICES=0");
  in.devices = {DeviceNode{"/dev/nvidia0", 195, 0}, DeviceNode{"/dev/nvidiactl", 195, 255}};
  in.mounts.push_back(BindMount{"/usr/lib/x86_64-linux-gnu/libcuda.so.1", "/usr/lib/x86_64-linux-gnu/libcuda.so.1",
                                true, true});
  in.nofile_limit = 20000;
  expect_golden("cgroup_ceilings_gpus.json", build_oci_spec(in));
}

// Covers the other branches of base_input at once: no init, the shared network, an aarch64 seccomp
// list and uid/gid mappings from a user namespace.
TEST(OciSpec, GoldenWithoutInitPath) {
  auto in = base_input();
  in.init_path.reset();
  in.own_netns = false;
  in.cgroups_path = "/tarnwick/00000000-0000-4000-8000-000000000001";
  in.arch = "aarch64";
  in.userns = UsernsMapping{1065536, 1065536, 65536};
  expect_golden("no_init.json", build_oci_spec(in));
}

// Follows the keys one level at a time. A missing key throws with its name rather than
// dereferencing null, so gtest reports which key was absent.
const json::Value& at(const json::Value& v, std::initializer_list<std::string_view> keys) {
  const json::Value* cur = &v;
  for (auto key : keys) {
    cur = cur->find(key);
    if (cur == nullptr) throw std::runtime_error("missing key " + std::string(key));
  }
  return *cur;
}

// Turns a JSON array of strings into a vector so it can be compared with EXPECT_EQ; any non-string
// element fails in as_string.
std::vector<std::string> texts(const json::Value& array) {
  std::vector<std::string> out;
  for (const auto& v : array.as_array()) out.push_back(v.as_string());
  return out;
}

TEST(OciSpec, WithoutCgroupPathNeitherPathNorResourcesAreWritten) {
  auto in = base_input();
  // The ceilings are filled, but without cgroups_path none of them should reach the document.
  in.resources = ResourceCeilings{536870912, 4096, 200000, 100000};
  in.devices = {DeviceNode{"/dev/nvidia0", 195, 0}};
  auto doc = build_oci_spec(in);
  const auto& linux = at(doc, {"linux"});
  EXPECT_EQ(linux.find("cgroupsPath"), nullptr);
  EXPECT_EQ(linux.find("resources"), nullptr);
  // The node itself is still created in the container, and the toolkit told to use it.
  ASSERT_EQ(at(linux, {"devices"}).as_array().size(), 1u);
  // The base environment ends with WORKSPACE_ID, so an NVIDIA_VISIBLE_DEVICES=all entry at the end
  // must have been appended by the builder because a device was given.
  EXPECT_EQ(texts(at(doc, {"process", "env"})).back(), "NVIDIA_VISIBLE_DEVICES=all");
}

TEST(OciSpec, NamespacesFollowNetworkAndUserns) {
  struct Row {
    bool own_netns;
    bool userns;
    std::vector<std::string> expected;
  };
  // The first four namespaces come in a fixed order; network and then user are appended only when
  // asked for, and uid/gid mappings appear exactly when user does.
  const Row rows[] = {
      {false, false, {"pid", "ipc", "uts", "mount"}},
      {true, false, {"pid", "ipc", "uts", "mount", "network"}},
      {false, true, {"pid", "ipc", "uts", "mount", "user"}},
      {true, true, {"pid", "ipc", "uts", "mount", "network", "user"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "own_netns=" << row.own_netns << " userns=" << row.userns);
    auto in = base_input();
    in.own_netns = row.own_netns;
    if (row.userns) in.userns = UsernsMapping{1000000, 1000000, 65536};
    auto doc = build_oci_spec(in);
    std::vector<std::string> types;
    for (const auto& ns : at(doc, {"linux", "namespaces"}).as_array()) types.push_back(at(ns, {"type"}).as_string());
    EXPECT_EQ(types, row.expected);
    EXPECT_EQ(at(doc, {"linux"}).find("uidMappings") != nullptr, row.userns);
    EXPECT_EQ(at(doc, {"linux"}).find("gidMappings") != nullptr, row.userns);
  }
}

TEST(OciSpec, MemorySwapIsTwiceTheLimitSaturating) {
  struct Row {
    std::uint64_t limit;
    std::uint64_t swap;
  };
  // The swap is twice the limit, capped at the largest 64-bit value. For example, 536870912 gives
  // 1073741824, and 2^63-1 gives 2^64-2. 2^63 would wrap to zero when doubled, so it gives ~0, as
  // does ~0 itself.
  const Row rows[] = {
      {536870912, 1073741824},
      {(1ull << 63) - 1, ~0ull - 1},
      {1ull << 63, ~0ull},
      {~0ull, ~0ull},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.limit);
    auto in = base_input();
    in.cgroups_path = "/tarnwick/x";
    in.resources.memory_limit = row.limit;
    auto doc = build_oci_spec(in);
    EXPECT_EQ(at(doc, {"linux", "resources", "memory", "limit"}).as_unsigned(), row.limit);
    EXPECT_EQ(at(doc, {"linux", "resources", "memory", "swap"}).as_unsigned(), row.swap);
  }
}

TEST(OciSpec, ProcessArgumentsWithAndWithoutInit) {
  struct Row {
    std::optional<std::string> init;
    std::vector<std::string> args;
    std::vector<std::string> expected;
  };
  // With an init path, the arguments are prefixed by "/sbin/tarnwick-init init --", even when
  // there are none. Without one, they pass through unchanged, and an empty list stays empty.
  const Row rows[] = {
      {"/usr/bin/wardend", {"/bin/app", "-v"}, {"/sbin/tarnwick-init", "init", "--", "/bin/app", "-v"}},
      {"/usr/bin/wardend", {}, {"/sbin/tarnwick-init", "init", "--"}},
      {std::nullopt, {"/bin/app", "-v"}, {"/bin/app", "-v"}},
      {std::nullopt, {}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.init.value_or("no init"));
    auto in = base_input();
    in.init_path = row.init;
    in.args = row.args;
    auto doc = build_oci_spec(in);
    EXPECT_EQ(texts(at(doc, {"process", "args"})), row.expected);
    // The init binary must be bound at /sbin/tarnwick-init from init_path, read-only and
    // nosuid/nodev, and only when an init path is given.
    bool init_bound = false;
    for (const auto& m : at(doc, {"mounts"}).as_array()) {
      if (at(m, {"destination"}).as_string() == "/sbin/tarnwick-init") {
        init_bound = true;
        EXPECT_EQ(at(m, {"source"}).as_string(), *row.init);
        EXPECT_EQ(texts(at(m, {"options"})),
                  (std::vector<std::string>{"rbind", "rprivate", "nosuid", "nodev", "ro", "rnosuid", "rnodev", "rro"}));
      }
    }
    EXPECT_EQ(init_bound, row.init.has_value());
  }
}

TEST(OciSpec, PtsRuleMinorIsTheNumberMinusOne) {
  auto in = base_input();
  in.cgroups_path = "/tarnwick/x";
  auto doc = build_oci_spec(in);
  const auto& rules = at(doc, {"linux", "resources", "devices"}).as_array();
  // Nine device rules with a cgroup. The first denies everything and carries no major. The ninth
  // has major 136, and its minor is checked by JSON kind so that -1 is written as a negative
  // number, not wrapped to unsigned.
  ASSERT_EQ(rules.size(), 9u);
  EXPECT_FALSE(at(rules[0], {"allow"}).as_bool());
  EXPECT_EQ(rules[0].find("major"), nullptr);
  EXPECT_EQ(at(rules[8], {"major"}).as_unsigned(), 136u);
  EXPECT_EQ(at(rules[8], {"minor"}).kind(), json::Kind::negative);
  EXPECT_EQ(at(rules[8], {"minor"}).as_negative(), -1);
}

TEST(OciSpec, BindMountOptions) {
  struct Row {
    bool read_only;
    bool allow_exec;
    std::vector<std::string> options;
  };
  // Options keep a fixed order: rbind, rprivate, nosuid, nodev, then ro and noexec when chosen,
  // then the recursive forms in the same order.
  const Row rows[] = {
      {false, true, {"rbind", "rprivate", "nosuid", "nodev", "rnosuid", "rnodev"}},
      {true, true, {"rbind", "rprivate", "nosuid", "nodev", "ro", "rnosuid", "rnodev", "rro"}},
      {false, false, {"rbind", "rprivate", "nosuid", "nodev", "noexec", "rnosuid", "rnodev", "rnoexec"}},
      {true, false, {"rbind", "rprivate", "nosuid", "nodev", "ro", "noexec", "rnosuid", "rnodev", "rro", "rnoexec"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "read_only=" << row.read_only << " allow_exec=" << row.allow_exec);
    auto m = oci_mount(BindMount{"/srv/a", "/a", row.read_only, row.allow_exec});
    // Both sides go through to_text, so the object's key order and the option order must match
    // exactly; the expected keys are listed alphabetically.
    EXPECT_EQ(json::to_text(m),
              json::to_text(json::Value(json::Object{
                  {"destination", "/a"},
                  {"options", [&] {
                     json::Array a;
                     for (const auto& o : row.options) a.emplace_back(o);
                     return json::Value(std::move(a));
                   }()},
                  {"source", "/srv/a"},
                  {"type", "bind"}})));
  }
}

TEST(OciSpec, SeccompArchitecturesOnlyForKnownArchitectures) {
  struct Row {
    std::string arch;
    std::optional<std::vector<std::string>> expected;
  };
  // Only x86_64 and aarch64 get an architectures list. An unknown or empty arch leaves the field
  // out, but the syscall rules stay the same.
  const Row rows[] = {
      {"x86_64", std::vector<std::string>{"SCMP_ARCH_X86_64", "SCMP_ARCH_X86", "SCMP_ARCH_X32"}},
      {"aarch64", std::vector<std::string>{"SCMP_ARCH_AARCH64", "SCMP_ARCH_ARM"}},
      {"riscv64", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.arch);
    auto in = base_input();
    in.arch = row.arch;
    auto doc = build_oci_spec(in);
    const auto* archs = at(doc, {"linux", "seccomp"}).find("architectures");
    ASSERT_EQ(archs != nullptr, row.expected.has_value());
    if (archs) {
      EXPECT_EQ(texts(*archs), *row.expected);
    }
    const auto& rules = at(doc, {"linux", "seccomp", "syscalls"}).as_array();
    ASSERT_EQ(rules.size(), 3u);
    // The first rule names 39 syscalls whatever the architecture.
    EXPECT_EQ(at(rules[0], {"names"}).as_array().size(), 39u);
  }
}

// No new user namespace from inside: clone and unshare with CLONE_NEWUSER answer EPERM whatever else their flags
// hold, and clone3, whose flags a filter cannot read, answers ENOSYS so that the C library falls back to clone.
// Nothing else of clone or unshare is filtered.
TEST(OciSpec, SeccompDeniesNewUserNamespaces) {
  for (bool userns : {false, true}) {
    SCOPED_TRACE(userns ? "with a user namespace" : "without a user namespace");
    auto in = base_input();
    if (userns) in.userns = UsernsMapping{1000000, 1000000, 65536};
    auto doc = build_oci_spec(in);
    const auto& rules = at(doc, {"linux", "seccomp", "syscalls"}).as_array();
    struct Row {
      std::vector<std::string> names;
      std::uint64_t errno_ret;
      bool masks_newuser;
    };
    // errnoRet 1 is EPERM and 38 is ENOSYS on Linux. Only the clone/unshare rule carries an
    // argument condition.
    const Row rows[] = {
        {{"clone", "unshare"}, 1, true},
        {{"clone3"}, 38, false},
    };
    for (const auto& row : rows) {
      SCOPED_TRACE(row.names.front());
      const json::Value* rule = nullptr;
      for (const auto& r : rules) {
        if (texts(at(r, {"names"})) == row.names) rule = &r;
      }
      ASSERT_NE(rule, nullptr);
      EXPECT_EQ(at(*rule, {"action"}).as_string(), "SCMP_ACT_ERRNO");
      EXPECT_EQ(at(*rule, {"errnoRet"}).as_unsigned(), row.errno_ret);
      const json::Value* args = rule->find("args");
      ASSERT_EQ(args != nullptr, row.masks_newuser);
      if (!args) continue;
      ASSERT_EQ(args->as_array().size(), 1u);
      const auto& arg = args->as_array()[0];
      EXPECT_EQ(at(arg, {"index"}).as_unsigned(), 0u);
      EXPECT_EQ(at(arg, {"op"}).as_string(), "SCMP_CMP_MASKED_EQ");
      EXPECT_EQ(at(arg, {"value"}).as_unsigned(), 0x10000000u);     // the mask: CLONE_NEWUSER
      EXPECT_EQ(at(arg, {"valueTwo"}).as_unsigned(), 0x10000000u);  // set
    }
    // Every rule that names clone or unshare must have args, so neither call is ever denied
    // regardless of its flags.
    for (const auto& r : rules) {
      for (const auto& name : texts(at(r, {"names"}))) {
        if (name == "clone" || name == "unshare") {
          EXPECT_NE(r.find("args"), nullptr) << name << " denied whole";
        }
      }
    }
  }
}

TEST(OciSpec, OpenFileLimitNeverExceedsTheDaemonsOwn) {
  struct Row {
    std::uint64_t limit;
    std::uint64_t hard;
    std::uint64_t soft;
  };
  // The hard limit is the given limit and the soft limit is the smaller of it and 8192. For
  // example, 65536 gives soft 8192, while 1024 stays 1024 for both.
  const Row rows[] = {{65536, 65536, 8192}, {20000, 20000, 8192}, {8192, 8192, 8192}, {1024, 1024, 1024}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.limit);
    auto in = base_input();
    in.nofile_limit = row.limit;
    auto doc = build_oci_spec(in);
    const auto& rlimits = at(doc, {"process", "rlimits"}).as_array();
    ASSERT_EQ(rlimits.size(), 1u);
    EXPECT_EQ(at(rlimits[0], {"type"}).as_string(), "RLIMIT_NOFILE");
    EXPECT_EQ(at(rlimits[0], {"hard"}).as_unsigned(), row.hard);
    EXPECT_EQ(at(rlimits[0], {"soft"}).as_unsigned(), row.soft);
  }
  // The daemon's own hard limit must be positive and no higher than nofile_hard_default.
  EXPECT_LE(nofile_hard_limit(), nofile_hard_default);
  EXPECT_GT(nofile_hard_limit(), 0u);
}

}  // namespace
}  // namespace wardend::sandbox::oci
