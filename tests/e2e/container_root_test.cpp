// `wardend run` with the container tier: a busybox root filesystem, real runc (crun is not on the PATH), the
// workspace command `httpd` under the daemon as PID 1. Everything runs in a mount namespace of the test's own
// with a fresh /run/runc, so the daemon's sweeps see no other test's containers.
#include "e2e/run_fixture.hpp"
#include "support/container.hpp"
#include "support/registry.hpp"

#include <chrono>
#include <cstdio>

namespace wardend {
namespace {

class ContainerRunE2e : public RunE2e {
 protected:
  // The daemon's options for the container tier, with a PATH that holds runc and the host's tools but no crun.
  std::vector<std::string> container_args() {
    rootfs_ = dir_ / "rootfs";
    testing::make_busybox_rootfs(rootfs_);
    fs::create_directories(rootfs_ / "www");
    std::ofstream(rootfs_ / "www" / "index.html") << "served from the container\n";
    return {"--workspace-rootfs", rootfs_.native(), "--workspace-command", "httpd -f -p 8080 -h /www",
            "--heartbeat-secs", "1"};
  }

  // A program the test put into the tool directory (a stand-in runtime, say) stays; the others are linked.
  std::map<std::string, std::string> container_env(std::map<std::string, std::string> more = {}) {
    for (const char* name : {"runc", "mount", "umount", "unshare", "ip", "nft"}) {
      if (installed(name) && !fs::exists(fs::symlink_status(tools_.path() / name))) tools_.link(name);
    }
    more["PATH"] = tools_.path().native() + ":/usr/bin:/bin";
    return more;
  }

  // A duration figure since `start`, in microseconds: recorded as a test property and printed (the test runs in a
  // child whose XML report nobody keeps).
  static void figure(const std::string& name, std::chrono::steady_clock::time_point start) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    RecordProperty(name, std::to_string(us));
    std::printf("figure %s %lld us\n", name.c_str(), static_cast<long long>(us));
  }

  static bool installed(std::string_view name) {
    try {
      testing::host_program(name);
      return true;
    } catch (const std::runtime_error&) {
      return false;
    }
  }

  std::vector<std::string> runc_list() {
    auto r = testing::run_capture({testing::host_program("runc").native(), "list", "-q"});
    std::vector<std::string> names;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) names.push_back(line);
    }
    return names;
  }

  // The workspace command replaced by `command`.
  std::vector<std::string> container_args_running(const std::string& command) {
    auto args = container_args();
    auto it = std::find(args.begin(), args.end(), "--workspace-command");
    *(it + 1) = command;
    return args;
  }

  fs::path rootfs_;
  testing::ToolDir tools_;
};

// Open through the relay: the container starts, HTTP over a relay stream and the local socket reaches its
// httpd, the heartbeat lists it and says "container"; a close removes container and bundle; a file written to
// /workspace outlives the container; a stop with a container running leaves nothing behind.
TEST_F(ContainerRunE2e, OpensServesAndClosesAContainerWorkspace) {
  if (testing::ran_in_private_runc_namespace()) return;
  if (!installed("runc")) GTEST_SKIP() << "runc is not installed (scripts/setup-deps)";
  START_OR_SKIP(container_args(), container_env());
  relay_->expect("session 1", 20s);
  Beat first = next_heartbeat(*relay_);
  EXPECT_THAT(first.text, HasSubstr(R"("tier":"container")"));

  Uuid ws = Uuid::random_v4();
  auto asked = std::chrono::steady_clock::now();
  open_workspace(*relay_, ws);
  EXPECT_EQ(opened_reply(*relay_, ws, 60s), ok_reply(ws)) << daemon_->output();
  figure("open_to_opened_us", asked);
  EXPECT_TRUE(daemon_->line({"INFO", "workspace container started", ws.to_string()}, 5s)) << daemon_->output();
  EXPECT_THAT(runc_list(), Contains("tw-" + ws.to_string()));

  std::string page = fetch_via_relay(*relay_, ws, "via-relay", "/index.html");
  EXPECT_THAT(page, HasSubstr("served from the container")) << page << daemon_->output();
  auto local = local_exchange(data_ / "wardend.sock", ws, proto::StreamChannel::Http,
                              "GET /index.html HTTP/1.0\r\nHost: workspace\r\n\r\n");
  EXPECT_THAT(local.data, HasSubstr("served from the container"));
  heartbeat_where(*relay_, [&](const Beat& b) { return b.lists(ws); });

  // Something the workspace keeps: written into /workspace from inside the container.
  auto exec = testing::run_capture({testing::host_program("runc").native(), "exec", "tw-" + ws.to_string(), "/bin/sh",
                                    "-c", "echo kept > /workspace/note"});
  EXPECT_EQ(exec.status, 0) << exec.err;

  auto closing = std::chrono::steady_clock::now();
  send_control(*relay_, proto::CloseWorkspace{ws});
  EXPECT_TRUE(eventually([&] { return runc_list().empty(); }, 30s)) << daemon_->output();
  figure("close_to_deleted_us", closing);
  EXPECT_TRUE(eventually([&] { return !fs::exists(data_ / "bundles" / ws.to_string()); }, 30s))
      << "the bundle outlived the close";
  heartbeat_where(*relay_, [&](const Beat& b) { return !b.lists(ws); });

  // Opened again: the file is still there.
  open_workspace(*relay_, ws);
  EXPECT_EQ(opened_reply(*relay_, ws, 60s), ok_reply(ws)) << daemon_->output();
  auto again = testing::run_capture(
      {testing::host_program("runc").native(), "exec", "tw-" + ws.to_string(), "/bin/cat", "/workspace/note"});
  EXPECT_EQ(again.out, "kept\n") << again.err;

  // A stop with the container running: closed, nothing left.
  stop_cleanly();
  EXPECT_TRUE(runc_list().empty());
  EXPECT_FALSE(fs::exists(data_ / "bundles" / ws.to_string()));
}

