/*
 * Writes and reads ResourceMetrics as one JSON object. The writer emits all seven members in a
 * fixed order. The reader walks metrics_shape, which calls back once per field with its index, so
 * the order of metrics_fields must stay in step with the switch in read_metrics.
 */
#include "proto/metrics.hpp"

#include "base/json/write.hpp"

namespace wardend::proto {
namespace {

// The false flag is given only to the two members held in std::optional.
constexpr json::Field metrics_fields[] = {{"cpu_pct"},          {"mem_used_bytes"},         {"mem_total_bytes"},
                                          {"disk_free_bytes"},  {"running_workspaces"},     {"gpu_busy_pct", false},
                                          {"pull_floor_bytes", false}};
constexpr json::Shape metrics_shape{"struct ResourceMetrics", metrics_fields};

}  // namespace

void write_metrics(std::string& out, const ResourceMetrics& m) {
  json::ObjectWriter w(out);
  w.member("cpu_pct", m.cpu_pct);
  w.member("mem_used_bytes", m.mem_used_bytes);
  w.member("mem_total_bytes", m.mem_total_bytes);
  w.member("disk_free_bytes", m.disk_free_bytes);
  w.member("running_workspaces", m.running_workspaces);
  w.member("gpu_busy_pct", m.gpu_busy_pct);
  w.member("pull_floor_bytes", m.pull_floor_bytes);
  w.end();
}

ResourceMetrics read_metrics(const json::Reader& r, const json::Value& v) {
  ResourceMetrics m;
  r.record(v, metrics_shape, [&](std::size_t i, const json::Value& f) {
    switch (i) {
      // cpu_pct is read as a 32-bit float; the writer may have put null there for a value that is
      // not finite.
      case 0: m.cpu_pct = r.f32(f); break;
      case 1: m.mem_used_bytes = r.integer<std::uint64_t>(f); break;
      case 2: m.mem_total_bytes = r.integer<std::uint64_t>(f); break;
      case 3: m.disk_free_bytes = r.integer<std::uint64_t>(f); break;
      case 4: m.running_workspaces = r.integer<std::uint32_t>(f); break;
      // Each integer read names the member's exact type, so the range check follows it:
      // gpu_busy_pct is read as uint8_t, running_workspaces as uint32_t.
      case 5: m.gpu_busy_pct = r.optional(f, [&](const json::Value& x) { return r.integer<std::uint8_t>(x); }); break;
      case 6:
        m.pull_floor_bytes = r.optional(f, [&](const json::Value& x) { return r.integer<std::uint64_t>(x); });
        break;
    }
  });
  return m;
}

}  // namespace wardend::proto
