// The container open with a real runc over a busybox root filesystem: the workspace serves HTTP on its port,
// the data plane's dial reaches it inside the container's namespace, and what it wrote to /workspace is there
// again after a close and a re-open. Run once without a user namespace (an overlay root) and once with the
// shared base (the idmapped lower is tried, and a `mount` that ignores the mapping falls back to a shift-copy).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/async/time.hpp"
#include "base/process.hpp"
#include "sandbox/backend.hpp"
#include "sandbox/oci/bundle.hpp"
#include "sandbox/oci/open.hpp"
#include "sandbox/oci/persistent.hpp"
#include "sandbox/oci/runtime.hpp"
#include "sandbox/oci/teardown.hpp"
#include "sandbox/oci/state.hpp"
#include "support/container.hpp"
#include "support/coroutine.hpp"
#include "support/env.hpp"
#include "support/log_capture.hpp"
#include "support/oci_table.hpp"
#include "support/temp_dir.hpp"

namespace wardend::sandbox::oci {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// The answer to "GET {path}" from the workspace's port through the tier's dial, or nothing while it does not
// listen yet (retried for up to 30 s: httpd needs a moment after the start).
std::optional<std::string> http_get(std::shared_ptr<WorkspaceBackend> backend, Uuid id, std::string path) {
  auto body = [](std::shared_ptr<WorkspaceBackend> backend, Uuid id, std::string path) -> asio::awaitable<std::optional<std::string>> {
    for (int attempt = 0; attempt < 300; ++attempt) {
      std::shared_ptr<const WorkspaceBackend> view = backend;
      auto socket = co_await dial_workspace(view, id);
      if (socket) {
        std::string request = "GET " + path + " HTTP/1.0\r\n\r\n";
        co_await asio::async_write(*socket, asio::buffer(request), asio::use_awaitable);
        std::string answer;
        char chunk[4096];
        for (;;) {
          auto read = co_await socket->async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
          answer.append(chunk, std::get<1>(read));
          if (std::get<0>(read)) break;
        }
        if (!answer.empty()) co_return answer;
      }
      co_await async::sleep_for(100ms);
    }
    co_return std::nullopt;
  };
  return testing::run_coroutine(body(std::move(backend), id, std::move(path)));
}

void runc(const std::vector<std::string>& args) {
  process::Command command;
  command.argv = {"runc"};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  auto out = process::output(command);
  ASSERT_TRUE(out.status.success()) << "runc " << args.front() << ": " << out.err;
}

// Deletes, by name, the container a test created, whatever the test's outcome.
struct CreatedContainer {
  std::string name;
  ~CreatedContainer() {
    process::Command command;
    command.argv = {"runc", "delete", "--force", name};
    try {
      process::output(command);
    } catch (const std::exception&) {
    }
  }
};

// The tier over a busybox root filesystem made in `dir`, run by runc with no cgroup path, its workspaces running
// `command`.
OciSettings busybox_settings(const testing::TempDir& dir, std::vector<std::string> command) {
  testing::make_busybox_rootfs(dir / "rootfs");
  // The runtime reaches the bundle as the container's mapped root, which must be able to pass through the
  // test's directory (the data directory's parent, the operator's side); below it the open makes its own way.
  stdfs::permissions(dir.path(), stdfs::perms(0711));
  OciSettings settings;
  settings.bundles_dir = dir / "data" / "bundles";
  settings.rootfs = dir / "rootfs";
  settings.command = std::move(command);
  settings.init_path = WARDEND_BINARY;
  settings.runtime = RuntimeKind::runc;
  settings.cgroups_unusable = true;
  return settings;
}

TEST(ContainerOpen, ServesHttpThroughTheDialAndKeepsWorkspaceFilesAcrossAReopen) {
#if !WARDEND_BINARY_STATIC
  GTEST_SKIP() << "wardend is not linked static in this build; it cannot run as init inside a busybox root filesystem";
#endif
  if (testing::ran_in_private_runc_namespace()) return;
  struct Case {
    const char* name;
    UsernsMode userns;
    RootfsMode expected;
  };
  for (const Case c : {Case{"no user namespace", UsernsMode::off, RootfsMode::Overlay},
                       Case{"the shared base", UsernsMode::shared, RootfsMode::Copy}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::ToolDir tools;
    tools.link({"runc", "mount", "umount"});
    testing::ScopedEnv env({{"PATH", tools.path().string()}, {"XDG_RUNTIME_DIR", std::nullopt}});
    OciSettings settings = busybox_settings(dir, {"/bin/httpd", "-f", "-p", "8080", "-h", "/workspace"});
    settings.userns_mode = c.userns;
    auto backend = make_oci_backend(settings, UsernsBaseTable{});
    auto tier = std::get<std::shared_ptr<OciBackend>>(backend->tier);

    const Uuid id = Uuid::random_v4();
    CreatedContainer created{container_name(id)};
    testing::LogCapture logs("debug");
    OpenRequest request{id, std::nullopt, std::nullopt, {}};
    admit_open(*backend, id);
    testing::run_coroutine(open_workspace(backend, request));

    ASSERT_TRUE(tier->is_live_workspace(id));
    EXPECT_EQ(testing::run_coroutine(container_is_alive(RuntimeKind::runc, created.name)), ContainerLiveness::Alive);
    EXPECT_FALSE(logs.matching({"workspace rootfs assembled", std::string(rootfs_mode_name(c.expected))}).empty());
    if (c.userns != UsernsMode::off) {
      // A mount that takes X-mount.idmap and ignores it, or one that refuses it: either way a shift-copy.
      EXPECT_FALSE(logs.matching({"shift-copying"}).empty());
      EXPECT_FALSE(stdfs::exists(settings.bundles_dir / id.to_string() / "idlower"));
    }

    runc({"exec", created.name, "/bin/sh", "-c", "echo kept-across-reopen > /workspace/note.txt"});
    auto first = http_get(backend, id, "/note.txt");
    ASSERT_TRUE(first) << "the workspace never answered on its port";
    EXPECT_TRUE(first->starts_with("HTTP/1.")) << *first;
    EXPECT_NE(first->find("kept-across-reopen"), std::string::npos) << *first;

    // The close; its teardown may still be only the table's, so the container is deleted here too.
    ASSERT_TRUE(begin_close(*backend, id));
    testing::run_coroutine(close_workspace(backend, id));
    runc({"delete", "--force", created.name});

    admit_open(*backend, id);
    testing::run_coroutine(open_workspace(backend, request));
    ASSERT_TRUE(tier->is_live_workspace(id));
    auto again = http_get(backend, id, "/note.txt");
    ASSERT_TRUE(again);
    EXPECT_NE(again->find("kept-across-reopen"), std::string::npos) << *again;

    runc({"delete", "--force", created.name});
    EXPECT_TRUE(testing::run_coroutine(remove_bundle(settings.bundles_dir / id.to_string())).removed());
  }
}


// A runtime that cannot be started for a delete (no "runc" on the PATH for a moment; no descriptor left is
// alike) has said nothing of the container: the teardown tries again after growing pauses, and failing that the
// workspace is kept with its container, bundle and mounts, not wedged: once the runtime can be started, the next
// close of it, or a re-open, deletes the container first. The failure comes at a close, or at the cleanup of a
// start the runtime refused; in the last row the runtime is back during the retries and the first close ends it.
TEST(ContainerOpen, ADeleteWhoseRuntimeCouldNotBeStartedIsTriedAgainByTheNextCloseOrOpen) {
#if !WARDEND_BINARY_STATIC
  GTEST_SKIP() << "wardend is not linked static in this build; it cannot run as init inside a busybox root filesystem";
#endif
  if (testing::ran_in_private_runc_namespace()) return;
  struct Case {
    const char* name;
    bool start_fails;  // else the first close finds no runtime to start
    const char* then;  // "close", "open", or "back during the retries"
  };
  for (const Case c : {Case{"a close, then a second close", false, "close"},
                       Case{"a close, then a re-open", false, "open"},
                       Case{"a refused start's cleanup, then a re-open", true, "open"},
                       Case{"a close whose runtime is back during its retries", false, "back during the retries"}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::ToolDir tools;
    tools.link({"mount", "umount"});
    const stdfs::path runc_path = tools.path() / "runc";
    const stdfs::path away = tools.path() / "runc.away";
    const stdfs::path fail_start = dir / "fail-start";
    // The runtime; with the flag file there, a start is refused and takes the runtime off the PATH as it goes.
    tools.add_script("runc", fmt::format("if [ \"$1\" = start ] && [ -e '{}' ]; then rm '{}'; mv '{}' '{}'; exit 1; fi\n"
                                         "exec '{}' \"$@\"",
                                         fail_start.string(), fail_start.string(), runc_path.string(), away.string(),
                                         testing::host_program("runc").string()));
    testing::ScopedEnv env({{"PATH", tools.path().string()}, {"XDG_RUNTIME_DIR", std::nullopt}});
    const OciSettings settings = busybox_settings(dir, {"/bin/sleep", "1000"});
    auto backend = make_oci_backend(settings, UsernsBaseTable{});
    auto tier = std::get<std::shared_ptr<OciBackend>>(backend->tier);
    const Uuid id = Uuid::random_v4();
    const stdfs::path bundle = settings.bundles_dir / id.to_string();
    CreatedContainer created{container_name(id)};
    // The runtime back on the PATH before that container's delete, however the test ends.
    struct PutBack {
      stdfs::path from, to;
      ~PutBack() {
        std::error_code ec;
        if (stdfs::exists(from, ec)) stdfs::rename(from, to, ec);
      }
    } put_back{away, runc_path};
    auto failure_of = [&](auto operation) -> std::string {
      try {
        testing::run_coroutine(std::move(operation));
      } catch (const BackendError& e) {
        return e.text();
      }
      return "";
    };
    auto open = [&] {
      admit_open(*backend, id);
      return failure_of(open_workspace(backend, OpenRequest{id, std::nullopt, std::nullopt, {}}));
    };
    auto close = [&] {
      if (!begin_close(*backend, id)) return std::string("the close was not begun");
      return failure_of(close_workspace(backend, id));
    };
    auto liveness = [&] { return testing::run_coroutine(container_is_alive(RuntimeKind::runc, created.name)); };
    testing::SyncLogCapture logs("info");

    if (c.start_fails) std::ofstream(fail_start) << "x";
    const std::string opened = open();
    if (c.start_fails) {
      EXPECT_NE(opened.find("runc start failed"), std::string::npos) << opened;
    } else {
      ASSERT_EQ(opened, "");
      ASSERT_TRUE(tier->is_live_workspace(id));
      std::thread comes_back;
      if (std::string_view(c.then) == "back during the retries") {
        comes_back = std::thread([&] {
          EXPECT_TRUE(logs.wait_for({"cannot start the runtime to delete a container; trying again"}));
          stdfs::rename(away, runc_path);
        });
      }
      stdfs::rename(runc_path, away);
      const std::string closed = close();
      if (comes_back.joinable()) {
        comes_back.join();
        EXPECT_EQ(closed, "");
        EXPECT_EQ(testing::table_sets_of(*tier, id), "");
        EXPECT_EQ(liveness(), ContainerLiveness::Gone);
        EXPECT_FALSE(stdfs::exists(bundle));
        continue;
      }
      EXPECT_NE(closed.find("the runtime could not be started to delete its container"), std::string::npos) << closed;
    }
    // Kept, not wedged: the container (created or running), its bundle and its root filesystem's mount.
    EXPECT_EQ(testing::table_sets_of(*tier, id), "stranded");
    EXPECT_EQ(logs.count({"WARN", "cannot start the runtime to delete a container; trying again"}), 3u);
    EXPECT_EQ(logs.count({"daemon.container_teardown_delete_failed"}) + logs.count({"daemon.failed_open_cleanup_wedged"}),
              0u);
    EXPECT_TRUE(is_mount_point(bundle / "rootfs"));
    stdfs::rename(away, runc_path);
    EXPECT_EQ(liveness(), ContainerLiveness::Alive);

    if (std::string_view(c.then) == "close") {
      EXPECT_EQ(close(), "");
    } else {
      EXPECT_EQ(open(), "");
      EXPECT_TRUE(tier->is_live_workspace(id));
      EXPECT_EQ(liveness(), ContainerLiveness::Alive);
      EXPECT_EQ(close(), "");
    }
    EXPECT_EQ(testing::table_sets_of(*tier, id), "");
    EXPECT_EQ(liveness(), ContainerLiveness::Gone);
    EXPECT_FALSE(stdfs::exists(bundle));
    EXPECT_EQ(mount_points_beneath(settings.bundles_dir), std::vector<stdfs::path>{});
  }
}


// Per-workspace bases with a scripted runtime (the root filesystem is shift-copied: no `mount` on the PATH):
// the base a persistent tree is owned by is kept, and a full table never makes two workspaces share ids.
TEST(ContainerOpen, PerWorkspaceBasesAdoptReclaimOrRefuse) {
  const Uuid id = Uuid::parse("00000000-0000-4000-8000-0000000000b1");
  auto other = [](unsigned n) { return Uuid::parse(fmt::format("00000000-0000-4000-8000-{:012x}", 0x200000 + n)); };
  struct Case {
    const char* name;
    std::optional<std::uint32_t> tree_owner;  // the persistent directory made beforehand, owned so
    unsigned seeded;                          // other ids holding slots 0.., from bundles of an earlier run
    unsigned skip_slot;                       // a slot left free among the seeded (256: none)
    bool others_in_use;                       // the seeded ids are admitted opens in this run
    std::optional<std::uint32_t> base;        // the workspace's base afterwards; none: the open fails
  };
  const Case cases[] = {
      {"the tree's base is free: adopted", 1065536 + 7, 0, 256, false, 1065536},
      {"the tree's base is another's: a fresh one", 1065536, 2, 256, false, 1000000 + 2 * 65536},
      {"a full table of leftovers gives one up", std::nullopt, 256, 256, false, 1000000},
      {"a full table of workspaces in use refuses", std::nullopt, 256, 256, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::ToolDir tools;
    tools.add_script("runc", "case \"$1\" in state) echo '{\"status\": \"running\", \"pid\": 1}';; esac; exit 0");
    testing::ScopedEnv env({{"PATH", tools.path().string()}});
    stdfs::create_directories(dir / "rootfs" / "bin");
    std::ofstream(dir / "rootfs" / "bin" / "tool") << "x";

    OciSettings settings;
    settings.bundles_dir = dir / "data" / "bundles";
    settings.rootfs = dir / "rootfs";
    settings.command = {"/bin/tool"};
    settings.init_path = WARDEND_BINARY;
    settings.cgroups_unusable = true;
    settings.userns_mode = UsernsMode::per_workspace;
    UsernsBaseTable seeded;
    for (unsigned n = 0; n < c.seeded; ++n) {
      std::uint32_t slot = n >= c.skip_slot ? n + 1 : n;
      seeded.bases[other(n)] = userns_first_base + slot * userns_span;
      seeded.used_slots.insert(slot);
    }
    auto backend = std::make_shared<OciBackend>(settings, std::move(seeded));
    if (c.others_in_use) {
      for (unsigned n = 0; n < c.seeded; ++n) backend->mark_admitted(other(n));
    }
    const stdfs::path tree = persistent_workspace_dir(settings.bundles_dir, id);
    if (c.tree_owner) {
      stdfs::create_directories(tree);
      ASSERT_EQ(::chown(tree.c_str(), *c.tree_owner, *c.tree_owner), 0);
    }

    testing::LogCapture logs;
    backend->mark_admitted(id);
    std::string failure;
    try {
      testing::run_coroutine(open_container_workspace(backend, OpenRequest{id, std::nullopt, std::nullopt, {}}));
    } catch (const BackendError& e) {
      failure = e.text();
    }
    auto base = backend->with_userns_bases([&](UsernsBaseTable& t) -> std::optional<std::uint32_t> {
      auto found = t.bases.find(id);
      if (found == t.bases.end()) return std::nullopt;
      return found->second;
    });
    EXPECT_EQ(base, c.base);
    if (!c.base) {
      EXPECT_NE(failure.find("user-namespace id ranges is held by another workspace"), std::string::npos) << failure;
      EXPECT_FALSE(backend->is_live_workspace(id));
      continue;
    }
    ASSERT_EQ(failure, "");
    EXPECT_TRUE(backend->is_live_workspace(id));
    struct stat st {};
    ASSERT_EQ(::lstat(tree.c_str(), &st), 0);
    EXPECT_GE(st.st_uid, *c.base);
    EXPECT_LT(st.st_uid, *c.base + userns_span);
    ASSERT_EQ(::lstat((settings.bundles_dir / id.to_string() / "rootfs" / "bin" / "tool").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, *c.base);
    const bool warned = !logs.matching({"owned under a base another live workspace" + std::string(18, ' ') + "holds"}).empty();
    EXPECT_EQ(warned, c.seeded == 2);
  }
}

}  // namespace
}  // namespace wardend::sandbox::oci
