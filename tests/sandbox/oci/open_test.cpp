// The container open against a scripted runtime: admission, the cleanup of each failing step, a close that
// arrives during the open, and the bundle it leaves for a started container. No root: without `mount` on the
// PATH the root filesystem is a copy, and user namespaces are off.
#include "sandbox/oci/open.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "base/async/attempt.hpp"
#include "base/async/task.hpp"
#include "base/async/time.hpp"
#include "sandbox/backend.hpp"
#include "sandbox/imagecache.hpp"
#include "sandbox/oci/bundle.hpp"
#include "sandbox/oci/close.hpp"
#include "support/oci_table.hpp"
#include "support/container.hpp"
#include "support/coroutine.hpp"
#include "support/env.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/thrown.hpp"

namespace wardend::sandbox::oci {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::ToolDir;

const Uuid workspace_id = Uuid::parse("00000000-0000-4000-8000-0000000000a1");

Uuid nth_id(unsigned n) { return Uuid::parse(fmt::format("00000000-0000-4000-8000-{:012x}", 0x100000 + n)); }

using wardend::testing::file_text;

// A runtime named "runc" that records its arguments, one line per run, and behaves as marker files in the
// control directory say: "fail-create" (registers the container, then fails), "fail-start", "fail-delete",
// "slow-create" (waits for "release"), "dead" (state answers stopped), "hold-state" (the first state afterwards
// notes "state-held" and answers once "release-state" exists, then notes "state-answered"), "hold-delete" (a
// delete notes "delete-begun" and goes on once "release-delete" exists). A registered container stays until a
// delete that does not fail, and a create of it meanwhile fails as a real runtime's does.
class OpenTest : public ::testing::Test {
 protected:
  OpenTest() {
    stdfs::create_directories(control_);
    stdfs::create_directories(rootfs_ / "bin");
    std::ofstream(rootfs_ / "bin" / "hello") << "hello\n";
    const std::string c = control_.string();
    tools_.add_script("runc", fmt::format(R"(C='{0}'
echo "$*" >> "$C/calls"
case "$1" in
  create)
    touch "$C/create-started"
    if [ -f "$C/slow-create" ]; then while [ ! -f "$C/release" ]; do sleep 0.02; done; fi
    if [ -f "$C/registered" ]; then echo "container with given ID already exists" >&2; exit 1; fi
    touch "$C/registered"
    if [ -f "$C/fail-create" ]; then printf '  \n boom: the image is broken \n\n' >&2; exit 1; fi ;;
  start)
    if [ -f "$C/fail-start" ]; then echo "cannot start: no init" >&2; exit 1; fi ;;
  state)
    held=
    if [ -f "$C/hold-state" ] && mkdir "$C/state-hold" 2>/dev/null; then
      held=1; touch "$C/state-held"
      while [ ! -f "$C/release-state" ]; do sleep 0.02; done
    fi
    if [ -f "$C/dead" ]; then echo '{{"status": "stopped", "pid": 0}}'; else echo '{{"status": "running", "pid": 4242}}'; fi
    if [ -n "$held" ]; then touch "$C/state-answered"; fi ;;
  delete)
    if [ -f "$C/hold-delete" ]; then
      touch "$C/delete-begun"
      while [ ! -f "$C/release-delete" ]; do sleep 0.02; done
    fi
    if [ -f "$C/fail-delete" ]; then echo "device busy" >&2; exit 1; fi
    rm -f "$C/registered" ;;
esac
exit 0)",
                                          c));
    OciSettings settings;
    settings.bundles_dir = dir_ / "data" / "bundles";
    settings.rootfs = rootfs_;
    settings.command = {"/bin/sh", "-c", "exec sleep 300"};
    settings.init_path = "/usr/local/bin/wardend";
    settings.runtime = RuntimeKind::runc;
    settings.cgroups_unusable = true;
    settings.userns_mode = UsernsMode::off;
    backend_ = std::make_shared<OciBackend>(std::move(settings), UsernsBaseTable{});
  }

  void mark(const char* name) { std::ofstream(control_ / name).flush(); }
  std::string calls() { return file_text(control_ / "calls"); }
  stdfs::path bundle(Uuid id = workspace_id) { return backend_->settings().bundles_dir / id.to_string(); }

  OpenRequest request(Uuid id = workspace_id) {
    OpenRequest r;
    r.workspace = id;
    return r;
  }

  void open(OpenRequest r) {
    backend_->mark_admitted(r.workspace);
    auto outcome = testing::run_coroutine(async::within(60s, open_container_workspace(backend_, std::move(r))));
    ASSERT_TRUE(outcome) << "the open did not finish";
  }

  // The error the open fails with.
  BackendError open_failure(OpenRequest r) {
    try {
      open(std::move(r));
    } catch (const BackendError& e) {
      return e;
    }
    throw std::runtime_error("the open did not fail");
  }

  std::string sets_of(Uuid id) { return testing::table_sets_of(*backend_, id); }

  testing::TempDir dir_;
  stdfs::path control_ = dir_ / "control";
  stdfs::path rootfs_ = dir_ / "rootfs";
  ToolDir tools_;
  ScopedEnv env_{{{"PATH", tools_.path().string()}}};
  std::shared_ptr<OciBackend> backend_;
};

