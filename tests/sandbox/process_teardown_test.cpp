#include "sandbox/process_teardown.hpp"

#include "sandbox/process.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace wardend::sandbox {
namespace {

using namespace std::chrono_literals;
using Look = process::Adopted::Look;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One scripted process: what each look at it finds, in turn (the last one again and again), where it lies, when it
// started, and whether a SIGKILL ends it.
struct Scripted {
  pid_t pid = 0;
  std::vector<Looked> looks;
  bool child = true;          // among the daemon's own children (else only in the whole tree)
  bool ends_on_kill = true;   // false: frozen, stuck in the kernel
  pid_t below = 0;            // only shown once this one has ended (it was its child)
  bool moves = false;         // each look finds its environment a page further on
};

// A view whose processes and looks a test scripts, on a clock of its own that moves only when the teardown
// pauses, and by `look_cost` at each look: the rounds' decisions, with no process and no real time involved.
class ScriptedView final : public TeardownView {
 public:
  explicit ScriptedView(std::vector<Scripted> processes, std::chrono::milliseconds look_cost = {})
      : look_cost_(look_cost) {
    for (auto& p : processes) processes_.emplace(p.pid, std::move(p));
  }

  std::vector<pid_t> children() override { return shown(true); }
  std::vector<pid_t> tree() override { return shown(false); }
  Looked take(pid_t pid, const std::vector<std::string>& entries) override {
    entries_ = entries;
    auto& p = processes_.at(pid);
    auto& n = looks_[pid];
    Looked looked = p.looks.at(std::min(n, p.looks.size() - 1));
    if (p.moves) looked.empty_at += 0x1000 * n;
    ++n;
    now_ += look_cost_;
    return looked;
  }
  void kill(pid_t pid) override {
    killed_.insert(pid);
    if (processes_.at(pid).ends_on_kill) ended_.insert(pid);
  }
  bool ended(pid_t pid) override { return ended_.contains(pid); }
  Clock::time_point now() override { return now_; }
  void pause(std::chrono::milliseconds length) override { now_ += length; }

  const std::set<pid_t>& killed() const { return killed_; }
  std::size_t looks_at(pid_t pid) const { return looks_.contains(pid) ? looks_.at(pid) : 0; }
  std::chrono::milliseconds elapsed() const { return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - start_); }
  const std::vector<std::string>& entries() const { return entries_; }

 private:
  std::vector<pid_t> shown(bool children_only) const {
    std::vector<pid_t> out;
    for (const auto& [pid, p] : processes_) {
      if (ended_.contains(pid)) continue;
      if (p.below != 0 && !ended_.contains(p.below)) {
        if (children_only) continue;  // still below its parent: only the whole tree shows it
      } else if (children_only && !p.child) {
        continue;
      }
      out.push_back(pid);
    }
    return out;
  }

  std::map<pid_t, Scripted> processes_;
  std::map<pid_t, std::size_t> looks_;
  std::set<pid_t> killed_, ended_;
  std::vector<std::string> entries_;
  std::chrono::milliseconds look_cost_;
  Clock::time_point start_{}, now_{};
};

Looked carries(std::size_t which = 0) { return Looked{Look::carries, which, 0, 100}; }
Looked lacks() { return Looked{Look::lacks, 0, 0, std::nullopt}; }
Looked unsure(std::uint64_t start = 100) { return Looked{Look::unsure, 0, 0, start}; }
Looked empty_at(unsigned long long address, std::uint64_t start = 100) {
  return Looked{Look::empty, 0, address, start};
}

constexpr std::chrono::milliseconds limit = 10s;

