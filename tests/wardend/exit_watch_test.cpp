// The run command's reconcile loop on its own, with a short period and a stand-in runtime: it retries a wedged
// workspace's teardown pass after pass until the runtime lets go, then gives everything back.
#include "wardend/exit_watch.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "sandbox/oci/state.hpp"
#include "support/container.hpp"
#include "support/coroutine.hpp"
#include "support/env.hpp"
#include "support/log_capture.hpp"
#include "support/oci_table.hpp"
#include "support/temp_dir.hpp"

namespace wardend {
namespace {

using namespace std::chrono_literals;

const Uuid ws = Uuid::parse("0c9a6f1e-2b7d-4e0a-8f3c-5d1b2a4c6e88");

boost::asio::awaitable<std::string> close_outcome(std::shared_ptr<sandbox::WorkspaceBackend> backend) {
  std::string outcome = "ok";
  try {
    co_await sandbox::close_workspace(backend, ws);
  } catch (const std::exception& e) {
    outcome = e.what();
  }
  co_return outcome;
}

TEST(ReconcileLoop, RetriesAWedgedTeardownEveryPeriodUntilItGoesThrough) {
  testing::TempDir dir;
  testing::ToolDir tools;
  const std::string d = dir.path().string();
  // A runtime whose delete fails until the file "ok" exists.
  tools.add_script("runc",
                   "case \"$1\" in\n"
                   "state) echo \"container does not exist\" >&2; exit 1;;\n"
                   "delete) [ -e " + d + "/ok ] && exit 0\n"
                   "  echo \"cannot delete: device busy\" >&2; exit 1;;\n"
                   "*) exit 98;;\n"
                   "esac");
  testing::ScopedEnv env({{"PATH", tools.path().string()}});
  sandbox::oci::OciSettings settings;
  settings.bundles_dir = dir / "bundles";
  settings.runtime = sandbox::oci::RuntimeKind::runc;
  const auto bundle = settings.bundles_dir / ws.to_string();
  std::filesystem::create_directories(bundle / "rootfs");
  std::ofstream(bundle / "config.json") << "{}";
  auto backend = sandbox::make_oci_backend(std::move(settings), {});
  auto& oci = std::get<std::shared_ptr<sandbox::oci::OciBackend>>(backend->tier);
  testing::place_in_table(*oci, ws, {"live"});

  testing::SyncLogCapture logs("debug");
  async::Runtime rt(2);
  ASSERT_TRUE(sandbox::begin_close(*backend, ws));
  EXPECT_NE(testing::run(rt, close_outcome(backend)), "ok");
  ASSERT_TRUE(std::filesystem::exists(bundle)) << "the wedged workspace keeps its bundle";

  auto loop = async::Task::spawn(rt.executor(), reconcile_wedged(backend, 20ms));
  // Pass after pass finds the delete still failing and keeps the workspace's state.
  const auto still_wedged = [&] { return logs.count({"wedged container still not reapable", ws.to_string()}); };
  for (int i = 0; i < 6000 && still_wedged() < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(still_wedged(), 3u);
  EXPECT_TRUE(std::filesystem::exists(bundle));

  std::ofstream(dir / "ok").put('x');
  ASSERT_TRUE(logs.wait_for({"INFO", "reaped a previously-wedged workspace on reconcile", ws.to_string()}));
  EXPECT_FALSE(std::filesystem::exists(bundle));
  EXPECT_EQ(sandbox::workspace_count(*backend), 0u);
  EXPECT_FALSE(loop.finished()) << "the loop ends only when the run command aborts it";
  loop.abort();
}

}  // namespace
}  // namespace wardend
