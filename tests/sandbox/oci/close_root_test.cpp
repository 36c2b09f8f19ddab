// Removing bundles that still have mounts: a busy "rootfs" unmounted lazily, a mount that cannot be undone
// (no umount to run) refused with the image under it kept held, by a close and by each failure of an open, and
// mount points whose path holds a space, and the host binds staged in a bundle.
// Needs root; each test runs in a private mount namespace (support/container.hpp), so its mounts die with it.
#include "sandbox/oci/close.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/process.hpp"
#include "sandbox/imagecache.hpp"
#include "sandbox/oci/mounts.hpp"
#include "sandbox/oci/open.hpp"
#include "sandbox/oci/reconcile.hpp"
#include "sandbox/oci/state.hpp"
#include "sandbox/oci/teardown.hpp"
#include "support/container.hpp"
#include "support/coroutine.hpp"
#include "support/env.hpp"
#include "support/log_capture.hpp"
#include "support/oci_table.hpp"
#include "support/temp_dir.hpp"

namespace wardend::sandbox::oci {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::ToolDir;

void mount_tmpfs(const fs::path& at) {
  fs::create_directories(at);
  ASSERT_EQ(::mount("tmpfs", at.c_str(), "tmpfs", 0, nullptr), 0) << std::strerror(errno);
}

// What `operation` failed with (a BackendError's text), or "" when it did not fail.
template <class Awaitable>
std::string backend_failure(async::Runtime& rt, Awaitable operation) {
  try {
    testing::run(rt, std::move(operation));
  } catch (const BackendError& e) {
    return e.what();
  }
  return "";
}

// A close of the live `ws` whose teardown ends incomplete: reported failed, the workspace parked as wedged (not
// forgotten), never logged as removed.
void expect_close_wedges(async::Runtime& rt, const std::shared_ptr<OciBackend>& backend, Uuid ws,
                         const testing::LogCapture& logs) {
  testing::place_in_table(*backend, ws, {"live"});
  ASSERT_TRUE(backend->begin_container_close(ws));
  const std::string error = backend_failure(rt, close_container_workspace(backend, ws));
  EXPECT_NE(error.find("could not be fully torn down"), std::string::npos) << error;
  EXPECT_EQ(testing::table_sets_of(*backend, ws), "wedged");
  EXPECT_FALSE(logs.saw("workspace container removed"));
}

TEST(BundleRemoval, BusyRootfsIsUnmountedLazilyAndRemoved) {
  if (testing::ran_in_private_runc_namespace()) return;
  TempDir dir;
  auto bundle = dir / "bundle with space";
  mount_tmpfs(bundle / "rootfs");
  mount_tmpfs(bundle / "idlower");
  EXPECT_TRUE(is_mount_point(bundle / "rootfs"));  // found through its "\040" escape
  // A process whose working directory is inside keeps the mount busy.
  process::Command holder;
  holder.argv = {"sleep", "1000"};
  holder.search_path = testing::host_search_path();
  holder.cwd = bundle / "rootfs";
  auto child = process::spawn(holder);
  ScopedEnv env({{"PATH", testing::host_search_path()}});
  testing::LogCapture logs("debug");
  async::Runtime rt(1);
  EXPECT_TRUE(testing::run(rt, remove_bundle(bundle)).removed());
  child.kill(SIGKILL);
  child.wait();
  EXPECT_EQ(logs.matching({"DEBUG", "lazy-unmounting a busy bundle mount", "rootfs"}).size(), 1u);
  EXPECT_FALSE(logs.saw("lazy-unmounting a busy bundle mount mount=\"" + (bundle / "idlower").string()));
  EXPECT_FALSE(logs.saw("refusing to delete"));
  EXPECT_FALSE(fs::exists(bundle));
}

// Without umount the mounts stay: the bundle is refused and kept, the image hold stays with the still-mounted
// bundle while the other resources go, and the close is reported failed with the workspace parked as wedged;
// once the mount can be undone the reconcile finishes the job.
TEST(BundleRemoval, StillMountedBundleIsKeptWithItsImageHold) {
  if (testing::ran_in_private_runc_namespace()) return;
  TempDir dir;
  ToolDir tools;
  tools.add_script("runc", "exit 0");
  OciSettings settings;
  settings.bundles_dir = dir / "bundles";
  settings.runtime = RuntimeKind::runc;
  const Uuid ws = Uuid::parse("3f2a1b0c-9d8e-4f7a-8b6c-5d4e3f2a1b0c");
  auto bundle = settings.bundles_dir / ws.to_string();
  mount_tmpfs(bundle / "rootfs");
  std::ofstream(bundle / "rootfs" / "image-file") << "shared";
  UsernsBaseTable bases;
  bases.bases[ws] = 65536 * 2;
  bases.used_slots.insert(2);
  auto backend = std::make_shared<OciBackend>(std::move(settings), std::move(bases));
  backend->hold_image(ws, "imagekey");
  ScopedEnv env({{"PATH", tools.path().string()}});
  testing::LogCapture logs("debug");
  async::Runtime rt(1);
  expect_close_wedges(rt, backend, ws, logs);
  EXPECT_EQ(logs.matching({"WARN", "cannot run umount", "rootfs"}).size(), 1u);
  EXPECT_EQ(logs.matching({"ERROR", "refusing to delete a still-mounted bundle", "daemon.bundle_still_mounted"}).size(), 1u);
  EXPECT_TRUE(fs::exists(bundle / "rootfs" / "image-file"));
  EXPECT_EQ(backend->held_image_keys(), std::vector<std::string>{"imagekey"});
  EXPECT_FALSE(backend->with_userns_bases([&](UsernsBaseTable& t) { return t.bases.contains(ws); }));

  tools.link("umount");
  testing::run(rt, reconcile_wedged_pass(backend));
  EXPECT_EQ(testing::table_sets_of(*backend, ws), "");
  EXPECT_FALSE(fs::exists(bundle));
  EXPECT_TRUE(backend->held_image_keys().empty());
  if (is_mount_point(bundle / "rootfs")) ::umount2((bundle / "rootfs").c_str(), MNT_DETACH);
}

// A mount in the bundle that is none of the daemon's (beside the root filesystem: in the upper or work
// directory of its overlay) is not taken down: the bundle stays whole with the mount and what it holds, the
// close is reported failed with the workspace parked as wedged (not forgotten), a reopen is refused as wedged
// rather than failing on the bundle, and the reconcile keeps it until the mount has gone.
TEST(BundleRemoval, AMountBesideTheRootfsFailsTheCloseAndWedgesTheWorkspace) {
  if (testing::ran_in_private_runc_namespace()) return;
  for (const char* at : {"upper/x", "work/x"}) {
    SCOPED_TRACE(at);
    TempDir dir;
    ToolDir tools;
    tools.add_script("runc", "exit 0");
    tools.link("umount");
    OciSettings settings;
    settings.bundles_dir = dir / "bundles";
    settings.runtime = RuntimeKind::runc;
    const Uuid ws = Uuid::parse("3f2a1b0c-9d8e-4f7a-8b6c-5d4e3f2a1b0d");
    const auto bundle = settings.bundles_dir / ws.to_string();
    fs::create_directories(bundle / "rootfs");
    std::ofstream(bundle / "config.json") << "{}";
    mount_tmpfs(bundle / at);
    std::ofstream(bundle / at / "theirs") << "kept";
    auto backend = std::make_shared<OciBackend>(settings, UsernsBaseTable{});
    ScopedEnv env({{"PATH", tools.path().string()}});
    testing::LogCapture logs("debug");
    async::Runtime rt(1);
    expect_close_wedges(rt, backend, ws, logs);
    EXPECT_EQ(logs.matching({"WARN", "could not remove the bundle", "a mount stands in it at",
                             (bundle / at).string()}).size(), 1u);
    EXPECT_EQ(testing::file_text(bundle / at / "theirs"), "kept");
    EXPECT_TRUE(fs::exists(bundle / "config.json"));

    OpenRequest request;
    request.workspace = ws;
    const std::string reopen = backend_failure(rt, open_container_workspace(backend, request));
    EXPECT_NE(reopen.find("is wedged from a prior teardown"), std::string::npos) << reopen;

    testing::run(rt, reconcile_wedged_pass(backend));
    EXPECT_EQ(testing::table_sets_of(*backend, ws), "wedged");
    EXPECT_EQ(testing::file_text(bundle / at / "theirs"), "kept");

    ASSERT_EQ(::umount2((bundle / at).c_str(), MNT_DETACH), 0) << std::strerror(errno);
    testing::run(rt, reconcile_wedged_pass(backend));
    EXPECT_EQ(testing::table_sets_of(*backend, ws), "");
    EXPECT_FALSE(fs::exists(bundle));
  }
}

// Host binds staged in a bundle: each shows the very object its handle was opened on (with what is mounted
// beneath it), whatever is renamed or linked at its path afterwards; the bundle's removal detaches them and
// deletes nothing of their sources.
TEST(BundleRemoval, StagedHostBindsKeepTheirObjectAndAreDetachedWithTheBundle) {
  if (testing::ran_in_private_runc_namespace()) return;
  TempDir dir;
  const auto share = dir / "share";
  mount_tmpfs(share / "dir" / "sub");
  std::ofstream(share / "dir" / "kept") << "dir";
  std::ofstream(share / "dir" / "sub" / "kept") << "submount";
  std::ofstream(share / "file") << "file";
  const auto bundle = dir / "bundle";
  fs::create_directories(bundle / "binds");
  for (const char* name : {"dir", "file"}) {
    const int source = ::open((share / name).c_str(), O_PATH | O_CLOEXEC);
    ASSERT_GE(source, 0) << std::strerror(errno);
    const auto at = bundle / "binds" / (std::string(name) == "dir" ? "0" : "1");
    EXPECT_NO_THROW(bind_checked_source(source, at));
    ::close(source);
  }
  // The source swapped for a link out once it was bound: the staged entry is unchanged.
  fs::rename(share / "dir", share / "moved");
  fs::create_directory_symlink("/etc", share / "dir");
  EXPECT_EQ(testing::file_text(bundle / "binds/0/kept"), "dir");
  EXPECT_EQ(testing::file_text(bundle / "binds/0/sub/kept"), "submount");
  EXPECT_EQ(testing::file_text(bundle / "binds/1"), "file");
  EXPECT_TRUE(is_mount_point(bundle / "binds/0"));
  EXPECT_TRUE(is_mount_point(bundle / "binds/1"));

  ScopedEnv env({{"PATH", testing::host_search_path()}});
  async::Runtime rt(1);
  EXPECT_TRUE(testing::run(rt, remove_bundle(bundle)).removed());
  EXPECT_FALSE(fs::exists(bundle));
  EXPECT_EQ(testing::file_text(share / "moved" / "kept"), "dir");
  EXPECT_EQ(testing::file_text(share / "moved" / "sub" / "kept"), "submount");
  EXPECT_EQ(testing::file_text(share / "file"), "file");
  ::umount2((share / "moved" / "sub").c_str(), MNT_DETACH);
}

// An open that fails while a mount stands in its bundle (one the runtime made before its create or start
// failed, or one an earlier open left behind) gives back everything but the image hold, and deletes nothing
// under the mount: with no umount on the PATH the mount stays.
TEST(BundleRemoval, FailedOpenKeepsTheImageHoldOfAStillMountedBundle) {
  if (testing::ran_in_private_runc_namespace()) return;
  struct Case {
    const char* name;
    const char* runc;  // the scripted runtime: "$4" of a create is the bundle
    bool mounted_before;
    const char* error;
  };
  const char* const mount_in_create =
      "case \"$1\" in create) /usr/bin/mount -t tmpfs tmpfs \"$4/rootfs\" && echo shared > \"$4/rootfs/image-file\"";
  const Case cases[] = {
      {"the create fails", "; exit 1 ;; esac; exit 0", false, "runc create failed"},
      {"the start fails", " ;; start) exit 1 ;; esac; exit 0", false, "runc start failed"},
      {"a bundle an earlier open left mounted", "", true, "a mount still stands in it"},
  };
  TempDir dir;
  const std::string image = "registry.example/team/app:1";
  OciSettings settings;
  settings.bundles_dir = dir / "bundles";
  settings.images_dir = dir / "images";
  settings.rootfs = dir / "rootfs";
  settings.command = {"/bin/sh", "-c", "exec sleep 300"};
  settings.init_path = "/usr/local/bin/wardend";
  settings.runtime = RuntimeKind::runc;
  settings.cgroups_unusable = true;
  fs::create_directories(*settings.images_dir / image_cache_key(image) / "bin");
  write_image_config(*settings.images_dir / image_cache_key(image), image::ImageConfig{});
  unsigned n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Uuid ws = Uuid::parse(fmt::format("00000000-0000-4000-8000-{:012x}", 0xb0 + n++));
    const fs::path bundle = settings.bundles_dir / ws.to_string();
    ToolDir tools;
    tools.add_script("runc", *c.runc != 0 ? std::string(mount_in_create) + c.runc : std::string("exit 0"));
    if (c.mounted_before) {
      mount_tmpfs(bundle / "rootfs");
      std::ofstream(bundle / "rootfs" / "image-file") << "shared";
    }
    auto backend = std::make_shared<OciBackend>(settings, UsernsBaseTable{});
    ScopedEnv env({{"PATH", tools.path().string()}});
    testing::LogCapture logs("debug");
    OpenRequest request;
    request.workspace = ws;
    request.image = image;
    backend->mark_admitted(ws);
    async::Runtime rt(1);
    const std::string error = backend_failure(rt, open_container_workspace(backend, request));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(testing::table_sets_of(*backend, ws), "");
    EXPECT_TRUE(is_mount_point(bundle / "rootfs"));
    EXPECT_TRUE(fs::exists(bundle / "rootfs" / "image-file"));
    EXPECT_FALSE(logs.matching({"ERROR", "refusing to delete a still-mounted bundle", bundle.string()}).empty());
    EXPECT_EQ(backend->held_image_keys(), std::vector<std::string>{image_cache_key(image)});
    ::umount2((bundle / "rootfs").c_str(), MNT_DETACH);
  }
}

}  // namespace
}  // namespace wardend::sandbox::oci
