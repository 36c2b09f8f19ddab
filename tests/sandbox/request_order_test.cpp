// Opens and closes of one workspace handed on back to back, as the run loop hands them on (an open marked
// before its task is spawned, a close spawned only when the tier says so, nothing awaited in between), in both
// tiers: whatever order their tasks then run in, the workspace ends as the last request said. The container
// tier runs against a scripted runtime, without root.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/async/attempt.hpp"
#include "base/async/task.hpp"
#include "base/async/time.hpp"
#include "base/error.hpp"
#include "sandbox/backend.hpp"
#include "sandbox/oci/state.hpp"
#include "support/container.hpp"
#include "support/coroutine.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace wardend::sandbox {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// A runtime named "runc" that keeps one container registered from a create until a delete, and answers a
// state query with it running meanwhile.
std::string scripted_runc(const stdfs::path& control) {
  return fmt::format(R"(C='{0}'
case "$1" in
  create)
    if [ -f "$C/registered" ]; then echo "container with given ID already exists" >&2; exit 1; fi
    touch "$C/registered" ;;
  state)
    if [ -f "$C/registered" ]; then echo '{{"status": "running", "pid": 4242}}'; else echo "container does not exist" >&2; exit 1; fi ;;
  delete)
    rm -f "$C/registered" ;;
esac
exit 0)",
                     control.string());
}

// A task of the run loop's: a failure is kept for the test to show, never thrown out of the task.
asio::awaitable<void> kept(asio::awaitable<void> work, std::shared_ptr<std::vector<std::string>> failures) {
  // Not begun before the next request is handed on, as a task whose strand waits for a free thread.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  auto outcome = co_await async::attempt(std::move(work));
  if (outcome.failed()) failures->push_back(error_message(outcome.error));
}

// Hands `requests` ("open" or "close") on as the run loop does, then waits for every task it spawned.
asio::awaitable<void> hand_on(std::shared_ptr<WorkspaceBackend> backend, Uuid id, std::vector<std::string> requests,
                              std::shared_ptr<std::vector<std::string>> failures) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<async::Task> tasks;
  for (const auto& request : requests) {
    if (request == "open") {
      admit_open(*backend, id);
      OpenRequest open;
      open.workspace = id;
      tasks.push_back(async::Task::spawn(executor, kept(open_workspace(backend, std::move(open)), failures)));
    } else if (begin_close(*backend, id)) {
      tasks.push_back(async::Task::spawn(executor, kept(close_workspace(backend, id), failures)));
    }
  }
  for (const auto& task : tasks) co_await task.join();
}

class RequestOrder : public ::testing::Test {
 protected:
  RequestOrder() { tools_.add_script("runc", scripted_runc(control_)); }

  std::shared_ptr<WorkspaceBackend> container_backend() {
    stdfs::remove_all(control_);
    stdfs::create_directories(control_);
    stdfs::create_directories(rootfs_ / "bin");
    oci::OciSettings settings;
    settings.bundles_dir = dir_ / "data" / "bundles";
    settings.rootfs = rootfs_;
    settings.command = {"/bin/sh", "-c", "exec sleep 300"};
    settings.init_path = "/usr/local/bin/wardend";
    settings.runtime = RuntimeKind::runc;
    settings.cgroups_unusable = true;
    settings.userns_mode = oci::UsernsMode::off;
    return make_oci_backend(std::move(settings), oci::UsernsBaseTable{});
  }

  std::shared_ptr<WorkspaceBackend> process_backend() {
    return make_process_backend(std::vector<std::string>{"/bin/sh", "-c", "exec sleep 300"}, std::nullopt,
                                PortSource::none());
  }

  testing::TempDir dir_;
  stdfs::path control_ = dir_ / "control";
  stdfs::path rootfs_ = dir_ / "rootfs";
  testing::ToolDir tools_;
  testing::ScopedEnv env_{{{"PATH", tools_.path().string() + ":/usr/bin:/bin"}}};
};

TEST_F(RequestOrder, TheLastRequestOnAWorkspaceDecidesInEitherTier) {
  struct Row {
    bool live_first;                    // opened, and its answer awaited, before the requests
    std::vector<std::string> requests;  // handed on back to back
    bool running;
  };
  const Row rows[] = {
      {false, {"open", "close", "open"}, true},
      {true, {"close", "open"}, true},
      {true, {"close", "open", "close"}, false},
      {false, {"open", "close", "open", "close"}, false},
      {false, {"open", "close"}, false},
      {true, {"close", "open", "close", "open"}, true},
  };
  for (const std::string tier : {"process", "container"}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(fmt::format("{} tier, {}{}", tier, row.live_first ? "live: " : "",
                               ::testing::PrintToString(row.requests)));
      auto backend = tier == "process" ? process_backend() : container_backend();
      const Uuid id = Uuid::random_v4();
      auto failures = std::make_shared<std::vector<std::string>>();
      if (row.live_first) {
        testing::run_coroutine(hand_on(backend, id, {"open"}, failures));
        ASSERT_EQ(live_workspace_ids(*backend), std::vector<Uuid>{id});
      }
      auto done = testing::run_coroutine(async::within(60s, hand_on(backend, id, row.requests, failures)));
      ASSERT_TRUE(done) << "the requests did not end";
      EXPECT_EQ(*failures, std::vector<std::string>{});
      EXPECT_EQ(live_workspace_ids(*backend), row.running ? std::vector<Uuid>{id} : std::vector<Uuid>{});
      if (tier == "container") {
        EXPECT_EQ(stdfs::exists(control_ / "registered"), row.running);
      }
      // Nothing of the workspace is left running once its backend is gone.
      testing::run_coroutine(close_all_workspaces(backend));
    }
  }
}

}  // namespace
}  // namespace wardend::sandbox