TEST_F(OpenTest, StartedContainerIsLiveOnACopiedRootfs) {
  testing::LogCapture logs("debug");
  open(request());

  EXPECT_EQ(sets_of(workspace_id), "live");
  EXPECT_EQ(calls(), fmt::format("create --no-new-keyring --bundle {0} --pid-file {0}/init.pid tw-{1}\nstart tw-{1}\n",
                                 bundle().string(), workspace_id.to_string()));
  EXPECT_EQ(file_text(bundle() / "rootfs/bin/hello"), "hello\n");
  EXPECT_TRUE(stdfs::exists(bundle() / "config.json"));
  EXPECT_FALSE(logs.matching({"cannot run mount; copying the rootfs instead"}).empty());
  EXPECT_FALSE(logs.matching({"workspace container started", workspace_id.to_string(), "runc"}).empty());
}

TEST_F(OpenTest, RepeatedOpenOfALiveWorkspaceOnlyAsksTheRuntime) {
  open(request());
  stdfs::remove(control_ / "calls");
  open(request());
  EXPECT_EQ(calls(), fmt::format("state tw-{}\n", workspace_id.to_string()));
  EXPECT_EQ(sets_of(workspace_id), "live");
}

TEST_F(OpenTest, RepeatedOpenOfAnExitedContainerRebuildsIt) {
  testing::LogCapture logs;
  open(request());
  mark("dead");
  stdfs::remove(control_ / "calls");
  open(request());
  EXPECT_FALSE(logs.matching({"re-open found the container exited; rebuilding it"}).empty());
  EXPECT_NE(calls().find("create --no-new-keyring"), std::string::npos) << calls();
  EXPECT_EQ(sets_of(workspace_id), "live");
}

