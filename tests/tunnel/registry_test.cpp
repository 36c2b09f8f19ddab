// Stream admission: the 144 ceiling, the per-workspace cap of 32 with displacement, and pool pressure above 128.
#include "tunnel/registry.hpp"

#include "support/data_client.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace wardend::tunnel {

struct StreamRegistryTestAccess {
  static void mark(StreamRegistry& r, std::uint64_t id) {
    std::lock_guard lock(r.mutex_);
    StreamRegistry::mark(r.streams_.at(id));
  }
};

namespace {

Uuid ws(int n) {
  Uuid::Bytes b{};
  b[15] = static_cast<std::uint8_t>(n);
  b[6] = 0x40;
  return Uuid(b);
}

constexpr char cap_line[] = "workspace at its stream cap; reclaiming its stalest stream to admit a new one";

// A group of streams already admitted before the admission under test.
struct Group {
  int workspace;
  int streams;
  int marked = 0;               // how many of them are already being reclaimed (the first ones)
  std::uint64_t activity = 1000;  // last_activity of the group's streams; the k-th gets activity + k
  bool tie_first_two = false;   // the first two streams share the lowest activity
};

struct Case {
  const char* name;
  std::vector<Group> setup;
  int admit;             // workspace of the new stream
  bool admitted;
  int newly_marked;      // streams marked by this admission
  std::vector<int> marked_workspaces;  // the workspace of each newly marked stream, in any order
  bool marks_stalest;    // the stream displaced within the admitted workspace is its least recently active one
  int info_lines;
};

TEST(StreamRegistry, AdmissionRules) {
  const std::vector<Case> cases = {
      {"143 live: the next is admitted (and, above 128, one stream of the busiest workspace is asked to end)",
       {{1, 30, 0, 10}, {2, 30}, {3, 30}, {4, 30}, {5, 23}}, 6, true, 1, {1}, false, 0},
      {"144 live, all being reclaimed: refused", {{1, 32, 32}, {2, 32, 32}, {3, 32, 32}, {4, 32, 32}, {5, 16, 16}},
       6, false, 0, {}, false, 0},
      {"144 live: refused", {{1, 30}, {2, 30}, {3, 30}, {4, 30}, {5, 24}}, 6, false, 0, {}, false, 0},
      {"31 of a workspace: the 32nd is admitted without displacing", {{1, 31}}, 1, true, 0, {}, false, 0},
      {"32 of a workspace: the 33rd marks its stalest stream, logged once", {{1, 32}}, 1, true, 1, {1}, true, 1},
      {"equal oldest activity: exactly one of the two is displaced", {{1, 32, 0, 1000, true}}, 1, true, 1, {1}, true, 1},
      {"32 of the workspace's streams already being reclaimed: refused", {{1, 64, 32}}, 1, false, 0, {}, false, 0},
      {"31 being reclaimed and one not: that one is displaced", {{1, 32, 31}}, 1, true, 1, {1}, true, 1},
      {"128 after the insert: nothing marked", {{1, 20}, {2, 30}, {3, 30}, {4, 30}, {5, 17}}, 6, true, 0, {}, false, 0},
      {"the 129th marks one stream of the busiest workspace", {{1, 20}, {2, 31}, {3, 30}, {4, 30}, {5, 17}}, 6, true, 1,
       {2}, false, 0},
      {"the 129th may pick the new stream's own workspace, never the new stream",
       {{1, 31}, {2, 30}, {3, 30}, {4, 30}, {5, 7}}, 1, true, 1, {1}, false, 0},
      {"pool pressure with every other stream being reclaimed: nothing marked, still admitted",
       {{1, 32, 32}, {2, 32, 32}, {3, 32, 32}, {4, 32, 32}}, 5, true, 0, {}, false, 0},
      {"cap and pool pressure together: two streams marked",
       {{1, 32}, {2, 30}, {3, 30}, {4, 30}, {5, 10}}, 1, true, 2, {1, 1}, true, 1},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SyncLogCapture logs("info");
    auto registry = StreamRegistry::create();
    std::vector<StreamTicket> live;
    for (const Group& g : c.setup) {
      std::size_t first = live.size();
      for (int k = 0; k < g.streams; ++k) {
        auto t = registry->admit(ws(g.workspace));
        ASSERT_TRUE(t) << "setup stream " << k << " of workspace " << g.workspace;
        std::uint64_t at = g.activity + static_cast<std::uint64_t>(k);
        if (g.tie_first_two && k == 1) at = g.activity;
        t->last_activity()->store(at);
        live.push_back(std::move(*t));
      }
      for (int k = 0; k < g.marked; ++k) StreamRegistryTestAccess::mark(*registry, live[first + k].id());
    }
    // Setup admissions may themselves have marked streams under pressure: only this admission's marks count.
    std::set<std::uint64_t> before;
    for (const auto& t : live) {
      if (registry->reclaimed(t.id())) before.insert(t.id());
    }
    std::size_t lines_before = logs.count({cap_line});
    std::size_t count_before = registry->count(ws(c.admit));

    auto ticket = registry->admit(ws(c.admit));
    EXPECT_EQ(ticket.has_value(), c.admitted);

    std::vector<const StreamTicket*> marked;
    for (const auto& t : live) {
      if (registry->reclaimed(t.id()) && !before.count(t.id())) marked.push_back(&t);
    }
    ASSERT_EQ(marked.size(), static_cast<std::size_t>(c.newly_marked));
    std::multiset<int> got_ws, want_ws(c.marked_workspaces.begin(), c.marked_workspaces.end());
    for (auto* t : marked) got_ws.insert(t->workspace().bytes()[15]);
    EXPECT_EQ(got_ws, want_ws);
    if (ticket) {
      EXPECT_FALSE(registry->reclaimed(ticket->id())) << "the new stream is never its own victim";
      EXPECT_EQ(registry->count(ws(c.admit)), count_before + 1);
    } else {
      EXPECT_EQ(registry->count(ws(c.admit)), count_before);
    }
    if (c.marks_stalest) {
      // The displaced stream of the admitted workspace has the lowest activity among its unmarked streams.
      std::uint64_t lowest = UINT64_MAX;
      for (const auto& t : live) {
        if (t.workspace() == ws(c.admit) && !before.count(t.id())) lowest = std::min(lowest, t.last_activity()->load());
      }
      bool found = false;
      for (auto* t : marked) found = found || (t->workspace() == ws(c.admit) && t->last_activity()->load() == lowest);
      EXPECT_TRUE(found);
    }
    ASSERT_EQ(logs.count({cap_line}) - lines_before, static_cast<std::size_t>(c.info_lines));
    if (c.info_lines) {
      EXPECT_EQ(logs.count({cap_line, "workspace=\"" + ws(c.admit).to_string() + "\"", "cap=32"}), 1u);
    }
  }
}

TEST(StreamRegistry, IdsCountAndReleaseAndTheReclaimSignalIsRemembered) {
  auto registry = StreamRegistry::create();
  std::vector<StreamTicket> tickets;
  for (int i = 0; i < 3; ++i) tickets.push_back(std::move(*registry->admit(ws(1))));
  EXPECT_EQ(tickets[0].id(), 0u);
  EXPECT_EQ(tickets[2].id(), 2u);
  EXPECT_EQ(registry->count(ws(1)), 3u);
  tickets.clear();
  EXPECT_EQ(registry->count(ws(1)), 0u);
  EXPECT_EQ(registry->size(), 0u);
  EXPECT_EQ(registry->admit(ws(1))->id(), 3u) << "ids are never reused";
  EXPECT_EQ(StreamRegistry::create()->admit(ws(1))->id(), 0u) << "a fresh registry starts again";

  // The registry outlives its owner while a ticket holds it.
  auto held = registry->admit(ws(2));
  std::weak_ptr<StreamRegistry> weak = registry;
  registry.reset();
  EXPECT_FALSE(weak.expired());
  held.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(StreamRegistry, MillisSinceTheEpochSaturatesAtZero) {
  auto epoch = Clock::now();
  EXPECT_EQ(millis_since(epoch, epoch - std::chrono::seconds(5)), 0u);
  EXPECT_EQ(millis_since(epoch, epoch + std::chrono::milliseconds(1500) + std::chrono::microseconds(999)), 1500u);
}

}  // namespace
}  // namespace wardend::tunnel
