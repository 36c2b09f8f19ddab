// The container tier's tables, its table-changed notifier and its place in the backend variant.
#include "sandbox/oci/state.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/async/attempt.hpp"
#include "base/async/task.hpp"
#include "base/async/time.hpp"
#include "base/error.hpp"
#include "sandbox/backend.hpp"
#include "sandbox/oci/close.hpp"
#include "support/oci_table.hpp"
#include "support/coroutine.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace wardend::sandbox::oci {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const Uuid first_id = Uuid::parse("00000000-0000-4000-8000-000000000001");
const Uuid second_id = Uuid::parse("00000000-0000-4000-8000-000000000002");

std::string sets_of(OciBackend& backend, Uuid id) { return testing::table_sets_of(backend, id); }

// Brings `id` into each named set.
void place(OciBackend& backend, Uuid id, const std::vector<std::string>& sets) {
  testing::place_in_table(backend, id, sets);
}

std::shared_ptr<OciBackend> fresh_backend() { return std::make_shared<OciBackend>(OciSettings{}, UsernsBaseTable{}); }

// Every transition of the workspace table from every place an id can stand, the refused ones included: what
// it answers and where the id stands afterwards. Another id, live throughout, is never touched.
TEST(WorkspaceTable, EveryTransitionFromEveryPlace) {
  struct Row {
    std::vector<std::string> before;
    std::string transition;
    std::string answer;
    std::string after;
    bool full = false;  // every other slot of the table taken
  };
  const Row rows[] = {
      {{}, "admit", "", "admitted"},
      {{"admitted"}, "admit", "", "admitted"},
      {{"opening"}, "admit", "", "admitted,opening"},
      {{"opening", "close_requested"}, "admit", "", "admitted,opening"},  // the later open wins
      {{"live"}, "admit", "", "admitted,live"},
      {{"closing"}, "admit", "", "admitted,closing"},
      {{"wedged"}, "admit", "", "admitted,wedged"},
      {{"stranded"}, "admit", "", "admitted,stranded"},

      {{}, "opening", "admitted", "opening"},
      {{"admitted"}, "opening", "admitted", "opening"},
      {{"admitted"}, "opening", "full", "", true},
      {{"admitted", "close_requested"}, "opening", "full", "", true},
      {{"opening"}, "opening", "repeated", "opening"},
      {{"admitted", "opening"}, "opening", "repeated", "opening"},
      {{"opening", "close_requested"}, "opening", "repeated", "opening,close_requested"},
      {{"live"}, "opening", "repeated", "live"},
      {{"admitted", "live"}, "opening", "repeated", "live"},
      {{"closing"}, "opening", "wait_for_close", "closing"},
      {{"admitted", "closing"}, "opening", "wait_for_close", "admitted,closing"},
      {{"wedged"}, "opening", "wedged", "wedged"},
      {{"admitted", "wedged"}, "opening", "wedged", "wedged"},
      // The runtime could not be started for its delete: the open tries it first (a close meanwhile is the
      // open's), unless it has just tried and the runtime still could not be started.
      {{"stranded"}, "opening", "tear_down_first", "closing"},
      {{"admitted", "stranded"}, "opening", "tear_down_first", "admitted,closing"},
      {{"admitted", "stranded"}, "opening without retry", "stranded", "stranded"},
      {{"live"}, "opening without retry", "repeated", "live"},

      {{}, "opened", "refused", ""},
      {{"admitted"}, "opened", "refused", "admitted"},
      {{"opening"}, "opened", "live", "live"},
      {{"admitted", "opening"}, "opened", "live", "admitted,live"},
      {{"opening", "close_requested"}, "opened", "closing", "closing"},
      {{"live"}, "opened", "refused", "live"},
      {{"closing"}, "opened", "refused", "closing"},
      {{"wedged"}, "opened", "refused", "wedged"},
      {{"stranded"}, "opened", "refused", "stranded"},

      {{}, "closing", "nothing", ""},
      {{"admitted"}, "closing", "by_the_open", "admitted,close_requested"},
      {{"opening"}, "closing", "by_the_open", "opening,close_requested"},
      {{"live"}, "closing", "now", "closing"},
      {{"admitted", "live"}, "closing", "now", "admitted,close_requested,closing"},
      // Another teardown has it: this close is done when that one is.
      {{"closing"}, "closing", "behind_the_teardown", "closing"},
      // The open accepted behind the running close carries this later close out.
      {{"admitted", "closing"}, "closing", "by_the_open", "admitted,close_requested,closing"},
      // Its container may still run: the close fails at once and leaves it to the reconcile.
      {{"wedged"}, "closing", "wedged", "wedged"},
      {{"admitted", "wedged"}, "closing", "wedged", "admitted,wedged"},
      // Nothing was said of its container: the close tries the delete again.
      {{"stranded"}, "closing", "now", "closing"},
      {{"admitted", "stranded"}, "closing", "now", "admitted,close_requested,closing"},

      // A dead container's teardown: only a live id, and no close is requested of an open accepted meanwhile.
      {{}, "exited", "refused", ""},
      {{"admitted"}, "exited", "refused", "admitted"},
      {{"opening"}, "exited", "refused", "opening"},
      {{"live"}, "exited", "done", "closing"},
      {{"admitted", "live"}, "exited", "done", "admitted,closing"},
      {{"closing"}, "exited", "refused", "closing"},
      {{"wedged"}, "exited", "refused", "wedged"},
      {{"stranded"}, "exited", "refused", "stranded"},
      // The open that found it dead: marked admitted again, to build it anew once the teardown ends.
      {{"live"}, "exited by an open", "done", "admitted,closing"},
      {{"closing"}, "exited by an open", "refused", "closing"},
      // The exit scan takes it while a repeated open looks at its container: that open is the last request, and
      // is marked admitted again to build it anew once the teardown ends.
      {{"live", "looked_at"}, "exited", "done", "admitted,closing"},
      {{"live", "looked_at"}, "exited by an open", "done", "admitted,closing"},
      // A close that takes it meanwhile came after that open: the look ends, and nothing is left to build.
      {{"live", "looked_at"}, "closing", "now", "closing"},
      {{"live", "looked_at"}, "opening", "repeated", "live,looked_at"},
      // Only a live id is looked at.
      {{"live"}, "looking", "done", "live,looked_at"},
      {{"live", "looked_at"}, "looking", "done", "live,looked_at"},
      {{}, "looking", "refused", ""},
      {{"admitted"}, "looking", "refused", "admitted"},
      {{"opening"}, "looking", "refused", "opening"},
      {{"closing"}, "looking", "refused", "closing"},
      {{"wedged"}, "looking", "refused", "wedged"},
      {{"stranded"}, "looking", "refused", "stranded"},
      {{"live", "looked_at"}, "forget", "refused", "live,looked_at"},
      {{"live", "looked_at"}, "wedged", "refused", "live,looked_at"},

      {{}, "wedged", "refused", ""},
      {{"admitted"}, "wedged", "refused", "admitted"},
      {{"opening"}, "wedged", "done", "wedged"},
      {{"admitted", "opening", "close_requested"}, "wedged", "done", "wedged"},
      {{"live"}, "wedged", "refused", "live"},
      {{"closing"}, "wedged", "done", "wedged"},
      {{"admitted", "closing"}, "wedged", "done", "admitted,wedged"},
      {{"wedged"}, "wedged", "refused", "wedged"},
      {{"stranded"}, "wedged", "refused", "stranded"},

      {{}, "stranded", "refused", ""},
      {{"admitted"}, "stranded", "refused", "admitted"},
      {{"opening"}, "stranded", "done", "stranded"},
      {{"admitted", "opening", "close_requested"}, "stranded", "done", "stranded"},
      {{"live"}, "stranded", "refused", "live"},
      {{"closing"}, "stranded", "done", "stranded"},
      {{"admitted", "closing"}, "stranded", "done", "admitted,stranded"},
      {{"wedged"}, "stranded", "refused", "wedged"},
      {{"stranded"}, "stranded", "refused", "stranded"},

      // The reconcile takes only a stranded id for another delete.
      {{"stranded"}, "retry_teardown", "done", "closing"},
      {{"admitted", "stranded"}, "retry_teardown", "done", "admitted,closing"},
      {{}, "retry_teardown", "refused", ""},
      {{"live"}, "retry_teardown", "refused", "live"},
      {{"closing"}, "retry_teardown", "refused", "closing"},
      {{"wedged"}, "retry_teardown", "refused", "wedged"},

      {{}, "forget", "refused", ""},
      {{"admitted", "close_requested"}, "forget", "done", ""},
      {{"opening"}, "forget", "done", ""},
      {{"admitted", "opening", "close_requested"}, "forget", "done", ""},
      {{"live"}, "forget", "refused", "live"},
      {{"admitted", "live"}, "forget", "refused", "admitted,live"},
      {{"closing"}, "forget", "done", ""},
      {{"admitted", "closing"}, "forget", "done", "admitted"},
      {{"wedged"}, "forget", "done", ""},
      {{"admitted", "wedged"}, "forget", "done", "admitted"},
      {{"stranded"}, "forget", "done", ""},
  };
  using Stage = WorkspaceTable::Stage;
  using Admission = WorkspaceTable::Admission;
  using CloseStart = WorkspaceTable::CloseStart;
  auto done = [](bool changed) { return std::string(changed ? "done" : "refused"); };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.transition + " from " + ::testing::PrintToString(row.before) + (row.full ? " (full)" : ""));
    WorkspaceTable t;
    testing::place_in_table(t, second_id, {"live"});
    const std::size_t others = row.full ? WorkspaceTable::capacity : 1;
    for (std::size_t i = 1; i < others; ++i) {
      testing::place_in_table(t, Uuid::parse(fmt::format("00000000-0000-4000-8000-{:012x}", 0x1000 + i)), {"live"});
    }
    testing::place_in_table(t, first_id, row.before);
    ASSERT_EQ(testing::table_sets_of(t, first_id), fmt::format("{}", fmt::join(row.before, ",")));
    std::string answer;
    if (row.transition == "admit") {
      t.admit(first_id);
    } else if (row.transition == "opening" || row.transition == "opening without retry") {
      const Admission a = t.opening(first_id, row.transition == "opening");
      answer = a == Admission::admitted          ? "admitted"
               : a == Admission::repeated        ? "repeated"
               : a == Admission::wait_for_close  ? "wait_for_close"
               : a == Admission::wedged          ? "wedged"
               : a == Admission::tear_down_first ? "tear_down_first"
               : a == Admission::stranded        ? "stranded"
                                                 : "full";
    } else if (row.transition == "opened") {
      const auto stage = t.opened(first_id);
      answer = !stage ? "refused" : *stage == Stage::live ? "live" : *stage == Stage::closing ? "closing" : "other";
    } else if (row.transition == "closing") {
      const CloseStart c = t.closing(first_id);
      answer = c == CloseStart::now                   ? "now"
               : c == CloseStart::by_the_open         ? "by_the_open"
               : c == CloseStart::behind_the_teardown ? "behind_the_teardown"
               : c == CloseStart::wedged              ? "wedged"
                                                      : "nothing";
    } else if (row.transition == "exited" || row.transition == "exited by an open") {
      answer = done(t.exited(first_id, row.transition == "exited by an open"));
    } else if (row.transition == "looking") {
      answer = done(t.looking(first_id) != nullptr);
    } else if (row.transition == "wedged") {
      answer = done(t.wedged(first_id));
    } else if (row.transition == "stranded") {
      answer = done(t.stranded(first_id));
    } else if (row.transition == "retry_teardown") {
      answer = done(t.retry_teardown(first_id));
    } else {
      answer = done(t.forget(first_id));
    }
    EXPECT_EQ(answer, row.answer);
    EXPECT_EQ(testing::table_sets_of(t, first_id), row.after);
    EXPECT_EQ(testing::table_sets_of(t, second_id), "live");
    EXPECT_EQ(t.count(), others + (t.stage(first_id) ? 1 : 0));
  }
}