// A repeated open of a live workspace whose container has died, by what became of the workspace while the open
// asked the runtime about its container (that state held): the exit scan took it, its teardown still under way
// or ended when the state answers, and the open, the last request, builds the workspace again once that
// teardown has ended; a close took it, and the open, overtaken, answers with nothing done; nothing took it, and
// the open tears the dead container down and builds it again, or, when that teardown cannot delete it, is
// refused as wedged without ever saying it rebuilds.
TEST_F(OpenTest, ARepeatedOpenAnswersForWhatTookTheWorkspaceWhileItLookedAtTheContainer) {
  struct Row {
    const char* name;
    std::string taken_by;  // "scan under way", "scan ended", "close" or "" (nothing)
    bool delete_fails;
    std::string error;     // in what the repeated open fails with; empty: it succeeds
    std::string after;
    int creates;           // by the repeated open
  };
  const Row rows[] = {
      {"the exit scan's teardown under way", "scan under way", false, "", "live", 1},
      {"the exit scan's teardown ended", "scan ended", false, "", "live", 1},
      {"a close took it", "close", false, "", "", 0},
      {"nothing took it", "", false, "", "live", 1},
      {"nothing took it, and its delete fails", "", true, "is wedged from a prior teardown", "wedged", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    backend_ = std::make_shared<OciBackend>(backend_->settings(), UsernsBaseTable{});
    for (const char* name : {"calls", "registered", "dead", "fail-delete", "hold-state", "release-state",
                             "state-held", "state-answered", "hold-delete", "release-delete", "delete-begun"}) {
      stdfs::remove(control_ / name);
    }
    stdfs::remove(control_ / "state-hold");
    open(request());
    ASSERT_EQ(sets_of(workspace_id), "live");
    stdfs::remove(control_ / "calls");
    testing::LogCapture logs;
    if (row.delete_fails) mark("fail-delete");
    if (row.taken_by.empty()) mark("dead");
    if (!row.taken_by.empty()) mark("hold-state");

    std::string error;
    auto repeated = [](std::shared_ptr<OciBackend> backend, OpenRequest r, std::string& into) -> asio::awaitable<void> {
      auto outcome = co_await async::attempt(open_container_workspace(std::move(backend), std::move(r)));
      if (outcome.failed()) into = error_message(outcome.error);
    };
    auto wait_for = [this](const char* file) -> asio::awaitable<void> {
      while (!stdfs::exists(control_ / file)) co_await async::sleep_for(10ms);
    };
    auto driver = [&]() -> asio::awaitable<void> {
      // As the run loop does it: the mark, then the open's own task.
      backend_->mark_admitted(workspace_id);
      auto executor = co_await asio::this_coro::executor;
      auto open_task = async::Task::spawn(executor, repeated(backend_, request(), error));
      if (row.taken_by.empty()) {
        co_await open_task.join();
        co_return;
      }
      co_await wait_for("state-held");
      mark("dead");
      if (row.taken_by == "close") {
        EXPECT_TRUE(backend_->begin_container_close(workspace_id));
        co_await close_container_workspace(backend_, workspace_id);
      } else if (row.taken_by == "scan ended") {
        const bool taken = co_await take_down_exited_container(backend_, workspace_id);
        EXPECT_TRUE(taken);
      } else {
        mark("hold-delete");
        auto scanning = [](std::shared_ptr<OciBackend> backend) -> asio::awaitable<void> {
          const bool taken = co_await take_down_exited_container(std::move(backend), workspace_id);
          EXPECT_TRUE(taken);
        };
        auto scan = async::Task::spawn(executor, scanning(backend_));
        co_await wait_for("delete-begun");
        mark("release-state");
        co_await wait_for("state-answered");
        mark("release-delete");
        co_await scan.join();
      }
      mark("release-state");
      co_await open_task.join();
    };
    auto outcome = testing::run_coroutine(async::within(60s, driver()));
    ASSERT_TRUE(outcome) << "the repeated open did not finish";
    EXPECT_EQ(error.empty(), row.error.empty()) << error;
    EXPECT_NE(error.find(row.error), std::string::npos) << error;
    EXPECT_EQ(sets_of(workspace_id), row.after);
    std::istringstream lines(calls());
    int creates = 0;
    for (std::string line; std::getline(lines, line);) creates += line.starts_with("create ") ? 1 : 0;
    EXPECT_EQ(creates, row.creates) << calls();
    EXPECT_EQ(logs.matching({"re-open found the container exited; rebuilding it", workspace_id.to_string()}).size(),
              static_cast<std::size_t>(row.creates));
  }
}

// An open of a workspace whose first open is still creating the container builds nothing of its own and is
// not answered before that open ends: then it answers as that open did, a failure with the same error.
TEST_F(OpenTest, ARepeatedOpenAnswersAsTheOpenUnderWayOnceItEnds) {
  struct Row {
    const char* name;
    const char* create_mark;   // besides "slow-create"
    std::string error;         // in what both opens fail with; empty: both succeed
    std::string after;
  };
  const Row rows[] = {
      {"the first open succeeds", nullptr, "", "live"},
      {"the first open fails", "fail-create", "runc create failed: boom: the image is broken", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    backend_ = std::make_shared<OciBackend>(backend_->settings(), UsernsBaseTable{});
    for (const char* name : {"release", "create-started", "calls", "registered", "fail-create"}) {
      stdfs::remove(control_ / name);
    }
    mark("slow-create");
    if (row.create_mark) mark(row.create_mark);
    struct Answer {
      bool ended = false;
      std::string error;
    };
    auto first = std::make_shared<Answer>();
    auto repeated = std::make_shared<Answer>();
    auto answer = [](std::shared_ptr<OciBackend> backend, OpenRequest r,
                     std::shared_ptr<Answer> into) -> asio::awaitable<void> {
      auto outcome = co_await async::attempt(open_container_workspace(std::move(backend), std::move(r)));
      if (outcome.failed()) into->error = error_message(outcome.error);
      into->ended = true;
    };
    backend_->mark_admitted(workspace_id);
    auto driver = [&]() -> asio::awaitable<void> {
      while (!stdfs::exists(control_ / "create-started")) co_await async::sleep_for(10ms);
      // As the run loop does it: the mark, then the open's own task.
      backend_->mark_admitted(workspace_id);
      auto executor = co_await asio::this_coro::executor;
      auto task = async::Task::spawn(executor, answer(backend_, request(), repeated));
      // Its admission has seen the first open under way once the mark is gone.
      while (sets_of(workspace_id) != "opening") co_await async::sleep_for(10ms);
      EXPECT_FALSE(repeated->ended) << "answered while the first open was still creating the container";
      mark("release");
      co_await task.join();
    };
    using namespace asio::experimental::awaitable_operators;
    auto both = answer(backend_, request(), first) && driver();
    auto outcome = testing::run_coroutine(async::within(60s, std::move(both)));
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(first->ended && repeated->ended);
    EXPECT_EQ(repeated->error, first->error);
    EXPECT_EQ(first->error.empty(), row.error.empty()) << first->error;
    EXPECT_NE(first->error.find(row.error), std::string::npos) << first->error;
    EXPECT_EQ(sets_of(workspace_id), row.after);
    std::istringstream lines(calls());
    int creates = 0;
    for (std::string line; std::getline(lines, line);) creates += line.starts_with("create ") ? 1 : 0;
    EXPECT_EQ(creates, 1) << calls();
  }
}

TEST_F(OpenTest, RefusalsAtAdmission) {
  struct Case {
    const char* name;
    std::vector<std::pair<unsigned, const char*>> others;  // how many other ids, in which set
    bool wedged = false;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"a full host of live workspaces", {{256, "live"}}, false, "the host is at its 256-workspace capacity"},
      {"a mix of every counted set",
       {{100, "live"}, {50, "opening"}, {6, "closing"}, {100, "wedged"}},
       false,
       "the host is at its 256-workspace capacity"},
      {"the workspace itself wedged", {}, true, "is wedged from a prior teardown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto backend = std::make_shared<OciBackend>(backend_->settings(), UsernsBaseTable{});
    std::swap(backend, backend_);
    unsigned n = 0;
    backend_->with_table([&](WorkspaceTable& t) {
      for (const auto& [count, set] : c.others) {
        for (unsigned i = 0; i < count; ++i, ++n) testing::place_in_table(t, nth_id(n), {set});
      }
      if (c.wedged) testing::place_in_table(t, workspace_id, {"wedged"});
      if (!c.wedged) testing::place_in_table(t, workspace_id, {"admitted", "close_requested"});
    });
    auto error = open_failure(request());
    EXPECT_EQ(error.kind(), BackendError::Kind::Process);
    EXPECT_EQ(error.open_failure_code(), proto::OpenFailureCode::RuntimeError);
    EXPECT_NE(error.text().find(c.message), std::string::npos) << error.text();
    EXPECT_EQ(sets_of(workspace_id), c.wedged ? "wedged" : "");
    EXPECT_EQ(calls(), "");
    std::swap(backend, backend_);
  }
}

// A create that fails after the runtime registered the container: the name is deleted, so that the next open
// can create it again; a delete that fails too is settled by the state (gone: undone) or parks the workspace.
TEST_F(OpenTest, FailingCreateIsDeletedAndUndoneOrParkedWedged) {
  struct Case {
    const char* name;
    bool delete_fails;
    bool state_says_gone;
    const char* sets;
  };
  for (const Case c : {Case{"the delete succeeds", false, false, ""},
                       Case{"the delete fails and the state finds nothing", true, true, ""},
                       Case{"the delete fails and the container lives", true, false, "wedged"}}) {
    SCOPED_TRACE(c.name);
    for (const char* marker : {"fail-delete", "dead", "registered", "calls"}) stdfs::remove(control_ / marker);
    backend_ = std::make_shared<OciBackend>(backend_->settings(), UsernsBaseTable{});
    mark("fail-create");
    if (c.delete_fails) mark("fail-delete");
    if (c.state_says_gone) mark("dead");
    auto request_ = request();
    request_.image = "example.com/app:1";  // image pull is off: the operator's root filesystem stands in
    testing::LogCapture logs("warn");
    auto error = open_failure(request_);
    EXPECT_EQ(error.text(), "runc create failed: boom: the image is broken");
    EXPECT_NE(calls().find(fmt::format("create --no-new-keyring --bundle {0} --pid-file {0}/init.pid tw-{1}\n"
                                       "delete --force tw-{1}\n",
                                       bundle().string(), workspace_id.to_string())),
              std::string::npos)
        << calls();
    EXPECT_EQ(sets_of(workspace_id), c.sets);
    EXPECT_EQ(stdfs::exists(bundle()), std::string_view(c.sets) == "wedged");
    EXPECT_TRUE(backend_->held_image_keys().empty());
    EXPECT_FALSE(logs.matching({"using the operator-supplied rootfs INSTEAD                      of the requested image"})
                     .empty());
    EXPECT_EQ(logs.matching({"create failed and the container will not delete", "daemon.failed_open_cleanup_wedged"})
                  .size(),
              std::string_view(c.sets) == "wedged" ? 1u : 0u);
    if (c.delete_fails) continue;
    // Nothing of the failed create is left in the runtime: the next open creates the container afresh.
    stdfs::remove(control_ / "fail-create");
    open(request());
    EXPECT_EQ(sets_of(workspace_id), "live");
  }
}

TEST_F(OpenTest, FailingStartIsUndoneOrParkedWedged) {
  struct Case {
    const char* name;
    bool delete_fails;
  };
  for (const Case c : {Case{"the delete succeeds", false}, Case{"the delete fails too", true}}) {
    SCOPED_TRACE(c.name);
    stdfs::remove(control_ / "fail-delete");
    backend_ = std::make_shared<OciBackend>(backend_->settings(), UsernsBaseTable{});
    mark("fail-start");
    if (c.delete_fails) mark("fail-delete");
    testing::LogCapture logs;
    auto error = open_failure(request());
    EXPECT_EQ(error.text(), "runc start failed: cannot start: no init");
    EXPECT_NE(calls().find("delete --force tw-"), std::string::npos) << calls();
    if (c.delete_fails) {
      EXPECT_EQ(sets_of(workspace_id), "wedged");
      EXPECT_TRUE(stdfs::exists(bundle() / "config.json"));
      EXPECT_FALSE(logs.matching({"start failed and the container will not delete", "daemon.failed_open_cleanup_wedged"})
                       .empty());
      auto again = open_failure(request());
      EXPECT_NE(again.text().find("is wedged from a prior teardown"), std::string::npos) << again.text();
    } else {
      EXPECT_EQ(sets_of(workspace_id), "");
      EXPECT_FALSE(stdfs::exists(bundle()));
    }
  }
}

TEST_F(OpenTest, CloseDuringASlowCreateIsCarriedOutByTheOpen) {
  mark("slow-create");
  testing::LogCapture logs;
  backend_->mark_admitted(workspace_id);
  auto driver = [this]() -> asio::awaitable<void> {
    while (!stdfs::exists(control_ / "create-started")) co_await async::sleep_for(10ms);
    EXPECT_FALSE(backend_->begin_container_close(workspace_id));
    mark("release");
  };
  using namespace asio::experimental::awaitable_operators;
  auto both = open_container_workspace(backend_, request()) && driver();
  auto outcome = testing::run_coroutine(async::within(60s, std::move(both)));
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(logs.matching({"workspace was closed while opening; tearing it down"}).empty());
  EXPECT_EQ(sets_of(workspace_id), "");
}

// Closes and opens of the workspace that arrive, in order, while its first open is still creating the
// container: whatever came last decides whether it runs once the first open ends.
TEST_F(OpenTest, RequestsDuringAnOpenTheLastOneWins) {
  struct Row {
    std::vector<std::string> later;  // "open" or "close", in arrival order
    std::string after;               // the sets holding the id once every open has ended
  };
  const Row rows[] = {
      {{"close"}, ""},
      {{"close", "open"}, "live"},
      {{"open", "close"}, ""},
      {{"close", "open", "close"}, ""},
      {{"close", "open", "close", "open"}, "live"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.later));
    backend_ = std::make_shared<OciBackend>(backend_->settings(), UsernsBaseTable{});
    for (const char* name : {"release", "create-started", "calls", "registered"}) stdfs::remove(control_ / name);
    mark("slow-create");
    backend_->mark_admitted(workspace_id);
    auto driver = [this, &row]() -> asio::awaitable<void> {
      while (!stdfs::exists(control_ / "create-started")) co_await async::sleep_for(10ms);
      auto executor = co_await asio::this_coro::executor;
      std::vector<async::Task> later_opens;
      for (const auto& request_kind : row.later) {
        if (request_kind == "close") {
          EXPECT_FALSE(backend_->begin_container_close(workspace_id));
          continue;
        }
        // As the run loop does it: the mark first, then the open's own task, which finds the first one still
        // running and answers once it has ended.
        backend_->mark_admitted(workspace_id);
        later_opens.push_back(async::Task::spawn(executor, open_container_workspace(backend_, request())));
      }
      mark("release");
      for (const auto& later : later_opens) co_await later.join();
    };
    using namespace asio::experimental::awaitable_operators;
    auto both = open_container_workspace(backend_, request()) && driver();
    auto outcome = testing::run_coroutine(async::within(60s, std::move(both)));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(sets_of(workspace_id), row.after);
    EXPECT_EQ(calls().find("delete --force") != std::string::npos, row.after.empty()) << calls();
  }
}

TEST_F(OpenTest, OpenWaitsForTheEarlierCloseOfItsWorkspace) {
  testing::place_in_table(*backend_, workspace_id, {"closing"});
  backend_->mark_admitted(workspace_id);
  auto closer = [this]() -> asio::awaitable<void> {
    co_await async::sleep_for(50ms);
    EXPECT_EQ(calls(), "");  // still waiting
    backend_->forget_workspace(workspace_id, true);
  };
  using namespace asio::experimental::awaitable_operators;
  auto both = open_container_workspace(backend_, request()) && closer();
  auto outcome = testing::run_coroutine(async::within(60s, std::move(both)));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(sets_of(workspace_id), "live");
}

TEST_F(OpenTest, BundleLeftByAnEarlierOpenIsReplaced) {
  stdfs::create_directories(bundle() / "rootfs" / "bin");
  std::ofstream(bundle() / "rootfs" / "bin" / "hello") << "stale\n";
  std::ofstream(bundle() / "rootfs" / "leftover") << "x";
  stdfs::create_symlink("/etc/passwd", bundle() / "upper");
  open(request());
  EXPECT_EQ(file_text(bundle() / "rootfs/bin/hello"), "hello\n");
  EXPECT_FALSE(stdfs::exists(bundle() / "rootfs" / "leftover"));
  EXPECT_EQ(sets_of(workspace_id), "live");
}

TEST_F(OpenTest, PathsOverlayOptionsCannotCarryAreCopied) {
  // A `mount` that would succeed: only the path decides that the rootfs is copied.
  tools_.add_script("mount", fmt::format("echo \"$*\" >> '{}/mounts'", control_.string()));
  auto settings = backend_->settings();
  settings.bundles_dir = dir_ / "da,ta:x" / "bundles";
  backend_ = std::make_shared<OciBackend>(settings, UsernsBaseTable{});
  testing::LogCapture logs("debug");
  open(request());
  EXPECT_FALSE(stdfs::exists(control_ / "mounts")) << file_text(control_ / "mounts");
  EXPECT_FALSE(logs.matching({"overlayfs unavailable; copying the rootfs instead"}).empty());
  EXPECT_EQ(file_text(bundle() / "rootfs/bin/hello"), "hello\n");
}

TEST_F(OpenTest, ImagesComeFromTheCacheUnderAHoldThatAFailedPullGivesBack) {
  auto settings = backend_->settings();
  settings.images_dir = dir_ / "data" / "images";
  const std::string cached = "registry.example/team/app:1";
  const stdfs::path image_dir = *settings.images_dir / image_cache_key(cached);
  stdfs::create_directories(image_dir / "bin");
  std::ofstream(image_dir / "bin" / "from-image") << "image\n";
  write_image_config(image_dir, image::ImageConfig{});

  {
    SCOPED_TRACE("a cached image");
    backend_ = std::make_shared<OciBackend>(settings, UsernsBaseTable{});
    testing::LogCapture logs("debug");
    auto r = request();
    r.image = cached;
    open(r);
    EXPECT_EQ(sets_of(workspace_id), "live");
    EXPECT_EQ(file_text(bundle() / "rootfs/bin/from-image"), "image\n");
    EXPECT_EQ(backend_->held_image_keys(), std::vector<std::string>{image_cache_key(cached)});
    EXPECT_FALSE(logs.matching({"using the cached image", cached}).empty());
  }
  {
    SCOPED_TRACE("a pull that fails");
    const Uuid id = nth_id(7);
    backend_ = std::make_shared<OciBackend>(settings, UsernsBaseTable{});
    stdfs::remove(control_ / "calls");
    auto r = request(id);
    r.image = "127.0.0.1:1/none/here:1";  // refused by the outbound guard, or by the floor: no traffic either way
    auto error = open_failure(r);
    EXPECT_TRUE(error.kind() == BackendError::Kind::ImagePull || error.kind() == BackendError::Kind::DiskFloor)
        << error.what();
    EXPECT_TRUE(backend_->held_image_keys().empty());
    EXPECT_EQ(sets_of(id), "");
    EXPECT_FALSE(stdfs::exists(bundle(id)));
    EXPECT_EQ(calls(), "");
  }
}

TEST(OverlayOptions, Texts) {
  EXPECT_EQ(overlay_options("/i/a", "/b/upper", "/b/work"), "lowerdir=/i/a,upperdir=/b/upper,workdir=/b/work");
  EXPECT_EQ(idmap_option(UsernsMapping{1065536, 1065536, 65536}),
            "X-mount.idmap=u:0:1065536:65536 g:0:1065536:65536");
  for (const char* bad : {"/a,b", "/a:b", "/a\\b"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(overlay_safe_path(bad));
  }
  EXPECT_TRUE(overlay_safe_path("/var/lib/wardend/bundles/x y"));
}

}  // namespace
}  // namespace wardend::sandbox::oci
