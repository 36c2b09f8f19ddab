// Taking a container workspace apart with a stand-in runtime: the teardown's verdict and what each verdict
// keeps, the close and exit paths through the workspace table, the reconcile pass that reaps a wedged
// container once its delete goes through, and how mount points are read from mountinfo.
#include "sandbox/oci/close.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "sandbox/backend.hpp"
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

namespace asio = boost::asio;
using testing::ScopedEnv;
using testing::TempDir;
using testing::ToolDir;

const Uuid ws = Uuid::parse("5b0e7d7c-3f0a-4c53-9a8e-1d2f3c4b5a69");

TEST(MountInfo, DecodesOctalEscapesOfOneByte) {
  struct Case {
    std::string field;
    std::string decoded;
  };
  const std::vector<Case> cases = {
      {"/plain/path", "/plain/path"},
      {"/with\\040space", "/with space"},
      {"/tab\\011and\\012newline", "/tab\tand\nnewline"},
      {"/back\\134slash", "/back\\slash"},
      {"/high\\377", "/high\xff"},
      {"/too\\400big", "/too\\400big"},      // 256 does not fit a byte: kept as written
      {"/short\\04", "/short\\04"},          // only two digits
      {"/not\\089octal", "/not\\089octal"},  // 8 is not an octal digit
      {"/trailing\\", "/trailing\\"},
      {"\\040\\040", "  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(decode_mountinfo_field(c.field), c.decoded);
  }
}

TEST(MountInfo, MatchesOnlyTheFifthFieldExactly) {
  const std::string mountinfo =
      "22 1 0:21 / / rw,relatime - ext4 /dev/sda1 rw\n"
      "40 22 0:35 / /srv/a\\040b rw - tmpfs tmpfs rw\n"
      "41 22 0:36 / /srv/deep/below rw - tmpfs tmpfs rw\n"
      "short line /srv/only\n"
      "42 22 0:37 /srv/source /srv/bind rw - ext4 /dev/sda1 rw";  // no final newline
  struct Case {
    std::string path;
    bool listed;
  };
  const std::vector<Case> cases = {
      {"/", true},
      {"/srv/a b", true},
      {"/srv/a\\040b", false},  // the escaped form is not the path
      {"/srv/deep", false},     // a mount below the path does not make it one
      {"/srv/deep/below", true},
      {"/srv/only", false},     // from a line of too few fields
      {"/srv/source", false},   // the fourth field is the root inside the mount, not the mount point
      {"/srv/bind", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(mountinfo_lists(mountinfo, c.path), c.listed);
  }
}

// What stands in a bundle (or a data directory) before it is removed: the mount points at the path or below
// it, by whole components, each once however many mounts are stacked there.
TEST(MountInfo, ListsTheMountPointsAtAndBeneathAPath) {
  const std::string mountinfo =
      "22 1 0:21 / / rw,relatime - ext4 /dev/sda1 rw\n"
      "40 22 0:35 / /srv/a\\040b rw - tmpfs tmpfs rw\n"
      "41 22 0:36 / /srv/deep/below rw - tmpfs tmpfs rw\n"
      "43 41 0:38 / /srv/deep/below rw - tmpfs tmpfs rw\n"
      "short line /srv/only\n"
      "42 22 0:37 /srv/source /srv/bind rw - ext4 /dev/sda1 rw";
  struct Case {
    std::string path;
    std::vector<std::string> beneath;
  };
  const std::vector<Case> cases = {
      {"/srv", {"/srv/a b", "/srv/deep/below", "/srv/bind"}},
      {"/srv/", {"/srv/a b", "/srv/deep/below", "/srv/bind"}},
      {"/srv/deep", {"/srv/deep/below"}},
      {"/srv/bind", {"/srv/bind"}},
      {"/srv/a", {}},  // "/srv/a b" only shares its first letters
      {"/srv/source", {}},
      {"/srv/only", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(mountinfo_points_beneath(mountinfo, c.path), c.beneath);
  }
}

TEST(MountInfo, IsMountPointOnThisHost) {
  TempDir dir;
  EXPECT_TRUE(is_mount_point("/proc"));
  EXPECT_FALSE(is_mount_point(dir.path()));
  EXPECT_FALSE(is_mount_point(dir / "absent"));
  // Through a symbolic link, the canonical path counts.
  std::filesystem::create_symlink("/proc", dir / "link");
  EXPECT_TRUE(is_mount_point(dir / "link"));
  EXPECT_EQ(mount_points_beneath(dir.path()), std::vector<std::filesystem::path>{});
  EXPECT_EQ(mount_points_beneath(dir / "absent"), std::vector<std::filesystem::path>{});
  const auto proc = mount_points_beneath(dir / "link");
  ASSERT_TRUE(proc.has_value());
  ASSERT_FALSE(proc->empty());
  EXPECT_EQ(proc->front(), "/proc");
}

// A bundles directory, a bundle with a root filesystem, and a workspace that holds an image, a disk quota
// project, a userns base and an egress index, live in the table. The runtime is a script on PATH: "delete"
// fails until the file "ok" exists, or hangs until "release" exists when "hang" exists.
struct Fixture {
  TempDir dir;
  ToolDir tools;
  std::shared_ptr<OciBackend> backend;
  std::filesystem::path bundle;

  Fixture() {
    OciSettings settings;
    settings.bundles_dir = dir / "bundles";
    settings.runtime = RuntimeKind::runc;
    bundle = settings.bundles_dir / ws.to_string();
    std::filesystem::create_directories(bundle / "rootfs" / "bin");
    std::ofstream(bundle / "config.json") << "{}";
    UsernsBaseTable bases;
    bases.bases[ws] = 65536 * 3;
    bases.used_slots.insert(3);
    backend = std::make_shared<OciBackend>(std::move(settings), std::move(bases));
    backend->hold_image(ws, "imagekey");
    {
      std::lock_guard lock(backend->quota_mutex());
      backend->quota_table().by_workspace[ws] = 7;
      backend->quota_table().used.insert(7);
    }
    auto egress = backend->egress_table();
    egress.table->used.insert(5);
    egress.table->by_workspace[ws] = 5;
    testing::place_in_table(*backend, ws, {"live"});
    const std::string d = dir.path().string();
    tools.add_script("runc",
                     "case \"$1\" in\n"
                     "state) echo \"container does not exist\" >&2; exit 1;;\n"
                     "delete) [ \"$2\" = --force ] || exit 99\n"
                     "  if [ -e " + d + "/hang ]; then while [ ! -e " + d + "/release ]; do sleep 0.05; done; exit 0; fi\n"
                     "  [ -e " + d + "/ok ] && exit 0\n"
                     "  echo \"cannot delete: device busy\" >&2; exit 1;;\n"
                     "*) exit 98;;\n"
                     "esac");
  }
  ~Fixture() { std::ofstream(dir / "release").put('x'); }

  void allow_delete() { std::ofstream(dir / "ok").put('x'); }

  std::string sets() {
    return backend->with_table([](const WorkspaceTable& t) {
      std::string out;
      if (t.stage(ws) == WorkspaceTable::Stage::live) out += "live ";
      if (t.stage(ws) == WorkspaceTable::Stage::closing) out += "closing ";
      if (t.stage(ws) == WorkspaceTable::Stage::wedged) out += "wedged ";
      return out;
    });
  }
  bool holds_image() { return !backend->held_image_keys().empty(); }
  bool holds_quota() {
    std::lock_guard lock(backend->quota_mutex());
    return backend->quota_table().by_workspace.contains(ws);
  }
  bool holds_userns() {
    return backend->with_userns_bases([](UsernsBaseTable& t) { return t.bases.contains(ws); });
  }
  bool holds_egress() { return backend->egress_table().table->by_workspace.contains(ws); }
};

// The close's error text, or "ok".
asio::awaitable<std::string> close_outcome(std::shared_ptr<OciBackend> backend) {
  std::string outcome = "ok";
  try {
    co_await close_container_workspace(backend, ws);
  } catch (const std::exception& e) {
    outcome = e.what();
  }
  co_return outcome;
}

const std::string not_torn_down = "workspace process error: workspace " + ws.to_string() +
                                  " could not be fully torn down; its container may be wedged and is retained for "
                                  "the next reconcile";

TEST(ContainerClose, DeletedContainerGivesEverythingBack) {
  Fixture f;
  f.allow_delete();
  ScopedEnv env({{"PATH", f.tools.path().string()}});
  testing::LogCapture logs("debug");
  async::Runtime rt(1);
  ASSERT_TRUE(f.backend->begin_container_close(ws));
  EXPECT_EQ(testing::run(rt, close_outcome(f.backend)), "ok");
  EXPECT_EQ(logs.matching({"INFO", "workspace container removed", ws.to_string()}).size(), 1u);
  EXPECT_EQ(f.sets(), "");
  EXPECT_FALSE(std::filesystem::exists(f.bundle));
  EXPECT_FALSE(f.holds_image());
  EXPECT_FALSE(f.holds_quota());
  EXPECT_FALSE(f.holds_userns());
  EXPECT_FALSE(f.holds_egress());
}

// A delete that fails parks the workspace as wedged with its bundle, hold, quota and base; the egress is
// released all the same. A reconcile pass while the delete still fails changes nothing; the pass after the
// delete goes through gives everything back.
TEST(ContainerClose, FailedDeleteIsWedgedUntilReconcileReapsIt) {
  Fixture f;
  ScopedEnv env({{"PATH", f.tools.path().string()}});
  testing::LogCapture logs("debug");
  async::Runtime rt(1);
  ASSERT_TRUE(f.backend->begin_container_close(ws));
  EXPECT_EQ(testing::run(rt, close_outcome(f.backend)), not_torn_down);
  EXPECT_EQ(logs.matching({"ERROR", "container delete failed during teardown",
                           "report_name=\"daemon.container_teardown_delete_failed\"", "cannot delete: device busy"})
                .size(),
            1u);
  EXPECT_FALSE(logs.saw("workspace container removed"));
  EXPECT_EQ(f.sets(), "wedged ");
  EXPECT_TRUE(std::filesystem::exists(f.bundle / "rootfs" / "bin"));
  EXPECT_TRUE(f.holds_image());
  EXPECT_TRUE(f.holds_quota());
  EXPECT_TRUE(f.holds_userns());
  EXPECT_FALSE(f.holds_egress());

  testing::run(rt, reconcile_wedged_pass(f.backend));
  EXPECT_EQ(logs.matching({"DEBUG", "wedged container still not reapable; leaving its state retained",
                           ws.to_string(), "cannot delete: device busy"})
                .size(),
            1u);
  EXPECT_EQ(f.sets(), "wedged ");
  EXPECT_TRUE(std::filesystem::exists(f.bundle));
  EXPECT_TRUE(f.holds_image());

  f.allow_delete();
  testing::run(rt, reconcile_wedged_pass(f.backend));
  EXPECT_EQ(logs.matching({"INFO", "reaped a previously-wedged workspace on reconcile", ws.to_string()}).size(), 1u);
  EXPECT_EQ(f.sets(), "");
  EXPECT_FALSE(std::filesystem::exists(f.bundle));
  EXPECT_FALSE(f.holds_image());
  EXPECT_FALSE(f.holds_quota());
  EXPECT_FALSE(f.holds_userns());

  // Nothing left to retry: a pass logs nothing.
  logs.lines.clear();
  testing::run(rt, reconcile_wedged_pass(f.backend));
  EXPECT_TRUE(logs.lines.empty());
}

// A delete that does not end within its deadline is a wedged container too; once the runtime lets go, the
// reconcile reaps it.
TEST(ContainerClose, HangingDeleteIsNotFullyTornDown) {
  Fixture f;
  std::ofstream(f.dir / "hang").put('x');
  ScopedEnv env({{"PATH", f.tools.path().string()}});
  testing::LogCapture logs("info");
  async::Runtime rt(1);
  ASSERT_TRUE(f.backend->begin_container_close(ws));
  EXPECT_EQ(testing::run(rt, close_outcome(f.backend)), not_torn_down);
  EXPECT_EQ(logs.matching({"ERROR", "container delete failed during teardown", "did not finish within 20s"}).size(), 1u);
  EXPECT_EQ(f.sets(), "wedged ");
  EXPECT_TRUE(std::filesystem::exists(f.bundle));

  // A pass never waits again on the delete that overran: one that comes before the runtime has let go leaves
  // the workspace wedged, and the next pass after it reaps it.
  std::ofstream(f.dir / "release").put('x');
  for (int i = 0; i < 3000 && f.sets() == "wedged "; ++i) {
    testing::run(rt, reconcile_wedged_pass(f.backend));
    if (f.sets() == "wedged ") std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(logs.matching({"INFO", "reaped a previously-wedged workspace on reconcile"}).size(), 1u);
  EXPECT_EQ(f.sets(), "");
  EXPECT_FALSE(std::filesystem::exists(f.bundle));
  EXPECT_FALSE(f.holds_image());
}

// The exit path takes down only a live workspace: the watcher's scan through the backend finds the dead
// container, reports it once, and a second scan finds nothing. A delete that fails leaves the workspace wedged
// with what it holds, and the scan says so by its error, for the watcher to record.
TEST(ContainerClose, ExitOfALiveWorkspaceIsTakenDownOnce) {
  struct Row {
    const char* name;
    bool delete_fails;
  };
  for (const Row row : {Row{"the delete goes through", false}, Row{"the delete fails", true}}) {
    SCOPED_TRACE(row.name);
    Fixture f;
    if (!row.delete_fails) f.allow_delete();
    ScopedEnv env({{"PATH", f.tools.path().string()}});
    testing::LogCapture logs("info");
    async::Runtime rt(1);
    auto backend = std::make_shared<WorkspaceBackend>(WorkspaceBackend{f.backend});
    auto candidates = exit_candidates(*backend);
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(candidates[0].workspace, ws);
    std::string outcome = "taken";
    try {
      if (!testing::run(rt, take_down_exited_workspace(backend, candidates[0]))) outcome = "not taken";
    } catch (const std::exception& e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome, row.delete_fails ? not_torn_down : "taken");
    EXPECT_EQ(logs.matching({"ERROR", "the workspace container exited underneath the daemon",
                             "report_name=\"daemon.workspace_exited\"", ws.to_string()})
                  .size(),
              1u);
    EXPECT_EQ(logs.matching({"ERROR", "container delete failed during teardown", "cannot delete: device busy"}).size(),
              row.delete_fails ? 1u : 0u);
    EXPECT_EQ(f.sets(), row.delete_fails ? "wedged " : "");
    EXPECT_EQ(std::filesystem::exists(f.bundle), row.delete_fails);
    EXPECT_EQ(f.holds_image(), row.delete_fails);

    EXPECT_TRUE(exit_candidates(*backend).empty());
    if (row.delete_fails) continue;
    // A workspace already being closed is not taken down a second time.
    testing::place_in_table(*f.backend, ws, {"closing"});
    EXPECT_FALSE(testing::run(rt, handle_container_exit(f.backend, ws, false)));
    EXPECT_EQ(logs.matching({"exited underneath the daemon"}).size(), 1u);
    EXPECT_EQ(f.sets(), "closing ");
  }
}

TEST(ContainerClose, MissingBundleIsOnlyADebugLine) {
  TempDir dir;
  testing::LogCapture logs("debug");
  async::Runtime rt(1);
  EXPECT_TRUE(testing::run(rt, remove_bundle(dir / "absent")).removed());
  EXPECT_EQ(logs.matching({"DEBUG", "could not remove the bundle", "No such file or directory"}).size(), 1u);
  EXPECT_FALSE(logs.saw("umount"));
}

}  // namespace
}  // namespace wardend::sandbox::oci
