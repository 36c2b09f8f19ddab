#include "wardend/workspace_tasks.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/error.hpp"
#include "sandbox/oci/state.hpp"
#include "support/container.hpp"
#include "support/coroutine.hpp"
#include "support/env.hpp"
#include "support/proc.hpp"
#include "support/temp_dir.hpp"

namespace wardend {
namespace {

using sandbox::BackendError;

// Whatever a tier operation throws, the task reports it as a failure of the workspace, never as a crash.
TEST(WorkspaceTasks, EveryFailureBecomesABackendError) {
  struct Case {
    const char* name;
    std::exception_ptr thrown;
    BackendError::Kind kind;
    std::string message;
    proto::OpenFailureCode code;
  };
  const Case cases[] = {
      {"a backend error is kept", std::make_exception_ptr(BackendError::unsupported("no GPUs here")),
       BackendError::Kind::Unsupported, "unsupported on this backend: no GPUs here", proto::OpenFailureCode::Unsupported},
      {"any other exception", std::make_exception_ptr(std::runtime_error("pipe: Too many open files")),
       BackendError::Kind::Process, "workspace process error: pipe: Too many open files",
       proto::OpenFailureCode::RuntimeError},
      {"an error with causes keeps the whole chain",
       std::make_exception_ptr(Error("spawning sh", std::make_exception_ptr(Error("Out of memory (os error 12)")))),
       BackendError::Kind::Process, "workspace process error: spawning sh: Out of memory (os error 12)",
       proto::OpenFailureCode::RuntimeError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = as_backend_error(c.thrown);
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.open_failure_code(), c.code);
  }
}

// A container open that fails (here: the operator's root filesystem is missing) is answered with the failure
// code of its error and that code's fixed reason, never with the error's own text; the two repeats that joined
// it while it was under way are answered and audited as it is, after it.
TEST(WorkspaceTasks, AFailedContainerOpenIsAnsweredWithItsCodeAndSoAreItsRepeats) {
  testing::TempDir dir;
  async::Runtime rt{2};
  sandbox::oci::OciSettings settings;
  settings.bundles_dir = dir / "bundles";
  settings.rootfs = dir / "missing-rootfs";
  auto backend = sandbox::make_oci_backend(std::move(settings), sandbox::oci::UsernsBaseTable{});
  auto audit = AuditLog::open(dir.path());
  auto workspace = Uuid::parse("00000000-0000-4000-8000-000000000001");
  auto replies = testing::run(rt, [](std::shared_ptr<sandbox::WorkspaceBackend> backend, std::shared_ptr<AuditLog> audit,
                                     Uuid workspace) -> boost::asio::awaitable<std::vector<proto::ControlMessage>> {
    auto [tx, rx] = async::BoundedQueue<proto::ControlMessage>::open(4);
    auto sender = std::move(tx);  // (no structured binding across a suspension: rule 4)
    auto receiver = std::move(rx);
    OpenPermits permits(1);
    RecordOrder records;
    OpenRepeats repeats;
    auto permit = permits.take(workspace);
    auto turn = records.take(workspace);
    auto lead = repeats.lead(workspace);
    EXPECT_TRUE(repeats.join(workspace, sender));
    EXPECT_TRUE(repeats.join(workspace, sender));
    OpenRequest request{workspace, "registry.test/app:1", std::nullopt, {}};  // named: rule 3
    co_await open_workspace_task(backend, audit, std::move(sender), std::move(*permit), std::move(turn),
                                 std::move(lead), std::move(request));
    EXPECT_FALSE(repeats.join(workspace, ControlSender{})) << "an open after the one under way ended is a request of its own";
    std::vector<proto::ControlMessage> got;
    for (;;) {
      auto message = co_await receiver.recv();
      if (!message) break;
      got.push_back(std::move(*message));
    }
    co_return got;
  }(backend, audit, workspace));
  ASSERT_EQ(replies.size(), 3u);
  for (const auto& reply : replies) {
    auto* opened = std::get_if<proto::WorkspaceOpened>(&reply);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->workspace, workspace);
    EXPECT_FALSE(opened->ok);
    EXPECT_EQ(opened->code, proto::OpenFailureCode::RuntimeError);
    EXPECT_EQ(opened->reason, "workspace could not be started");
  }
  std::ifstream in(dir / "audit.jsonl");
  std::vector<std::string> records;
  for (std::string line; std::getline(in, line);) records.push_back(line.substr(line.find(',')));
  const std::string record = R"(,"action":"workspace.open","workspace":"00000000-0000-4000-8000-000000000001",)"
                             R"("ok":false,"detail":{"image":"registry.test/app:1"}})";
  EXPECT_EQ(records, std::vector<std::string>(3, record));
  EXPECT_EQ(sandbox::isolation_tier(*backend), proto::IsolationTier::Container);
}

// Which open a re-sent open joins: the one under way from its acceptance until its tier operation has ended (its
// lead closed) or a close of its workspace was accepted; never another workspace's. The lead's close hands over
// where each repeat's answer goes, in the order they came.
TEST(OpenRepeats, AnOpenJoinsTheOpenUnderWayUntilItEndsOrACloseIsAccepted) {
  const auto a = Uuid::parse("00000000-0000-4000-8000-00000000000a");
  const auto b = Uuid::parse("00000000-0000-4000-8000-00000000000b");
  auto [first_tx, first_rx] = async::BoundedQueue<proto::ControlMessage>::open(1);
  auto [second_tx, second_rx] = async::BoundedQueue<proto::ControlMessage>::open(1);
  // Which of the two channels each sender feeds: one whose queue is closed refuses every item.
  second_rx.close();
  auto channels = [](const std::vector<ControlSender>& senders) {
    std::string out;
    for (const auto& s : senders) out += s.is_closed() ? '2' : '1';
    return out;
  };
  OpenRepeats repeats;
  EXPECT_FALSE(repeats.join(a, first_tx)) << "nothing under way";
  {
    SCOPED_TRACE("joined until the open's end, each answered where it came from");
    auto lead = repeats.lead(a);
    EXPECT_TRUE(repeats.join(a, first_tx));
    EXPECT_TRUE(repeats.join(a, second_tx));
    EXPECT_TRUE(repeats.join(a, first_tx));
    EXPECT_FALSE(repeats.join(b, first_tx));
    EXPECT_EQ(channels(lead.close()), "121");
    EXPECT_FALSE(repeats.join(a, first_tx));
    EXPECT_TRUE(lead.close().empty()) << "closed twice, nothing more to answer";
  }
  {
    SCOPED_TRACE("a close ends the joining; the open after it leads anew");
    auto first = repeats.lead(a);
    EXPECT_TRUE(repeats.join(a, first_tx));
    EXPECT_TRUE(repeats.close_accepted(a)) << "an open was under way";
    EXPECT_FALSE(repeats.join(a, first_tx));
    EXPECT_FALSE(repeats.close_accepted(a)) << "none since the close";
    auto second = repeats.lead(a);
    EXPECT_TRUE(repeats.join(a, second_tx));
    EXPECT_EQ(channels(first.close()), "1");
    EXPECT_TRUE(repeats.join(a, second_tx)) << "the first open's end leaves the second one joinable";
    EXPECT_EQ(channels(second.close()), "22");
  }
  {
    SCOPED_TRACE("a lead dropped with its task");
    std::optional<OpenRepeats::Lead> lead;
    lead.emplace(repeats.lead(b));
    EXPECT_TRUE(repeats.join(b, first_tx));
    lead.reset();
    EXPECT_FALSE(repeats.join(b, first_tx));
  }
}

// An open of a workspace whose earlier open's task still runs shares that open's permit; other workspaces take
// their own up to the limit; a permit whose shares are all dropped is free again.
TEST(OpenPermits, RepeatsOfAWorkspaceShareItsPermit) {
  const auto a = Uuid::parse("00000000-0000-4000-8000-00000000000a");
  const auto b = Uuid::parse("00000000-0000-4000-8000-00000000000b");
  const auto c = Uuid::parse("00000000-0000-4000-8000-00000000000c");
  OpenPermits permits(2);
  auto first = permits.take(a);
  ASSERT_TRUE(first);
  std::vector<OpenPermits::Share> repeats;
  for (int i = 0; i < 7; ++i) {
    auto repeat = permits.take(a);
    ASSERT_TRUE(repeat) << "repeat " << i;
    EXPECT_EQ(*repeat, *first);
    repeats.push_back(std::move(*repeat));
  }
  auto second = permits.take(b);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_FALSE(permits.take(c)) << "two workspaces' opens hold both permits";
  first.reset();
  EXPECT_FALSE(permits.take(c)) << "the repeats still hold their workspace's permit";
  repeats.clear();
  EXPECT_TRUE(permits.take(c));
}

namespace {

// Waits for `turn`, notes `name` and releases the turn.
boost::asio::awaitable<void> write_in_turn(RecordOrder::Turn turn, std::string name,
                                          std::vector<std::string>* written) {
  co_await turn.wait();
  written->push_back(std::move(name));
  turn.release();
}

boost::asio::awaitable<std::vector<std::string>> records_in_turn(RecordOrder order, Uuid a, Uuid b) {
  auto executor = co_await boost::asio::this_coro::executor;
  std::vector<std::string> written;
  auto abandoned = order.take(a);
  auto second = order.take(a);
  auto third = order.take(a);
  auto elsewhere = order.take(b);
  // The later requests' tasks start first; another workspace's record is not held up by them.
  auto late = async::Task::spawn(executor, write_in_turn(std::move(third), "third", &written));
  auto early = async::Task::spawn(executor, write_in_turn(std::move(second), "second", &written));
  co_await write_in_turn(std::move(elsewhere), "elsewhere", &written);
  abandoned.release();  // a task that ended without writing its record lets the next one go
  co_await early.join();
  co_await late.join();
  co_return written;
}

}  // namespace

// The records of one workspace come in the order its requests were accepted, whichever task ends first.
TEST(RecordOrder, RecordsOfAWorkspaceComeInTheOrderItsRequestsWereAccepted) {
  async::Runtime rt{1};  // one thread: the tasks share `written` without a lock
  const auto a = Uuid::parse("00000000-0000-4000-8000-00000000000a");
  const auto b = Uuid::parse("00000000-0000-4000-8000-00000000000b");
  auto written = testing::run(rt, records_in_turn(RecordOrder{}, a, b));
  EXPECT_EQ(written, (std::vector<std::string>{"elsewhere", "second", "third"}));
}

namespace stdfs = std::filesystem;

// What the run loop keeps to take requests in: the open permits, the order of each workspace's requests and the
// opens under way that a re-sent open joins.
struct Desk {
  OpenPermits permits{8};
  RecordOrder records;
  OpenRepeats repeats;
};

// Hands each request on as the run loop does ("close", or an open carrying MARK=<the word>), nothing awaited in
// between, then waits for every task it spawned. Answers go to `outbound`.
boost::asio::awaitable<void> hand_on(Desk& desk, std::shared_ptr<sandbox::WorkspaceBackend> backend,
                                     std::shared_ptr<AuditLog> audit, ControlSender outbound, Uuid ws,
                                     std::vector<std::string> requests) {
  auto executor = co_await boost::asio::this_coro::executor;
  async::TaskSet tasks;
  for (const auto& request : requests) {
    if (request == "close") {
      desk.repeats.close_accepted(ws);
      tasks.spawn(executor, close_workspace_task(backend, audit, desk.records.take(ws), ws));
      continue;
    }
    if (desk.repeats.join(ws, outbound)) continue;
    auto permit = desk.permits.take(ws);
    EXPECT_TRUE(permit);
    if (!permit) continue;
    auto turn = desk.records.take(ws);
    auto lead = desk.repeats.lead(ws);
    OpenRequest open{ws, std::nullopt, std::nullopt, {{"MARK", request}}};
    tasks.spawn(executor, open_workspace_task(backend, audit, outbound, std::move(*permit), std::move(turn),
                                              std::move(lead), std::move(open)));
  }
  EXPECT_TRUE(co_await tasks.join(std::chrono::seconds(60))) << "the requests did not end";
}

// The MARK of every process of the workspace that runs (read from its environment).
std::vector<std::string> process_marks(Uuid ws) {
  return testing::values_among_carriers("WORKSPACE_ID=" + ws.to_string(), "MARK");
}

// "open ok", "close ok"... for each audit record of the workspace, in order.
std::vector<std::string> audited(const stdfs::path& data, Uuid ws) {
  std::vector<std::string> out;
  std::ifstream in(data / "audit.jsonl");
  for (std::string line; std::getline(in, line);) {
    if (line.find(ws.to_string()) == std::string::npos) continue;
    const bool open = line.find(R"("action":"workspace.open")") != std::string::npos;
    const bool ok = line.find(R"("ok":true)") != std::string::npos;
    out.push_back(std::string(open ? "open" : "close") + (ok ? " ok" : " failed"));
  }
  return out;
}

// Opens and closes of one workspace taken in back to back, the first open still under way or answered: the tier
// carries them out one after another, so what runs at the end is the last open's workspace (its environment),
// in both tiers, and each request's record says it did what it asked. The container tier runs against a runtime
// script that keeps the MARK of the configuration it created until its container is deleted.
TEST(WorkspaceRequests, TheLastOpenOfAWorkspaceIsTheOneThatRuns) {
  testing::TempDir dir;
  const stdfs::path control = dir / "control";
  testing::ToolDir tools;
  tools.add_script("runc", fmt::format(R"(C='{0}'
case "$1" in
  create)
    if [ -f "$C/running" ]; then echo "container with given ID already exists" >&2; exit 1; fi
    grep -o '"MARK=[a-z]*"' "$4/config.json" | tr -d '"' | cut -d= -f2 > "$C/running" ;;
  state)
    if [ -f "$C/running" ]; then echo '{{"status": "running", "pid": 4242}}'; else echo "container does not exist" >&2; exit 1; fi ;;
  delete)
    rm -f "$C/running" ;;
esac
exit 0)",
                                        control.string()));
  testing::ScopedEnv env{{{"PATH", tools.path().string() + ":/usr/bin:/bin"}}};
  struct Row {
    bool live_first;                    // "a" opened, and its answer awaited, before the requests
    std::vector<std::string> requests;  // taken in back to back
    std::string runs;
  };
  const Row rows[] = {
      {false, {"a", "close", "b"}, "b"},
      {false, {"a", "close", "b", "close", "c"}, "c"},
      {true, {"close", "b"}, "b"},
      {true, {"close", "b", "close", "c"}, "c"},
  };
  async::Runtime rt{1};
  for (const std::string tier : {"process", "container"}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(fmt::format("{} tier, {}{}", tier, row.live_first ? "live: " : "",
                               ::testing::PrintToString(row.requests)));
      const stdfs::path data = dir / fmt::format("data-{}", Uuid::random_v4());
      stdfs::create_directories(data);
      stdfs::remove_all(control);
      stdfs::create_directories(control);
      std::shared_ptr<sandbox::WorkspaceBackend> backend;
      if (tier == "process") {
        backend = sandbox::make_process_backend(std::vector<std::string>{"/bin/sh", "-c", "exec sleep 300"},
                                                std::nullopt, sandbox::PortSource::none());
      } else {
        stdfs::create_directories(dir / "rootfs" / "bin");
        sandbox::oci::OciSettings settings;
        settings.bundles_dir = data / "bundles";
        settings.rootfs = dir / "rootfs";
        settings.command = {"/bin/sh", "-c", "exec sleep 300"};
        settings.init_path = "/usr/local/bin/wardend";
        settings.runtime = sandbox::RuntimeKind::runc;
        settings.cgroups_unusable = true;
        settings.userns_mode = sandbox::oci::UsernsMode::off;
        backend = sandbox::make_oci_backend(std::move(settings), sandbox::oci::UsernsBaseTable{});
      }
      auto audit = AuditLog::open(data);
      const Uuid ws = Uuid::random_v4();
      auto [tx, rx] = async::BoundedQueue<proto::ControlMessage>::open(16);
      auto receiver = std::move(rx);
      Desk desk;
      std::vector<std::string> records;
      std::size_t opens = 0;
      if (row.live_first) {
        testing::run(rt, hand_on(desk, backend, audit, tx, ws, {"a"}));
        records.push_back("open ok");
        ++opens;
      }
      testing::run(rt, hand_on(desk, backend, audit, tx, ws, row.requests));
      for (const auto& request : row.requests) {
        records.push_back(request == "close" ? "close ok" : "open ok");
        opens += request == "close" ? 0 : 1;
      }
      std::vector<proto::ControlMessage> replies;
      while (auto message = receiver.try_recv()) replies.push_back(std::move(*message));
      EXPECT_EQ(replies.size(), opens);
      for (const auto& reply : replies) {
        auto* opened = std::get_if<proto::WorkspaceOpened>(&reply);
        ASSERT_TRUE(opened);
        EXPECT_TRUE(opened->ok);
      }
      EXPECT_EQ(audited(data, ws), records);
      EXPECT_EQ(sandbox::live_workspace_ids(*backend), std::vector<Uuid>{ws});
      if (tier == "process") {
        EXPECT_EQ(process_marks(ws), std::vector<std::string>{row.runs});
      } else {
        std::ifstream in(control / "running");
        std::string mark;
        std::getline(in, mark);
        EXPECT_EQ(mark, row.runs);
      }
      testing::run(rt, sandbox::close_all_workspaces(backend));
      if (tier == "process") {
        EXPECT_EQ(process_marks(ws), std::vector<std::string>{});
      }
    }
  }
}

}  // namespace
}  // namespace wardend