// With --enable-image-pull and no root filesystem of the operator's, the first open pulls the image from a real
// registry (TLS from the test CA, bearer tokens, in a network namespace of its own on 203.0.113.2: loopback is
// refused by design), unpacks it and runs the workspace on it with the image's Env and WorkingDir; a second
// workspace on the same image uses the cache. The relay and the daemon run in the registry's namespace.
TEST_F(ContainerRunE2e, RunsWorkspacesOnAPulledImage) {
  if (testing::ran_in_private_runc_namespace()) return;
  if (!installed("runc") || !installed("docker-registry")) GTEST_SKIP() << "needs runc and docker-registry";
  testing::TestRegistry registry(/*with_busybox=*/true);
  testing::NetnsScope netns(registry.netns());
  relay_.emplace(std::vector<std::string>{"-org", relay_org});
  START_OR_SKIP({"--enable-image-pull", "--workspace-command", "httpd -f -p 8080", "--heartbeat-secs", "1"},
                container_env({{"DAEMON_PULL_FLOOR_BYTES", "0"}, {"WARDEND_LOG", "info,daemon_sandbox::oci=debug"}}));
  relay_->expect("session 1", 20s);
  relay_->expect("stream-in 1", 20s);  // the control stream: opens are sent on it
  const std::string image = registry.registry() + "/" + registry.repository() + ":busybox";

  Uuid first = Uuid::random_v4();
  auto asked = std::chrono::steady_clock::now();
  open_workspace(*relay_, first, image);
  EXPECT_EQ(opened_reply(*relay_, first, 120s), ok_reply(first)) << daemon_->output();
  figure("cold_pull_open_to_opened_us", asked);
  std::string page = fetch_via_relay(*relay_, first, "pulled", "/index.html");
  EXPECT_THAT(page, HasSubstr("served from the pulled image")) << page << daemon_->output();
  auto env = testing::run_capture({testing::host_program("runc").native(), "exec", "tw-" + first.to_string(), "/bin/sh",
                                   "-c", "echo $IMAGE_GREETING; pwd"});
  EXPECT_EQ(env.out, "pulled\n/www\n") << env.err;

  Uuid second = Uuid::random_v4();
  asked = std::chrono::steady_clock::now();
  open_workspace(*relay_, second, image);
  EXPECT_EQ(opened_reply(*relay_, second, 60s), ok_reply(second)) << daemon_->output();
  figure("cached_open_to_opened_us", asked);
  EXPECT_TRUE(daemon_->line({"DEBUG", "using the cached image"}, 5s))
      << daemon_->output();
  EXPECT_EQ(daemon_->lines({"INFO", "pulling image"}).size(), 1u) << "the second open pulled again";
  EXPECT_THAT(fetch_via_relay(*relay_, second, "cached", "/index.html"), HasSubstr("served from the pulled image"));

  stop_cleanly();
  EXPECT_TRUE(runc_list().empty());
}