// The teardown's reading of each kind of look, one process (or a small tree) per row. The keepers started at tick
// 50 unless the row says otherwise; the processes at tick 100.
TEST(ProcessTeardown, EachLookIsReadAsTheRoundsDecide) {
  struct Row {
    const char* name;
    std::vector<Scripted> processes;
    std::vector<Marked> marks;
    std::set<pid_t> killed;                    // what was sent SIGKILL
    std::vector<std::vector<pid_t>> running;   // per token: killed, still running at the limit
    std::vector<std::vector<pid_t>> unread;    // per token: never read till the limit, and may be its
    bool took_the_limit;                       // whether the rounds ran to the limit
    std::vector<std::vector<pid_t>> handed{};  // per token: killed, ended as the limit passed, what it left unseen
    std::chrono::milliseconds look_cost{};     // what each look costs on the view's clock
  };
  const std::vector<Marked> one = {{"aa", 50}};
  const std::vector<Row> rows = {
      {"carrying: killed, and done once it ended", {{10, {carries()}}}, one, {10}, {{}}, {{}}, false},
      {"lacking: left alone", {{10, {lacks()}}}, one, {}, {{}}, {{}}, false},
      {"unsure, then carrying: killed", {{10, {unsure(), unsure(), carries()}}}, one, {10}, {{}}, {{}}, false},
      {"unsure until the limit: reported as unread, never as killed", {{10, {unsure()}}}, one, {}, {{}}, {{10}}, true},
      {"unsure, but older than the keeper: it cannot carry the token", {{10, {unsure(20)}}}, one, {}, {{}}, {{}},
       false},
      {"unsure, started in the keeper's own tick: it may carry it", {{10, {unsure(50)}}}, one, {}, {{}}, {{10}}, true},
      {"unsure, start not known: it may carry it",
       {{10, {Looked{Look::unsure, 0, 0, std::nullopt}}}}, one, {}, {{}}, {{10}}, true},
      {"empty at the same place a pause later: lacking", {{10, {empty_at(0x7000)}}}, one, {}, {{}}, {{}}, false},
      {"empty, then moved at each look: unsure until the limit",
       {{10, {empty_at(0x7000)}, true, true, 0, true}}, one, {}, {{}}, {{10}}, true},
      {"a killed process that never ends: what lies below it still ended",
       {{10, {carries()}, true, false}, {11, {carries()}, false, true, 10}}, one, {10, 11}, {{10}}, {{}}, true},
      {"a killed process that never ends, and one below it that lacks the token",
       {{10, {carries()}, true, false}, {11, {lacks()}, false, true, 10}}, one, {10}, {{10}}, {{}}, true},
      {"two tokens at once: each process answered for under its own",
       {{10, {carries(0)}, true, false}, {11, {carries(1)}, true, false}, {12, {carries(1)}}},
       {{"aa", 50}, {"bb", 60}}, {10, 11, 12}, {{10}, {11}}, {{}, {}}, true},
      {"unread, between two keepers: only the earlier token's",
       {{10, {unsure(55)}}}, {{"aa", 50}, {"bb", 60}}, {}, {{}, {}}, {{10}, {}}, true},
      {"below a process that lacks the token: found by the look over the whole tree",
       {{10, {lacks()}}, {11, {carries()}, false}}, one, {11}, {{}}, {{}}, false},
      {"a chain longer than the limit lets the rounds end: what the last one killed handed over counts",
       {{10, {carries()}}, {11, {carries()}, true, true, 10}, {12, {carries()}, true, true, 11},
        {13, {carries()}, true, true, 12}, {14, {carries()}, true, true, 13}},
       one, {10, 11, 12}, {{}}, {{}}, true, {{12}}, 4s},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedView view(row.processes, row.look_cost);
    const Unended left = end_marked(view, row.marks, limit);
    const std::vector<std::vector<pid_t>> nothing(row.marks.size());
    const auto handed = row.handed.empty() ? nothing : row.handed;
    EXPECT_EQ(view.killed(), row.killed);
    EXPECT_EQ(left.running, row.running);
    EXPECT_EQ(left.unread, row.unread);
    EXPECT_EQ(left.handed, handed);
    EXPECT_EQ(left.unreached, nothing);
    EXPECT_EQ(left.none(), row.running == nothing && row.unread == nothing && handed == nothing);
    EXPECT_EQ(left.kept(row.marks).empty(), left.none());
    if (row.took_the_limit) {
      EXPECT_GE(view.elapsed(), limit);
    } else {
      EXPECT_LT(view.elapsed(), limit);
    }
  }
}

// The entries looked for are the tokens under the workspace's variable, every token in one look; what is left is
// kept per token.
TEST(ProcessTeardown, EveryTokenIsLookedForInOneLookAndWhatIsLeftIsKeptPerToken) {
  ScriptedView view({{10, {carries(1)}, true, false}, {11, {unsure(70)}}});
  const std::vector<Marked> marks = {{"aa", 50}, {"bb", 60}, {"cc", 80}};
  const Unended left = end_marked(view, marks, limit);
  EXPECT_THAT(view.entries(), ElementsAre(std::string(workspace_token_variable) + "=aa",
                                          std::string(workspace_token_variable) + "=bb",
                                          std::string(workspace_token_variable) + "=cc"));
  EXPECT_THAT(left.running, ElementsAre(IsEmpty(), ElementsAre(10), IsEmpty()));
  EXPECT_THAT(left.unread, ElementsAre(ElementsAre(11), ElementsAre(11), IsEmpty()));
  EXPECT_THAT(left.kept(marks), ElementsAre(Marked{"aa", 50}, Marked{"bb", 60}));
}

// The limit holds inside a round too: a round over thousands of processes ends once the limit (and the tenth more its
// last looks get) has passed, and what it had no time left to look at is in doubt under every token, never passed
// over as lacking.
TEST(ProcessTeardown, ALongRoundEndsAtTheLimitWithWhatItDidNotLookAtInDoubt) {
  std::vector<Scripted> processes;
  for (pid_t pid = 1000; pid < 4000; ++pid) processes.push_back({pid, {lacks()}});
  ScriptedView view(processes, 1ms);
  const std::vector<Marked> marks = {{"aa", 50}, {"bb", 60}};
  const Unended left = end_marked(view, marks, 1s);
  EXPECT_LE(view.elapsed(), 1100ms) << "the round ran on past the limit";
  EXPECT_FALSE(left.none());
  ASSERT_EQ(left.unreached.size(), 2u);
  EXPECT_EQ(left.unreached[0].size(), 1900u);
  EXPECT_EQ(left.unreached[0], left.unreached[1]);
  EXPECT_EQ(left.unreached[0].front(), 2100);
  EXPECT_EQ(view.looks_at(2099), 1u);
  EXPECT_EQ(view.looks_at(2100), 0u);
  EXPECT_EQ(left.kept(marks), marks);
}

}  // namespace
}  // namespace wardend::sandbox