// A repeated open's look at a live workspace's container ends as exited only when the exit scan took the
// workspace while it lasted; a look that ended before leaves no mark of an open behind.
TEST(WorkspaceTable, ALookEndsAsExitedOnlyWhenTheExitScanTookTheWorkspaceMeanwhile) {
  struct Row {
    const char* name;
    std::vector<std::string> steps;  // "look", "second look", "exited", "close", "end"
    std::string ended;               // how each look ended, in order: "exited" or "not"
    std::string after;
  };
  const Row rows[] = {
      {"nothing happened", {"look", "end"}, "not", "live"},
      {"the exit scan took it", {"look", "exited", "end"}, "exited", "admitted,closing"},
      {"the exit scan took it, two opens looking", {"look", "second look", "exited", "end"}, "exited,exited",
       "admitted,closing"},
      {"a close took it", {"look", "close", "end"}, "not", "closing"},
      {"the exit scan took it after the look ended", {"look", "end", "exited"}, "not", "closing"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WorkspaceTable t;
    testing::place_in_table(t, first_id, {"live"});
    std::vector<std::shared_ptr<WorkspaceTable::Look>> looks;
    std::vector<std::string> ended;
    for (const auto& step : row.steps) {
      if (step == "look" || step == "second look") {
        looks.push_back(t.looking(first_id));
        ASSERT_NE(looks.back(), nullptr);
      } else if (step == "exited") {
        EXPECT_TRUE(t.exited(first_id, false));
      } else if (step == "close") {
        EXPECT_EQ(t.closing(first_id), WorkspaceTable::CloseStart::now);
      } else {
        for (const auto& look : looks) ended.push_back(t.look_ended(first_id, look) ? "exited" : "not");
      }
    }
    EXPECT_EQ(fmt::format("{}", fmt::join(ended, ",")), row.ended);
    EXPECT_EQ(testing::table_sets_of(t, first_id), row.after);
  }
}

// A close handed to an open ends as that open's teardown did, or as its request went without one: a sequence of
// transitions, the close's end taken where it is handed over (the first "close"), and how it stands afterwards.
TEST(WorkspaceTable, AHandedCloseEndsAsTheTeardownOfTheOpenThatTookItOn) {
  struct Row {
    const char* name;
    std::vector<std::string> steps;
    std::string end;  // "running", "ok" or "failed"
  };
  const std::vector<Row> rows = {
      {"the open still runs", {"admit", "opening", "close"}, "running"},
      {"the open started the container and is tearing it down", {"admit", "opening", "close", "opened"}, "running"},
      {"the open's teardown completed", {"admit", "opening", "close", "opened", "forget"}, "ok"},
      {"the open's teardown left the workspace wedged", {"admit", "opening", "close", "opened", "wedged"}, "failed"},
      {"the open failed, nothing of it left", {"admit", "opening", "close", "forget"}, "ok"},
      {"the open failed with a container that will not delete", {"admit", "opening", "close", "wedged"}, "failed"},
      {"the open failed with a container the runtime could not be started to delete",
       {"admit", "opening", "close", "stranded"}, "failed"},
      {"a later open overrode the close", {"admit", "opening", "close", "admit"}, "ok"},
      {"handed before the open's admission, which found the table full", {"admit", "close", "full"}, "ok"},
      // A close runs while an open waits behind it; this later close is that open's to carry out.
      {"the earlier close completed, the open behind it not yet admitted",
       {"live", "admit", "close now", "close", "forget"}, "running"},
      {"the open behind the earlier close tore the container down again",
       {"live", "admit", "close now", "close", "forget", "opening", "opened", "forget"}, "ok"},
      {"the earlier close left the workspace wedged: the open behind it is refused",
       {"live", "admit", "close now", "close", "wedged", "opening"}, "failed"},
      // The earlier close could not start the runtime: the open behind it deletes the container first, then
      // builds it and carries this later close out.
      {"the open behind the earlier close deleted the stranded container, built it and tore it down",
       {"live", "admit", "close now", "close", "stranded", "opening", "forget", "opening", "opened", "forget"}, "ok"},
      {"the open behind the earlier close could still not start the runtime: it is refused",
       {"live", "admit", "close now", "close", "stranded", "opening", "stranded", "opening without retry"}, "failed"},
      // A close that came while another teardown (the exit scan's, the stop's) had the workspace, no open behind it.
      {"the teardown under way still runs", {"live", "close now", "close behind"}, "running"},
      {"the teardown under way completed", {"live", "close now", "close behind", "forget"}, "ok"},
      {"the teardown under way left the workspace wedged", {"live", "close now", "close behind", "wedged"}, "failed"},
      // A repeated open found the container dead and tears it down to build it again; a close comes meanwhile.
      // The close came last: the open carries it out, whatever its own build does.
      {"the dead container's teardown still runs", {"live", "admit", "opening", "exited by the open", "close"},
       "running"},
      {"the dead container's teardown ended, the open not yet admitted again",
       {"live", "admit", "opening", "exited by the open", "close", "forget"}, "running"},
      {"the open built it again and tore it down", {"live", "admit", "opening", "exited by the open", "close",
                                                    "forget", "opening", "opened", "forget"}, "ok"},
      {"the open built it again and its teardown wedged",
       {"live", "admit", "opening", "exited by the open", "close", "forget", "opening", "opened", "wedged"}, "failed"},
      {"the open's build failed, nothing of it left",
       {"live", "admit", "opening", "exited by the open", "close", "forget", "opening", "forget"}, "ok"},
      {"the dead container's teardown wedged: the open is refused",
       {"live", "admit", "opening", "exited by the open", "close", "wedged", "opening"}, "failed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WorkspaceTable t;
    std::shared_ptr<WorkspaceTable::CloseEnd> end;
    for (const auto& step : row.steps) {
      if (step == "live") {
        testing::place_in_table(t, first_id, {"live"});
      } else if (step == "admit") {
        t.admit(first_id);
      } else if (step == "opening") {
        t.opening(first_id);
      } else if (step == "full") {
        for (std::size_t i = 0; i < WorkspaceTable::capacity; ++i) {
          testing::place_in_table(t, Uuid::parse(fmt::format("00000000-0000-4000-8000-{:012x}", 0x1000 + i)),
                                  {"live"});
        }
        EXPECT_EQ(t.opening(first_id), WorkspaceTable::Admission::full);
      } else if (step == "opened") {
        t.opened(first_id);
      } else if (step == "exited by the open") {
        EXPECT_TRUE(t.exited(first_id, true));
      } else if (step == "close now") {
        EXPECT_EQ(t.closing(first_id), WorkspaceTable::CloseStart::now);
      } else if (step == "close") {
        EXPECT_EQ(t.closing(first_id), WorkspaceTable::CloseStart::by_the_open);
        end = t.requested_close(first_id);
      } else if (step == "close behind") {
        EXPECT_EQ(t.closing(first_id), WorkspaceTable::CloseStart::behind_the_teardown);
        end = t.teardown_end(first_id);
      } else if (step == "wedged") {
        EXPECT_TRUE(t.wedged(first_id));
      } else if (step == "stranded") {
        EXPECT_TRUE(t.stranded(first_id));
      } else if (step == "opening without retry") {
        t.opening(first_id, false);
      } else {
        EXPECT_TRUE(t.forget(first_id));
      }
    }
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(!end->ended ? "running" : end->failed ? "failed" : "ok", row.end);
  }
}

// What the stop's sweep is told of this run's own, once the stop's closes have ended: each id by its stage.
TEST(WorkspaceTable, TheStopsSweepIsToldWhatThisRunLeftOfEachWorkspace) {
  struct Row {
    std::vector<std::string> places;
    std::optional<OwnLeftover> told;
  };
  const Row rows[] = {
      {{"wedged"}, OwnLeftover::wedged},
      {{"admitted", "wedged"}, OwnLeftover::wedged},
      // An open the stop cut short, a close handed to it included.
      {{"opening"}, OwnLeftover::unfinished_open},
      {{"opening", "close_requested"}, OwnLeftover::unfinished_open},
      // A teardown the stop cut short: the exit scan's, a close's, one with an open waiting behind it.
      {{"closing"}, OwnLeftover::unfinished_teardown},
      {{"admitted", "closing"}, OwnLeftover::unfinished_teardown},
      {{"stranded"}, OwnLeftover::unfinished_teardown},
      {{"live"}, std::nullopt},
      {{"admitted"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.places));
    WorkspaceTable t;
    testing::place_in_table(t, first_id, row.places);
    testing::place_in_table(t, second_id, {"wedged"});
    const OwnWorkspaces own = own_leftovers(t);
    EXPECT_EQ(own.contains(first_id) ? std::optional(own.at(first_id)) : std::nullopt, row.told);
    EXPECT_EQ(own.at(second_id), OwnLeftover::wedged);
    EXPECT_EQ(own.size(), row.told ? 2u : 1u);
  }
}

TEST(ContainerTable, OperationsMoveIdsBetweenSetsAndKeepTheirMarks) {
  constexpr std::string_view deferral = "close requested during open; deferred to the open";
  struct Row {
    std::vector<std::string> before;
    int result;
    std::string after;
  };
  const Row rows[] = {
      {{"live"}, 0, "closing"},
      // An open accepted for an id that is still live: the close runs now and the open is told to close too.
      {{"live", "admitted"}, 0, "admitted,close_requested,closing"},
      {{"opening"}, 1, "opening,close_requested"},
      {{"admitted"}, 1, "admitted,close_requested"},
      {{"closing"}, 3, "closing"},
      // A close while an earlier close runs and an open waits behind it: the open carries this one out.
      {{"closing", "admitted"}, 1, "admitted,close_requested,closing"},
      {{"wedged"}, 4, "wedged"},
      {{}, 2, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.before));
    auto direct = fresh_backend();
    place(*direct, first_id, row.before);
    EXPECT_EQ(direct->remove_live_workspace(first_id), row.result);
    EXPECT_EQ(sets_of(*direct, first_id), row.after);

    // The close through `begin_container_close`: the same change, true only for a close that runs now, and the
    // deferral told only when the open takes the close over.
    auto through_close = fresh_backend();
    place(*through_close, first_id, row.before);
    wardend::testing::LogCapture logs;
    EXPECT_EQ(through_close->begin_container_close(first_id), row.result == 0);
    EXPECT_EQ(sets_of(*through_close, first_id), row.after);
    auto told = logs.matching({"INFO", "daemon_sandbox::oci", deferral, first_id.to_string()});
    EXPECT_EQ(told.size(), row.result == 1 ? 1u : 0u);
    EXPECT_EQ(logs.lines.size(), told.size());
  }

  auto backend = fresh_backend();
  // A failed open clears every trace of itself, its open-network mark included.
  place(*backend, first_id, {"admitted", "opening", "close_requested"});
  EXPECT_EQ(backend->claim_open_net(first_id), std::nullopt);
  EXPECT_EQ(backend->claim_open_net(second_id), first_id);  // one open-network workspace at a time
  backend->clear_opening_state(first_id);
  EXPECT_EQ(sets_of(*backend, first_id), "");
  EXPECT_FALSE(backend->is_open_net(first_id));

  // An incomplete teardown parks the id as wedged with its open-network mark; a complete one drops both.
  place(*backend, first_id, {"closing"});
  place(*backend, second_id, {"closing"});
  EXPECT_EQ(backend->claim_open_net(first_id), std::nullopt);
  backend->forget_workspace(first_id, false);
  EXPECT_EQ(sets_of(*backend, first_id), "wedged");
  EXPECT_TRUE(backend->is_open_net(first_id));
  backend->remove_open_net(first_id);
  EXPECT_EQ(backend->claim_open_net(second_id), std::nullopt);
  backend->forget_workspace(second_id, true);
  EXPECT_EQ(sets_of(*backend, second_id), "");
  EXPECT_FALSE(backend->is_open_net(second_id));

  // Live ids list live workspaces alone; the capacity count takes every state that holds a container.
  auto counted = fresh_backend();
  std::vector<Uuid> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(Uuid::parse(fmt::format("00000000-0000-4000-8000-00000000010{}", i)));
  place(*counted, ids[0], {"live"});
  place(*counted, ids[1], {"live"});
  place(*counted, ids[2], {"opening", "admitted"});
  place(*counted, ids[3], {"closing"});
  place(*counted, ids[4], {"wedged"});
  place(*counted, ids[5], {"admitted"});  // not yet through the open's admission: holds nothing
  EXPECT_EQ(counted->live_workspace_ids(), (std::vector<Uuid>{ids[0], ids[1]}));
  EXPECT_EQ(counted->live_workspace_count(), 2u);
  EXPECT_EQ(counted->workspace_count(), 5u);
  EXPECT_TRUE(counted->is_live_workspace(ids[0]));
  for (int i = 2; i < 6; ++i) EXPECT_FALSE(counted->is_live_workspace(ids[i]));

  // Image holds: one entry per holding workspace, so one image held twice is listed twice.
  auto holds = fresh_backend();
  EXPECT_TRUE(holds->held_image_keys().empty());
  holds->hold_image(first_id, "aaaa");
  holds->hold_image(second_id, "aaaa");
  EXPECT_EQ(holds->held_image_keys(), (std::vector<std::string>{"aaaa", "aaaa"}));
  holds->release_image_hold(first_id);
  holds->release_image_hold(first_id);  // absent: no effect
  EXPECT_EQ(holds->held_image_keys(), std::vector<std::string>{"aaaa"});
}

// A cgroup noted for two workspaces is shared for each while both hold it, and the one's alone again once the
// other has left it; a workspace with no cgroup noted has none asked.
TEST(ContainerTable, ACgroupNotedForTwoWorkspacesIsSharedWhileBothHoldIt) {
  auto backend = fresh_backend();
  const Uuid third_id = Uuid::parse("00000000-0000-4000-8000-000000000003");
  auto asked = [&](Uuid id) {
    auto cgroup = backend->asked_cgroup(id);
    return cgroup ? fmt::format("{} {}", cgroup->path, cgroup->shared ? "shared" : "alone") : std::string("none");
  };
  backend->note_cgroup(first_id, "/tarnwick/team-a");
  EXPECT_EQ(asked(first_id), "/tarnwick/team-a alone");
  backend->note_cgroup(second_id, "/tarnwick/team-a");
  backend->note_cgroup(third_id, "/tarnwick/team-b");
  EXPECT_EQ(asked(first_id), "/tarnwick/team-a shared");
  EXPECT_EQ(asked(second_id), "/tarnwick/team-a shared");
  EXPECT_EQ(asked(third_id), "/tarnwick/team-b alone");
  backend->leave_cgroup(second_id, {});
  EXPECT_EQ(asked(first_id), "/tarnwick/team-a alone");
  EXPECT_EQ(asked(second_id), "none");
}

class ContainerTableWaits : public ::testing::Test {
 protected:
  async::Runtime rt{4};
};

TEST_F(ContainerTableWaits, AForgetBetweenTheCheckAndTheWaitIsNotMissedAndWakesEveryWaiter) {
  wardend::testing::run(rt, []() -> asio::awaitable<void> {
    auto backend = fresh_backend();
    place(*backend, first_id, {"closing"});

    // The waiter's order: ticket, look, wait. The forget lands between the look and the wait.
    auto ticket = backend->table_changed().prepare();
    bool closing = backend->with_table(
        [](const WorkspaceTable& t) { return t.stage(first_id) == WorkspaceTable::Stage::closing; });
    EXPECT_TRUE(closing);
    backend->forget_workspace(first_id, true);
    auto woke = co_await async::within(10s, backend->table_changed().wait(ticket));
    EXPECT_TRUE(woke);

    // Several opens waiting on closes are all woken by one forget, whichever id it was for; one that gives up
    // (cancelled) leaves the others waiting.
    place(*backend, first_id, {"closing"});
    auto ex = co_await asio::this_coro::executor;
    std::atomic<int> woken{0};
    auto waiter = [](std::shared_ptr<OciBackend> b, async::Broadcast::Ticket t, std::atomic<int>& n) -> asio::awaitable<void> {
      co_await b->table_changed().wait(t);
      ++n;
    };
    auto current = backend->table_changed().prepare();
    std::vector<async::Task> waiters;
    for (int i = 0; i < 3; ++i) waiters.push_back(async::Task::spawn(ex, waiter(backend, current, woken)));
    auto gives_up = co_await async::within(20ms, backend->table_changed().wait(current));
    EXPECT_FALSE(gives_up);
    EXPECT_EQ(woken.load(), 0);
    backend->forget_workspace(second_id, true);  // not even closing: still a wake-up
    for (auto& w : waiters) co_await w.join();
    EXPECT_EQ(woken.load(), 3);
  }());
}

// The closes the run loop begins are answered in the order begun: one with nothing to close at once, one handed
// to the open once that open's teardown has ended, failed when it left the workspace wedged. The stop's own
// closes keep nothing. A close that comes while another teardown has the workspace (the exit scan's) is
// answered once that teardown has ended, as it ended.
TEST_F(ContainerTableWaits, AHandedCloseIsAnsweredInTurnOnceItsOpenHasTornTheContainerDown) {
  wardend::testing::run(rt, []() -> asio::awaitable<void> {
    // No SCOPED_TRACE here: its trace is the thread's, and the coroutine may resume on another.
    for (int round = 0; round < 2; ++round) {
      const bool wedges = round == 1;
      auto backend = fresh_backend();
      auto ex = co_await asio::this_coro::executor;
      EXPECT_FALSE(backend->begin_requested_close(first_id));  // nothing to close
      place(*backend, first_id, {"admitted", "opening"});
      EXPECT_FALSE(backend->begin_requested_close(first_id));  // handed to the open
      EXPECT_FALSE(backend->begin_container_close(first_id));  // the stop's: kept for nobody

      auto nothing = co_await async::attempt(outcome_of_handed_close(backend, first_id));
      EXPECT_FALSE(nothing.failed());
      // The handed close's answer: 0 not yet, 1 ok, 2 failed.
      std::atomic<int> answer{0};
      auto await_handed = [](std::shared_ptr<OciBackend> b, std::atomic<int>& out) -> asio::awaitable<void> {
        auto handed = co_await async::attempt(outcome_of_handed_close(b, first_id));
        out = handed.failed() ? 2 : 1;
      };
      auto handed = async::Task::spawn(ex, await_handed(backend, answer));
      auto early = co_await async::within(20ms, handed.join());
      EXPECT_FALSE(early) << "answered while the open still ran";
      backend->with_table([](WorkspaceTable& t) { t.opened(first_id); });
      backend->forget_workspace(first_id, !wedges);
      co_await handed.join();
      EXPECT_EQ(answer.load(), wedges ? 2 : 1) << (wedges ? "the teardown wedged" : "the teardown completed");
      // None kept any more: a close taken now had nothing to close.
      auto none = co_await async::attempt(outcome_of_handed_close(backend, first_id));
      EXPECT_FALSE(none.failed());

      // Behind the exit scan's teardown: taken out of the table as a live workspace, then a close comes.
      auto scanned = fresh_backend();
      place(*scanned, first_id, {"live"});
      EXPECT_TRUE(scanned->with_table([](WorkspaceTable& t) {
        return t.closing(first_id) == WorkspaceTable::CloseStart::now;
      }));
      EXPECT_FALSE(scanned->begin_requested_close(first_id));
      std::atomic<int> behind{0};
      auto waiting = async::Task::spawn(ex, await_handed(scanned, behind));
      auto before_the_end = co_await async::within(20ms, waiting.join());
      EXPECT_FALSE(before_the_end) << "answered while the teardown under way still ran";
      scanned->forget_workspace(first_id, !wedges);
      co_await waiting.join();
      EXPECT_EQ(behind.load(), wedges ? 2 : 1) << (wedges ? "the teardown wedged" : "the teardown completed");
      if (!wedges) continue;
      // A later close of the wedged workspace: failed at once, saying so, and the workspace stays wedged.
      EXPECT_FALSE(scanned->begin_requested_close(first_id));
      auto again = co_await async::attempt(outcome_of_handed_close(scanned, first_id));
      EXPECT_TRUE(again.failed());
      EXPECT_THAT(error_message(again.error), ::testing::HasSubstr("is wedged: an earlier teardown could not delete"));
      EXPECT_EQ(sets_of(*scanned, first_id), "wedged");
    }
  }());
}

TEST(ContainerBackend, AnswersAsTheContainerTierAndRunsItsOpen) {
  wardend::testing::TempDir dir;
  OciSettings settings;
  settings.bundles_dir = dir / "bundles";
  settings.rootfs = dir / "missing-rootfs";
  auto backend = make_oci_backend(std::move(settings), UsernsBaseTable{});
  EXPECT_EQ(isolation_tier(*backend), proto::IsolationTier::Container);

  try {
    wardend::testing::run_coroutine(open_workspace(backend, OpenRequest{first_id, std::nullopt, std::nullopt, {}}));
    ADD_FAILURE() << "the open went through";
  } catch (const BackendError& e) {
    // The container open runs (and fails on a tier with no root filesystem), and takes its marks back.
    EXPECT_EQ(e.kind(), BackendError::Kind::Process);
    EXPECT_EQ(e.open_failure_code(), proto::OpenFailureCode::RuntimeError);
  }
  EXPECT_EQ(sets_of(*std::get<std::shared_ptr<OciBackend>>(backend->tier), first_id), "");

  auto& tier = *std::get<std::shared_ptr<OciBackend>>(backend->tier);
  // A close that overtakes an admitted open is the open's to do; the run loop spawns nothing.
  admit_open(*backend, first_id);
  EXPECT_EQ(sets_of(tier, first_id), "admitted");
  EXPECT_FALSE(begin_close(*backend, first_id));
  EXPECT_EQ(sets_of(tier, first_id), "admitted,close_requested");
  tier.clear_opening_state(first_id);

  // A live workspace: listed and counted, closed now, and gone with its open-network mark after the close.
  place(tier, second_id, {"live"});
  EXPECT_EQ(tier.claim_open_net(second_id), std::nullopt);
  EXPECT_EQ(live_workspace_ids(*backend), std::vector<Uuid>{second_id});
  EXPECT_EQ(workspace_count(*backend), 1u);
  ASSERT_TRUE(begin_close(*backend, second_id));
  wardend::testing::run_coroutine(close_workspace(backend, second_id));
  EXPECT_EQ(sets_of(tier, second_id), "");
  EXPECT_FALSE(tier.is_open_net(second_id));
  EXPECT_TRUE(live_workspace_ids(*backend).empty());
  EXPECT_FALSE(begin_close(*backend, second_id));  // a second close is dropped

  // The stop sweep closes what is live and leaves an opening workspace to its open, told to close.
  place(tier, first_id, {"live"});
  place(tier, second_id, {"opening"});
  {
    wardend::testing::LogCapture logs;
    wardend::testing::run_coroutine(close_all_workspaces(backend));
    EXPECT_EQ(logs.matching({"closing every workspace before the daemon stops", "workspaces=2"}).size(), 1u);
  }
  EXPECT_EQ(sets_of(tier, first_id), "");
  EXPECT_EQ(sets_of(tier, second_id), "opening,close_requested");

  // Nothing to reap or reconcile before the runtime is driven; a dial of a workspace that is not live is
  // silently absent.
  for (auto& candidate : exit_candidates(*backend)) {
    EXPECT_FALSE(wardend::testing::run_coroutine(take_down_exited_workspace(backend, std::move(candidate))));
  }
  wardend::testing::run_coroutine(reconcile_workspaces(backend));
  wardend::testing::LogCapture logs("trace");
  auto stream = wardend::testing::run_coroutine(dial_workspace(backend, second_id));
  EXPECT_FALSE(stream);
  EXPECT_TRUE(logs.lines.empty());
}

}  // namespace
}  // namespace wardend::sandbox::oci