// A runtime whose create hangs: every open that reaches it fails once the create's deadline has passed, with the
// hung runtime killed, and gives its permit back: with all eight permits held by hung creates a ninth open is
// refused for the concurrency limit, and once they have failed, an open is carried out again.
TEST_F(ContainerRunE2e, HungCreateFailsTheOpenAndGivesThePermitBack) {
  if (testing::ran_in_private_runc_namespace()) return;
  if (!installed("runc")) GTEST_SKIP() << "runc is not installed (scripts/setup-deps)";
  const fs::path control = dir_ / "control";
  fs::create_directories(control);
  tools_.add_script("runc", fmt::format(R"(C='{}'
if [ "$1" = create ] && [ ! -e "$C/pass" ]; then
  echo $$ >> "$C/hung"
  while :; do sleep 1; done
fi
exec '{}' "$@")",
                                        control.native(), testing::host_program("runc").native()));
  START_OR_SKIP(container_args(), container_env());
  relay_->expect("session 1", 20s);
  relay_->expect("stream-in 1", 20s);  // the control stream: opens are sent on it

  std::vector<Uuid> ids;
  for (int i = 0; i < 8; ++i) {
    ids.push_back(Uuid::random_v4());
    open_workspace(*relay_, ids.back());
  }
  std::vector<std::string> hung;
  ASSERT_TRUE(eventually([&] { return (hung = testing::read_lines((control / "hung").native())).size() >= 8; }, 120s))
      << daemon_->output();
  auto all_hung = std::chrono::steady_clock::now();
  Uuid refused = Uuid::random_v4();
  open_workspace(*relay_, refused);
  EXPECT_EQ(opened_reply(*relay_, refused),
            fmt::format(R"({{"op":"workspace_opened","workspace":"{}","ok":false,)"
                        R"("reason":"daemon is at its open concurrency limit","code":"concurrency_limit"}})",
                        refused));

  for (const auto& id : ids) {
    EXPECT_EQ(opened_reply(*relay_, id, 180s),
              fmt::format(R"({{"op":"workspace_opened","workspace":"{}","ok":false,)"
                          R"("reason":"workspace could not be started","code":"runtime_error"}})",
                          id))
        << daemon_->output();
    EXPECT_TRUE(daemon_->line({"ERROR", "failed to open workspace", id.to_string(),
                               "runc create tw-" + id.to_string() + " did not finish within 30s; it was killed"},
                              5s))
        << daemon_->output();
  }
  figure("hung_create_to_failed_open_us", all_hung);
  for (const auto& pid : hung) EXPECT_TRUE(eventually([&] { return !alive(std::stoi(pid)); }, 20s)) << pid;
  EXPECT_TRUE(runc_list().empty());
  for (const auto& id : ids) EXPECT_FALSE(fs::exists(data_ / "bundles" / id.to_string()));

  std::ofstream(control / "pass").flush();
  Uuid later = Uuid::random_v4();
  open_workspace(*relay_, later);
  EXPECT_EQ(opened_reply(*relay_, later, 60s), ok_reply(later)) << daemon_->output();
  stop_cleanly();
  EXPECT_TRUE(runc_list().empty());
}

// A workload that prints far more than the runtime log keeps: the log stops at its cap with a note of what was
// dropped, and the workload is never held up by its output (it goes on to its next step).
TEST_F(ContainerRunE2e, AWorkloadsEndlessOutputIsCappedInTheRuntimeLog) {
  if (testing::ran_in_private_runc_namespace()) return;
  if (!installed("runc")) GTEST_SKIP() << "runc is not installed (scripts/setup-deps)";
  auto args = container_args_running("/bin/sh /flood.sh");
  std::ofstream(rootfs_ / "flood.sh") << "yes flooding | head -c 20000000\ntouch /workspace/flooded\nexec sleep 100000\n";
  START_OR_SKIP(args, container_env());
  relay_->expect("session 1", 20s);
  relay_->expect("stream-in 1", 20s);

  Uuid ws = Uuid::random_v4();
  open_workspace(*relay_, ws);
  EXPECT_EQ(opened_reply(*relay_, ws, 60s), ok_reply(ws)) << daemon_->output();
  EXPECT_TRUE(eventually([&] { return fs::exists(data_ / "workspaces" / ws.to_string() / "flooded"); }, 120s))
      << daemon_->output();
  const fs::path log = data_ / "bundles" / ws.to_string() / "runtime.log";
  const std::string note = "\n[output beyond 1048576 bytes dropped]\n";
  EXPECT_EQ(fs::file_size(log), 1048576 + note.size());
  std::string text = testing::file_text(log);
  EXPECT_TRUE(text.starts_with("flooding\nflooding\n")) << text.substr(0, 100);
  EXPECT_TRUE(text.ends_with(note)) << text.substr(text.size() - std::min<std::size_t>(text.size(), 100));
  stop_cleanly();
  EXPECT_TRUE(runc_list().empty());
}

}  // namespace
}  // namespace wardend
