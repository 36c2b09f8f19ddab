// A container backend's workspace table as tests see it: which stage and marks hold one id, and a way to put
// an id where a test needs it, through the table's own transitions.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.hpp"
#include "sandbox/oci/state.hpp"

namespace wardend::testing {

// The places holding `id`, joined by commas, in the order "admitted", "opening", "live", "looked_at",
// "close_requested", "closing", "wedged", "stranded".
inline std::string table_sets_of(const sandbox::oci::WorkspaceTable& t, Uuid id) {
  using Stage = sandbox::oci::WorkspaceTable::Stage;
  std::string out;
  auto add = [&](bool in, const char* name) {
    if (!in) return;
    if (!out.empty()) out += ",";
    out += name;
  };
  const auto stage = t.stage(id);
  add(t.admitted(id), "admitted");
  add(stage == Stage::opening, "opening");
  add(stage == Stage::live, "live");
  add(t.looked_at(id), "looked_at");
  add(t.close_requested(id), "close_requested");
  add(stage == Stage::closing, "closing");
  add(stage == Stage::wedged, "wedged");
  add(stage == Stage::stranded, "stranded");
  return out;
}

inline std::string table_sets_of(sandbox::oci::OciBackend& backend, Uuid id) {
  return backend.with_table([&](const sandbox::oci::WorkspaceTable& t) { return table_sets_of(t, id); });
}

// Brings `id` to each named place the way the daemon would: a stage ("opening", "live", "closing", "wedged",
// "stranded")
// through an open's admission and what follows it, then the marks ("admitted"; "close_requested": a close that
// found an open under way; "looked_at": a repeated open looks at the live id's container, a look the table
// keeps). Places no sequence of transitions reaches together are not asked for.
inline void place_in_table(sandbox::oci::WorkspaceTable& t, Uuid id, const std::vector<std::string>& places) {
  auto has = [&](std::string_view place) { return std::find(places.begin(), places.end(), place) != places.end(); };
  if (has("opening") || has("live") || has("closing") || has("wedged") || has("stranded")) {
    t.admit(id);
    t.opening(id);
    if (has("wedged")) t.wedged(id);
    if (has("stranded")) t.stranded(id);
    if (has("live") || has("closing")) t.opened(id);
  }
  if (has("looked_at")) t.looking(id);
  // Closing alone: the close came first, an open accepted after it waits. With "close_requested": the open was
  // accepted while the workspace was live and is told to close too.
  const bool close_first = has("closing") && !has("close_requested");
  if (close_first) t.closing(id);
  if (has("admitted")) t.admit(id);
  if (!close_first && (has("close_requested") || has("closing"))) t.closing(id);
}

inline void place_in_table(sandbox::oci::OciBackend& backend, Uuid id, const std::vector<std::string>& places) {
  backend.with_table([&](sandbox::oci::WorkspaceTable& t) { place_in_table(t, id, places); });
}

}  // namespace wardend::testing
