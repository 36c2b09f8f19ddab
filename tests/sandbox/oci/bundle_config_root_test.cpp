// GPU grants against a fake host tree whose /dev holds real character device nodes (mknod needs root), and the
// user-namespace mapping with the persistent tree it shifts (chown needs root).
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "sandbox/oci/bundle_config.hpp"
#include "sandbox/oci/bundle_config_support.hpp"
#include "sandbox/oci/persistent.hpp"
#include "support/log_capture.hpp"
#include "support/require.hpp"

namespace wardend::sandbox::oci::test {
namespace {

namespace fsys = std::filesystem;
using wardend::testing::LogCapture;

class GpuGrants : public BundleConfigFixture {
 protected:
  void SetUp() override {
    // Every test here makes device nodes with mknod or needs the persistent tree chowned, so the
    // root check runs before anything is created; what a run without root does is left to
    // testing::require.
    if (!testing::require(testing::root)) return;
  }

  // Makes a character device with mode 0600 and the given major and minor under host/dev, which
  // gpu_ uses as its device root. If mknod does not return 0, the test fails and the path is
  // printed.
  void node(const std::string& name, unsigned major_number, unsigned minor_number) {
    auto path = dir_ / "host/dev" / name;
    ASSERT_EQ(::mknod(path.c_str(), S_IFCHR | 0600, makedev(major_number, minor_number)), 0) << path;
  }
  // Writes a one-byte regular file at a path under the fake host tree, making its parent
  // directories first, so that it sits where gpu_.driver_root is searched.
  void file(const std::string& relative) {
    fsys::create_directories((dir_ / "host" / relative).parent_path());
    std::ofstream(dir_ / "host" / relative) << "x";
  }
};

TEST_F(GpuGrants, OnlyNodesThatExistAsCharacterDevices) {
  node("nvidia0", 195, 0);
  node("nvidiactl", 195, 255);
  // nvidia1 and nvidia-uvm are not made yet, so asking for two GPUs yields only the two nodes that
  // exist: absent names are left out rather than refused.
  auto grant = find_gpus(gpu_, 2);
  EXPECT_EQ(grant.devices, (std::vector<DeviceNode>{{"/dev/nvidia0", 195, 0}, {"/dev/nvidiactl", 195, 255}}));

  node("nvidia1", 195, 1);
  node("nvidia10", 195, 10);
  // Its zero-padded name appears in no row below, whatever the count asked for.
  node("nvidia01", 195, 99);           // not how the driver names its second GPU
  node("nvidia-uvm-real", 511, 0);
  // The grant lists the link's own /dev path but the target's numbers, 511 and 0.
  fsys::create_symlink("nvidia-uvm-real", dir_ / "host/dev/nvidia-uvm");  // followed
  fsys::create_symlink("missing", dir_ / "host/dev/nvidia-uvm-tools");     // dangling: skipped
  std::ofstream(dir_ / "host/dev/nvidia-modeset") << "x";                  // not a device: skipped
  node("nvidia2", 4000, 1048575);      // major and minor beyond the old 8-bit split

  struct Row {
    std::uint32_t gpus;
    std::vector<DeviceNode> devices;
  };
  const DeviceNode ctl{"/dev/nvidiactl", 195, 255};
  const DeviceNode uvm{"/dev/nvidia-uvm", 511, 0};
  // The count bounds the indices tried, not the nodes found. 2 tries nvidia0 and nvidia1. 11 tries
  // 0 through 10, so nvidia10 joins and the absent 3 to 9 are passed over. The uint32 maximum
  // gives the same list as 11. Numbered nodes come in numeric order, so nvidia2 precedes nvidia10,
  // and nvidiactl and nvidia-uvm follow them. Zero grants nothing at all, not even nvidiactl.
  const Row rows[] = {
      {0, {}},
      {1, {{"/dev/nvidia0", 195, 0}, ctl, uvm}},
      {2, {{"/dev/nvidia0", 195, 0}, {"/dev/nvidia1", 195, 1}, ctl, uvm}},
      {11,
       {{"/dev/nvidia0", 195, 0}, {"/dev/nvidia1", 195, 1}, {"/dev/nvidia2", 4000, 1048575}, {"/dev/nvidia10", 195, 10},
        ctl, uvm}},
      {std::numeric_limits<std::uint32_t>::max(),
       {{"/dev/nvidia0", 195, 0}, {"/dev/nvidia1", 195, 1}, {"/dev/nvidia2", 4000, 1048575}, {"/dev/nvidia10", 195, 10},
        ctl, uvm}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.gpus);
    EXPECT_EQ(find_gpus(gpu_, row.gpus).devices, row.devices);
  }
}

TEST_F(GpuGrants, DriverFilesAreBoundReadOnlyInByteOrder) {
  node("nvidia0", 195, 0);
  // Seven files are expected to be bound: libcuda.so.535, its two link names (one dangling),
  // libnvidia-ml, libnvoptix, libcudadebugger and nvidia-smi. That count matches userspace_files=7
  // in the log checked below.
  file("usr/lib/x86_64-linux-gnu/libnvidia-ml.so.1");
  file("usr/lib/x86_64-linux-gnu/libcuda.so.535");
  fsys::create_symlink("libcuda.so.535", dir_ / "host/usr/lib/x86_64-linux-gnu/libcuda.so.1");
  fsys::create_symlink("missing", dir_ / "host/usr/lib/x86_64-linux-gnu/libcuda.so");  // a link, taken as one
  fsys::create_directories(dir_ / "host/usr/lib/x86_64-linux-gnu/libnvidia-dir");        // a directory: skipped
  file("usr/lib/x86_64-linux-gnu/libc.so.6");                                            // not a driver file
  file("usr/lib/libnvoptix.so.1");
  file("usr/lib64/libcudadebugger.so.1");
  file("usr/lib/x86_64-linux-gnu/libnvidia-\xff.so");  // not UTF-8: skipped
  file("usr/bin/nvidia-smi");

  LogCapture logs;
  auto p = policy();
  p.devices = proto::DevicePolicy{2};
  auto doc = write(p);

  auto lib = [&](const std::string& relative) {
    return Bind{"/" + relative, (dir_ / "host" / relative).native(),
                {"rbind", "rprivate", "nosuid", "nodev", "ro", "rnosuid", "rnodev", "rro"}};
  };
  // Byte order of the host paths puts usr/bin first. Then comes usr/lib/libnvoptix ('l' sorts
  // before 'x'), then the x86_64 directory, and usr/lib64 last because '/' sorts before '6'. The
  // workspace bind comes before all of them and the init bind after.
  EXPECT_EQ(binds(doc), (std::vector<Bind>{
                            {"/workspace", persistent(), {"rbind", "rprivate", "nosuid", "nodev", "rnosuid", "rnodev"}},
                            lib("usr/bin/nvidia-smi"),
                            lib("usr/lib/libnvoptix.so.1"),
                            lib("usr/lib/x86_64-linux-gnu/libcuda.so"),
                            lib("usr/lib/x86_64-linux-gnu/libcuda.so.1"),
                            lib("usr/lib/x86_64-linux-gnu/libcuda.so.535"),
                            lib("usr/lib/x86_64-linux-gnu/libnvidia-ml.so.1"),
                            lib("usr/lib64/libcudadebugger.so.1"),
                            {"/sbin/tarnwick-init", "/usr/local/bin/wardend",
                             {"rbind", "rprivate", "nosuid", "nodev", "ro", "rnosuid", "rnodev", "rro"}},
                        }));
  const auto& devices = at(doc, {"linux", "devices"}).as_array();
  // Two GPUs were asked for but only nvidia0 exists, so exactly one node is granted.
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(at(devices[0], {"path"}).as_string(), "/dev/nvidia0");
  const auto& rules = at(doc, {"linux", "resources", "devices"}).as_array();
  EXPECT_EQ(at(rules.back(), {"major"}).as_unsigned(), 195u);
  EXPECT_EQ(texts(at(doc, {"process", "env"})).back(), "NVIDIA_VISIBLE_DEVICES=all");
  EXPECT_EQ(logs.matching({"INFO", "granting NVIDIA devices to the workspace", "nodes=1", "userspace_files=7"}).size(),
            1u);
  EXPECT_TRUE(logs.matching({"WARN"}).empty());
}

// With a user namespace, the container's ids map onto the workspace's base and its persistent tree is owned
// by that base before the container sees it; the second open on another base moves the tree along.
TEST_F(GpuGrants, AUserNamespaceMapsTheContainerAndShiftsThePersistentTree) {
  for (std::uint32_t base : {1000000u, 1065536u}) {
    SCOPED_TRACE(base);
    BundleConfigState state{settings_, [this](Uuid id) { return claim(id); },
                            [base](Uuid) { return UsernsMapping{base, base, userns_span}; }};
    // Called directly rather than through write() so the state carries the mapping callback. No
    // policy, env or image is passed, only the fake GPU host.
    write_bundle_config(state, bundle_, workspace_id, std::nullopt, {}, std::nullopt, gpu_);
    auto doc = json::parse(fs::read_file(bundle_ / "config.json"));
    const auto& uid = at(doc, {"linux", "uidMappings"}).as_array();
    ASSERT_EQ(uid.size(), 1u);
    EXPECT_EQ(at(uid[0], {"hostID"}).as_unsigned(), base);
    EXPECT_EQ(at(uid[0], {"size"}).as_unsigned(), userns_span);
    struct stat st {};
    ASSERT_EQ(::stat(persistent_workspace_dir(settings_.bundles_dir, workspace_id).c_str(), &st), 0);
    // On the second pass the expected owner is 1065536, so the tree made and owned on the first
    // pass must have been shifted to the new base.
    EXPECT_EQ(st.st_uid, base);
    EXPECT_EQ(st.st_gid, base);
  }
}

}  // namespace
}  // namespace wardend::sandbox::oci::test
