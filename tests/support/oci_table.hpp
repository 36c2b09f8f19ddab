// Which sets of a container backend's workspace table hold one id, for tests of the table's transitions.
#pragma once

#include <set>
#include <string>

#include "base/uuid.hpp"
#include "sandbox/oci/state.hpp"

namespace wardend::testing {

// The sets holding `id`, in declaration order, joined by commas: "admitted,opening" and so on.
inline std::string table_sets_of(sandbox::oci::OciBackend& backend, Uuid id) {
  return backend.with_table([&](const sandbox::oci::ContainerWorkspaceTable& t) {
    std::string out;
    auto add = [&](const std::set<Uuid>& set, const char* name) {
      if (!set.contains(id)) return;
      if (!out.empty()) out += ",";
      out += name;
    };
    add(t.admitted, "admitted");
    add(t.opening, "opening");
    add(t.live, "live");
    add(t.close_requested, "close_requested");
    add(t.closing, "closing");
    add(t.wedged, "wedged");
    return out;
  });
}

}  // namespace wardend::testing
