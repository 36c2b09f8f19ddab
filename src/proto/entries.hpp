// Member writers shared by the control messages and the policy.
#pragma once

#include <cstdint>

#include "base/json/write.hpp"
#include "base/uuid.hpp"

namespace wardend::proto {

// "ts": signed decimal seconds.
inline void write_ts_entry(json::ObjectWriter& w, std::int64_t ts) { w.member("ts", ts); }
// "workspace": the 36-character UUID.
inline void write_workspace_entry(json::ObjectWriter& w, const Uuid& workspace) { w.member("workspace", workspace); }

}  // namespace wardend::proto
