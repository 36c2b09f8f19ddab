#include "sandbox/oci/runtime.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <tuple>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/error.hpp"
#include "base/process.hpp"
#include "base/uuid.hpp"
#include "sandbox/backend.hpp"
#include "support/container.hpp"
#include "support/coroutine.hpp"
#include "support/env.hpp"
#include "support/log_capture.hpp"
#include "support/proc.hpp"
#include "support/temp_dir.hpp"

namespace wardend::sandbox::oci {
namespace {

namespace asio = boost::asio;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;
using testing::ToolDir;

std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The text of whatever `body` threw, "ok" when it did not throw.
template <class T>
asio::awaitable<std::string> outcome_of(asio::awaitable<T> body) {
  std::string outcome = "ok";
  try {
    co_await std::move(body);
  } catch (const std::exception& e) {
    outcome = e.what();
  }
  co_return outcome;
}

std::string run_outcome(asio::awaitable<void> body) { return testing::run_coroutine(outcome_of(std::move(body))); }

// True while `pid` is a child of ours that has not been reaped (running or a zombie).
bool unreaped_child(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// Deletes, by name, the containers a test created, whatever the test's outcome.
struct CreatedContainers {
  std::vector<std::string> names;
  ~CreatedContainers() {
    for (const auto& name : names) {
      process::Command command;
      command.argv = {"runc", "delete", "--force", name};
      try {
        process::output(command);
      } catch (const std::exception&) {
      }
    }
  }
};

// The host's runc alone on PATH, its default state directory, and a busybox bundle whose process sleeps.
struct RealRunc {
  TempDir dir;
  ToolDir tools;
  ScopedEnv env{{{"PATH", tools.path().string()}, {"XDG_RUNTIME_DIR", std::nullopt}}};
  std::filesystem::path bundle = testing::make_minimal_bundle(dir / "bundle", {"sleep", "1000"});
  RealRunc() { tools.link("runc"); }
};

// A real runc over a busybox bundle, through every state the daemon asks about.
TEST(OciRuntime, RealRuncThroughCreatedRunningAndDeleted) {
  if (testing::ran_in_private_runc_namespace()) return;
  RealRunc real;
  const auto& bundle = real.bundle;
  CreatedContainers created;
  std::string name = container_name(Uuid::random_v4());
  created.names.push_back(name);
  LogCapture logs;

  std::optional<std::int64_t> created_pid;
  struct Step {
    const char* what;
    std::function<std::string()> act;  // the action's outcome ("ok" or its error text)
    ContainerLiveness liveness;
    bool has_pid;
  } steps[] = {
      {"before create", [] { return std::string("ok"); }, ContainerLiveness::Gone, false},
      {"created",
       [&] { return run_outcome(create_container(RuntimeKind::runc, bundle, name)); },
       ContainerLiveness::Alive, true},
      {"running", [&] { return run_outcome(start_container(RuntimeKind::runc, name)); }, ContainerLiveness::Alive,
       true},
      {"deleted", [&] { return run_outcome(delete_container(RuntimeKind::runc, name)); }, ContainerLiveness::Gone,
       false},
  };
  for (auto& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(step.act(), "ok");
    EXPECT_EQ(testing::run_coroutine(container_is_alive(RuntimeKind::runc, name)), step.liveness);
    auto pid = testing::run_coroutine(container_pid(RuntimeKind::runc, name));
    EXPECT_EQ(pid.has_value(), step.has_pid);
    if (pid) {
      // The container's init on the host, the same process from create to start.
      EXPECT_FALSE(testing::is_dead(static_cast<pid_t>(*pid)));
      if (created_pid) {
        EXPECT_EQ(*pid, *created_pid);
      }
      created_pid = pid;
    }
  }
  ASSERT_TRUE(created_pid);
  EXPECT_TRUE(testing::becomes_dead(static_cast<pid_t>(*created_pid)));
  // A missing container is proved gone by the runtime's own words: no liveness warning.
  EXPECT_TRUE(logs.matching({"assuming alive"}).empty());
  EXPECT_FALSE(logs.matching({"container state query failed", name}).empty());
  EXPECT_TRUE(std::filesystem::exists(bundle / "runtime.log"));

  // Failures carry the runtime's own words: create reads them back from "runtime.log".
  EXPECT_EQ(run_outcome(create_container(RuntimeKind::runc, bundle, name)), "ok");
  std::string again = run_outcome(create_container(RuntimeKind::runc, bundle, name));
  EXPECT_TRUE(again.starts_with("workspace process error: runc create failed: ")) << again;
  EXPECT_NE(again.find("exists"), std::string::npos) << again;
  EXPECT_EQ(run_outcome(delete_container(RuntimeKind::runc, name)), "ok");
  std::string start = run_outcome(start_container(RuntimeKind::runc, name));
  EXPECT_TRUE(start.starts_with("workspace process error: runc start failed: ")) << start;
  EXPECT_NE(start.find("does not exist"), std::string::npos) << start;
}

// The list of a real runc: only our names are reaped; a container of someone else stays.
TEST(OciRuntime, RealRuncReapsOnlyOurContainers) {
  if (testing::ran_in_private_runc_namespace()) return;
  RealRunc real;
  const auto& bundle = real.bundle;
  CreatedContainers created;
  std::string ours = container_name(Uuid::random_v4());
  std::string theirs = "someone-else";
  created.names = {ours, theirs};
  for (const auto& name : created.names) {
    ASSERT_EQ(run_outcome(create_container(RuntimeKind::runc, bundle, name)), "ok");
  }
  LogCapture logs;
  testing::run_coroutine(reap_orphan_containers(RuntimeKind::runc));
  EXPECT_EQ(logs.matching({"reaping an orphaned workspace container"}).size(), 1u);
  EXPECT_EQ(testing::run_coroutine(container_is_alive(RuntimeKind::runc, ours)), ContainerLiveness::Gone);
  EXPECT_EQ(testing::run_coroutine(container_is_alive(RuntimeKind::runc, theirs)), ContainerLiveness::Alive);
  EXPECT_TRUE(logs.matching({"ERROR"}).empty());
}

// A fake runtime whose "state" answers from files the test writes.
struct FakeState {
  TempDir dir;
  ToolDir tools;
  FakeState() {
    tools.add_script("runc", "d=" + dir.path().string() +
                                 "\n[ \"$1\" = state ] || exit 99\n"
                                 "cat \"$d/out\"; cat \"$d/err\" >&2; . \"$d/how\"");
  }
  void answer(const std::string& out, const std::string& err, int code) {
    std::ofstream(dir / "out") << out;
    std::ofstream(dir / "err") << err;
    std::ofstream(dir / "how") << "exit " << code << "\n";
  }
};

TEST(OciRuntime, StateAnswers) {
  FakeState fake;
  ScopedEnv env({{"PATH", fake.tools.path().string()}});
  const std::string name = "tw-5b0e7d7c-3f0a-4c53-9a8e-1d2f3c4b5a69";
  struct Case {
    const char* what;
    std::string out, err;
    int code;
    ContainerLiveness liveness;
    std::optional<std::int64_t> pid;
    std::vector<std::string> warnings;  // in order: those of container_is_alive, then of container_pid
  } cases[] = {
      {"stopped", R"({"status": "stopped", "pid": 0})", "", 0, ContainerLiveness::Gone, std::nullopt,
       {"container is not running; no pid to enter"}},
      {"paused", R"({"status": "paused", "pid": 4242})", "", 0, ContainerLiveness::Alive, 4242, {}},
      {"running", R"({"id": "x", "status": "running", "pid": 17, "bundle": "/b"})", "", 0, ContainerLiveness::Alive,
       17, {}},
      {"created", R"({"status": "created", "pid": 18})", "", 0, ContainerLiveness::Alive, 18, {}},
      {"not JSON", "this is no json", "", 0, ContainerLiveness::Indeterminate, std::nullopt,
       {"unparseable container state", "unparseable container state"}},
      {"other error", "", "  permission denied while reading state\n", 1, ContainerLiveness::Indeterminate,
       std::nullopt,
       {"container state query failed; assuming alive id=\"" + name + "\" detail=\"permission denied while reading state\"",
        "container state query failed id=\"" + name + "\" detail=\"permission denied while reading state\""}},
      {"does not exist", "", "time=x level=error msg=\"container does not exist\"\n", 1, ContainerLiveness::Gone,
       std::nullopt, {"container state query failed"}},
      {"no such file", "", "open /run/runc/x/state.json: No such file or directory\n", 1, ContainerLiveness::Gone,
       std::nullopt, {"container state query failed"}},
      {"killed by a signal", "", "", -1, ContainerLiveness::Indeterminate, std::nullopt,
       {"container state query failed; assuming alive", "container state query failed"}},
      {"not an object", "[1, 2]", "", 0, ContainerLiveness::Gone, std::nullopt,
       {"container is not running; no pid to enter"}},
      {"fractional pid", R"({"status": "running", "pid": 1.5})", "", 0, ContainerLiveness::Gone, std::nullopt,
       {"container is not running; no pid to enter"}},
      {"negative pid", R"({"status": "running", "pid": -3})", "", 0, ContainerLiveness::Gone, std::nullopt,
       {"container is not running; no pid to enter"}},
      {"pid beyond 64 bits signed", R"({"status": "running", "pid": 9223372036854775808})", "", 0,
       ContainerLiveness::Alive, std::nullopt, {"container is not running; no pid to enter"}},
      {"status not a text", R"({"status": 1, "pid": 7})", "", 0, ContainerLiveness::Gone, 7, {}},
      {"no status", R"({"pid": 7})", "", 0, ContainerLiveness::Gone, 7, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.code < 0) {
      // The script kills itself instead of exiting.
      fake.answer("", "", 0);
      std::ofstream(fake.dir / "how") << "kill -KILL $$\n";
    } else {
      fake.answer(c.out, c.err, c.code);
    }
    LogCapture logs;
    EXPECT_EQ(testing::run_coroutine(container_is_alive(RuntimeKind::runc, name)), c.liveness);
    EXPECT_EQ(testing::run_coroutine(container_pid(RuntimeKind::runc, name)), c.pid);
    ASSERT_EQ(logs.lines.size(), c.warnings.size()) << ::testing::PrintToString(logs.lines);
    for (std::size_t i = 0; i < c.warnings.size(); ++i) {
      EXPECT_NE(logs.lines[i].find("WARN"), std::string::npos) << logs.lines[i];
      EXPECT_NE(logs.lines[i].find(c.warnings[i]), std::string::npos) << logs.lines[i];
      EXPECT_NE(logs.lines[i].find("id=\"" + name + "\""), std::string::npos) << logs.lines[i];
    }
  }
}

TEST(OciRuntime, RuntimeThatCannotRun) {
  TempDir empty;
  ScopedEnv env({{"PATH", empty.path().string()}});
  const std::string name = "tw-5b0e7d7c-3f0a-4c53-9a8e-1d2f3c4b5a69";
  LogCapture logs;
  EXPECT_EQ(testing::run_coroutine(container_is_alive(RuntimeKind::runc, name)), ContainerLiveness::Indeterminate);
  EXPECT_EQ(testing::run_coroutine(container_pid(RuntimeKind::runc, name)), std::nullopt);
  EXPECT_EQ(logs.matching({"WARN", "cannot query container state for liveness", "os error 2"}).size(), 1u);
  EXPECT_EQ(logs.matching({"WARN", "cannot query container state error="}).size(), 1u);
  EXPECT_EQ(run_outcome(delete_container(RuntimeKind::crun, name)),
            "workspace process error: spawning crun: No such file or directory (os error 2)");
  EXPECT_EQ(run_outcome(start_container(RuntimeKind::runc, name)),
            "workspace process error: spawning runc: No such file or directory (os error 2)");
  TempDir bundle;
  EXPECT_EQ(run_outcome(create_container(RuntimeKind::runc, bundle.path(), name)),
            "workspace process error: spawning runc: No such file or directory (os error 2)");
  auto missing = bundle / "gone";
  EXPECT_EQ(run_outcome(create_container(RuntimeKind::runc, missing, name)),
            "workspace process error: creating " + (missing / "runtime.log").string() +
                ": No such file or directory (os error 2)");
}

TEST(OciRuntime, NamesAndArguments) {
  auto id = Uuid::parse("5B0E7D7C-3F0A-4C53-9A8E-1D2F3C4B5A69");
  EXPECT_EQ(container_name(id), "tw-5b0e7d7c-3f0a-4c53-9a8e-1d2f3c4b5a69");
  EXPECT_EQ(runtime_program(RuntimeKind::crun), "crun");
  EXPECT_EQ(runtime_program(RuntimeKind::runc), "runc");
  EXPECT_EQ(runtime_create_args("/data/bundles/x", "tw-1"),
            (std::vector<std::string>{"create", "--no-new-keyring", "--bundle", "/data/bundles/x", "--pid-file",
                                      "/data/bundles/x/init.pid", "tw-1"}));
  struct Case {
    const char* line;
    std::optional<std::string> kept;
  } cases[] = {
      {"tw-5b0e7d7c-3f0a-4c53-9a8e-1d2f3c4b5a69", "tw-5b0e7d7c-3f0a-4c53-9a8e-1d2f3c4b5a69"},
      {"  tw-5B0E7D7C-3F0A-4C53-9A8E-1D2F3C4B5A69\t\r", "tw-5B0E7D7C-3F0A-4C53-9A8E-1D2F3C4B5A69"},
      {"tw-5b0e7d7c3f0a4c539a8e1d2f3c4b5a69", std::nullopt},
      {"tw-{5b0e7d7c-3f0a-4c53-9a8e-1d2f3c4b5a69}", std::nullopt},
      {"tw-5b0e7d7c-3f0a-4c53-9a8e-1d2f3c4b5a6g", std::nullopt},
      {"tw-5b0e7d7c-3f0a-4c53-9a8e-1d2f3c4b5a690", std::nullopt},
      {"tw-not-a-uuid", std::nullopt},
      {"xtw-5b0e7d7c-3f0a-4c53-9a8e-1d2f3c4b5a69", std::nullopt},
      {"tw-", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(owned_container_name(c.line), c.kept);
  }
}

// A delete that hangs: both callers give up after the deadline with the wedged text, one runtime process ran
// for both, it is still running then, and it is reaped once it ends although nobody waits any more.
TEST(OciRuntime, HangingDeleteIsLeftRunningAndReaped) {
  TempDir dir;
  ToolDir tools;
  auto release = dir / "release";
  auto started = dir / "started";
  tools.add_script("runc", "[ \"$1 $2\" = \"delete --force\" ] || exit 99\necho $$ >> " + started.string() +
                               "\nwhile [ ! -e " + release.string() + " ]; do sleep 0.05; done\nexit 0");
  ScopedEnv env({{"PATH", tools.path().string()}});
  const std::string name = "tw-5b0e7d7c-3f0a-4c53-9a8e-1d2f3c4b5a69";
  async::Runtime rt(2);
  auto both = testing::run(rt, [name]() -> asio::awaitable<std::tuple<std::string, std::string>> {
    using namespace asio::experimental::awaitable_operators;
    auto first = outcome_of(delete_container(RuntimeKind::runc, name));
    auto second = outcome_of(delete_container(RuntimeKind::runc, name));
    auto outcomes = co_await (std::move(first) && std::move(second));
    co_return outcomes;
  }());
  const std::string wedged =
      "workspace process error: runc delete --force " + name + " did not finish within 20s (container wedged?)";
  EXPECT_EQ(std::get<0>(both), wedged);
  EXPECT_EQ(std::get<1>(both), wedged);
  auto pids = lines_of(started);
  ASSERT_EQ(pids.size(), 1u);
  pid_t pid = static_cast<pid_t>(std::stol(pids[0]));
  EXPECT_FALSE(testing::is_dead(pid));
  EXPECT_TRUE(unreaped_child(pid));

  // Both waited its whole deadline: a third delete while it still hangs answers without waiting on it again.
  // It completes inside one poll of an io_context of its own, which runs what is ready and waits for nothing.
  {
    asio::io_context io;
    std::optional<std::string> third;
    asio::co_spawn(io, outcome_of(delete_container(RuntimeKind::runc, name)),
                   [&third](std::exception_ptr, std::string outcome) { third = std::move(outcome); });
    io.poll();
    EXPECT_EQ(third, std::optional<std::string>(wedged));
    if (!third) io.run();  // whatever it still waits on ends before the io_context does
  }
  EXPECT_EQ(lines_of(started).size(), 1u);

  std::ofstream(release).put('x');
  bool reaped = false;
  for (int i = 0; i < 3000 && !reaped; ++i) {
    reaped = !unreaped_child(pid) && errno == ECHILD;
    if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(reaped);
  // The earlier run has ended: a later delete is a runtime of its own, and succeeds. The reap above can come
  // just before the collecting task records the end, and a delete in that gap joins the ended run (harmlessly:
  // its answer is that run's success, or the overrun when it comes after that run's deadline, as here), so
  // deletes are repeated until one has started its own runtime.
  std::string last;
  for (int i = 0; i < 3000 && lines_of(started).size() < 2; ++i) {
    last = testing::run(rt, outcome_of(delete_container(RuntimeKind::runc, name)));
    if (last != wedged) {
      ASSERT_EQ(last, "ok");
    }
    if (lines_of(started).size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(lines_of(started).size(), 2u);
  EXPECT_EQ(last, "ok");
}

// Empties this test's own /run/runc (a tmpfs of the private mount namespace, see support/container.hpp).
void clear_runc_state() {
  ASSERT_TRUE(testing::in_private_runc_namespace());
  for (const auto& entry : std::filesystem::directory_iterator("/run/runc")) std::filesystem::remove_all(entry.path());
}

// The orphan reap over a fake runtime whose list and delete the test controls, and over the state directories.
TEST(OciRuntime, ReapFromListAndStateDirectories) {
  if (testing::ran_in_private_runc_namespace()) return;
  const std::string a = "tw-0a0e7d7c-3f0a-4c53-9a8e-1d2f3c4b5a69";
  const std::string b = "tw-0B0E7D7C-3F0A-4C53-9A8E-1D2F3C4B5A69";
  const std::string c = "tw-1c0e7d7c-3f0a-4c53-9a8e-1d2f3c4b5a69";
  const std::string d = "tw-2d0e7d7c-3f0a-4c53-9a8e-1d2f3c4b5a69";
  struct Case {
    const char* what;
    std::string list;  // the script's "list" branch
    bool xdg;          // XDG_RUNTIME_DIR set (else set empty)
    std::string del;   // the script's "delete" branch
    std::vector<std::string> deleted;
    std::vector<std::string> errors;  // ERROR lines, each by a part of it
    OwnLeftovers own = {};            // what this run left, at its stop
    std::vector<std::string> reaping = {};  // INFO lines of this run's own, each by a part of it
  } cases[] = {
      {"list fails", "echo boom >&2; exit 1", true, "exit 0", {b, a, c},
       {"cannot list containers; reaping from the runtime's state directory instead report_name="
        "\"daemon.orphan_container_list_failed\" runtime=\"runc\" stderr=\"boom\""}},
      {"list answers", "printf ' %s \\n%s\\ntw-nope\\nother\\n' " + a + " " + d, false, "exit 0", {b, a, d}, {}},
      {"delete fails", "exit 0", false, "echo nope >&2; exit 1", {b, a},
       {"could not delete an orphaned workspace container; its processes are killed through its cgroup next "
        "report_name=\"daemon.orphan_container_reap_failed\" id=\"" + b +
            "\" error=\"workspace process error: runc delete failed: nope\"",
        "daemon.orphan_container_reap_failed\" id=\"" + a + "\""}},
      // At the stop, this run's own are named as what each is, whether or not their delete goes through.
      {"delete fails, this run's own", "exit 0", false, "echo nope >&2; exit 1", {b, a},
       {"could not delete a workspace container this run left wedged; its processes are killed through its cgroup "
        "next report_name=\"daemon.orphan_container_reap_failed\" id=\"" + b + "\"",
        "could not delete a workspace container whose teardown this run left unfinished; its processes are killed "
        "through its cgroup next report_name=\"daemon.orphan_container_reap_failed\" id=\"" + a + "\""},
       {{b, OwnLeftover::wedged}, {a, OwnLeftover::unfinished_teardown}},
       {"reaping a workspace container this run left wedged id=\"" + b + "\"",
        "reaping a workspace container whose teardown this run left unfinished id=\"" + a + "\""}},
      {"list answers, this run's own", "printf '%s\\n%s\\n' " + a + " " + d, false, "exit 0", {b, a, d}, {},
       {{d, OwnLeftover::unfinished_open}},
       {"reaping a workspace container whose open this run left unfinished id=\"" + d + "\""}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    TempDir dir;
    ToolDir tools;
    auto deletes = dir / "deletes";
    tools.add_script("runc", "case \"$1\" in\nlist) [ \"$2\" = -q ] || exit 99; " + cs.list +
                                 ";;\ndelete) [ \"$2\" = --force ] || exit 99; echo \"$3\" >> " + deletes.string() +
                                 "; " + cs.del + ";;\n*) exit 99;;\nesac");
    ScopedEnv env({{"PATH", tools.path().string()},
                   {"XDG_RUNTIME_DIR", std::optional<std::string>(cs.xdg ? (dir / "xdg").string() : "")}});
    clear_runc_state();
    std::filesystem::create_directories("/run/runc/" + a);
    std::ofstream("/run/runc/" + b).put('x');
    std::filesystem::create_directories("/run/runc/tw-not-a-uuid");
    std::filesystem::create_directories("/run/runc/unrelated");
    std::filesystem::create_directories(dir / "xdg" / "runc" / a);
    std::filesystem::create_directories(dir / "xdg" / "runc" / c);

    LogCapture logs;
    const auto refused = testing::run_coroutine(reap_orphan_containers(RuntimeKind::runc, cs.own));
    // The deletes run side by side: each name once, in no particular order.
    auto deleted = lines_of(deletes);
    std::sort(deleted.begin(), deleted.end());
    EXPECT_EQ(deleted, cs.deleted);
    // What the runtime would not delete, it still has.
    EXPECT_EQ(refused, cs.del == "exit 0" ? std::set<std::string>{}
                                          : std::set<std::string>(cs.deleted.begin(), cs.deleted.end()));
    auto errors = logs.matching({"ERROR"});
    ASSERT_EQ(errors.size(), cs.errors.size()) << ::testing::PrintToString(logs.lines);
    for (const auto& expected : cs.errors) {
      EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                              [&](const std::string& line) { return line.find(expected) != std::string::npos; }),
                1)
          << expected << "\n" << ::testing::PrintToString(errors);
    }
    EXPECT_EQ(logs.matching({"INFO", "reaping an orphaned workspace container"}).size(),
              cs.deleted.size() - cs.own.size());
    for (const auto& expected : cs.reaping) EXPECT_EQ(logs.matching({"INFO", expected}).size(), 1u) << expected;
    if (&cs == &cases[0]) {
      // The list's failure is told before any delete.
      EXPECT_NE(logs.lines.front().find("cannot list containers"), std::string::npos);
    }
  }
  clear_runc_state();
}

// The orphan reap runs its deletes side by side, a bounded number at once: each delete of the fake runtime
// waits until `together` deletes have started (and fails, saying so, when that does not come), and records how
// many were running when it started.
TEST(OciRuntime, ReapDeletesSideBySideUpToABound) {
  if (testing::ran_in_private_runc_namespace()) return;
  struct Case {
    int names;
    int together;
  } cases[] = {{4, 4}, {20, 16}};
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.names);
    TempDir dir;
    ToolDir tools;
    auto listed = dir / "listed";
    auto started = dir / "started";
    auto running = dir / "running";
    auto counts = dir / "counts";
    std::filesystem::create_directories(running);
    std::vector<std::string> names;
    {
      std::ofstream out(listed);
      for (int i = 0; i < cs.names; ++i) {
        names.push_back(fmt::format("tw-{:08x}-3f0a-4c53-9a8e-1d2f3c4b5a69", i));
        out << names.back() << "\n";
      }
    }
    const std::string r = running.string() + "/\"$3\"";
    tools.add_script("runc", "case \"$1\" in\nlist) [ \"$2\" = -q ] || exit 99; cat " + listed.string() +
                                 ";;\ndelete) [ \"$2\" = --force ] || exit 99\n: > " + r + "\nls " +
                                 running.string() + " | wc -l >> " + counts.string() + "\necho \"$3\" >> " +
                                 started.string() + "\ni=0\nwhile [ \"$(wc -l < " + started.string() + ")\" -lt " +
                                 std::to_string(cs.together) +
                                 " ]; do\n  i=$((i + 1)); if [ $i -ge 300 ]; then rm " + r +
                                 "; echo 'started alone' >&2; exit 1; fi\n  sleep 0.05\ndone\nrm " + r +
                                 "\nexit 0;;\n*) exit 99;;\nesac");
    ScopedEnv env({{"PATH", tools.path().string()}, {"XDG_RUNTIME_DIR", std::nullopt}});
    clear_runc_state();

    LogCapture logs;
    testing::run_coroutine(reap_orphan_containers(RuntimeKind::runc));
    ASSERT_TRUE(logs.matching({"ERROR"}).empty()) << ::testing::PrintToString(logs.matching({"ERROR"}));
    auto deleted = lines_of(started);
    std::sort(deleted.begin(), deleted.end());
    EXPECT_EQ(deleted, names);
    for (const auto& count : lines_of(counts)) EXPECT_LE(std::stoi(count), cs.together);
    EXPECT_EQ(logs.matching({"INFO", "reaping an orphaned workspace container"}).size(), names.size());
  }
  clear_runc_state();
}

}  // namespace
}  // namespace wardend::sandbox::oci
