/*
 * Reads and writes a RuntimeReport as a JSON object with camelCase keys, with nested objects for
 * the error and the identifiers and a free-form telemetry object. Reading goes through
 * json::Reader::record, which hands each field to a callback with its index in a constant field
 * table, so every switch below must keep the order of its table. Writing emits members in that
 * same order, leaving out the error and identifiers objects when unset and the telemetry when
 * empty.
 */
#include "proto/report.hpp"

#include "base/json/write.hpp"

namespace wardend::proto {
namespace {

// Indexes 0 to 13 here are the case labels of read_report; inserting or reordering a name without
// renumbering the switch would store a field in the wrong member. The entries marked false are the
// ones the struct can do without: the two optional members, the telemetry map and occurrenceCount,
// which defaults to 1.
constexpr json::Field report_fields[] = {
    {"version"}, {"reportId"}, {"timestamp"},        {"severity"},           {"name"},
    {"module"},  {"message"},  {"runtime"},          {"layer"},              {"build"},
    {"error", false},          {"identifiers", false}, {"telemetry", false}, {"occurrenceCount", false}};
constexpr json::Shape report_shape{"struct RuntimeReport", report_fields};
constexpr json::Field error_fields[] = {{"type"}, {"message"}, {"stack", false}, {"fingerprint", false}};
constexpr json::Shape error_shape{"struct RuntimeReportError", error_fields};
constexpr json::Field identifier_fields[] = {{"workspaceId", false}};
constexpr json::Shape identifier_shape{"struct RuntimeReportIdentifiers", identifier_fields};

// Lets each optional string member come back as std::nullopt wherever r.optional yields no value,
// instead of going through r.string.
std::optional<std::string> optional_string(const json::Reader& r, const json::Value& v) {
  return r.optional(v, [&](const json::Value& x) { return r.string(x); });
}

RuntimeReportError read_error(const json::Reader& r, const json::Value& v) {
  RuntimeReportError e;
  r.record(v, error_shape, [&](std::size_t i, const json::Value& f) {
    switch (i) {
      case 0: e.type = r.string(f); break;
      case 1: e.message = r.string(f); break;
      case 2: e.stack = optional_string(r, f); break;
      case 3: e.fingerprint = optional_string(r, f); break;
    }
  });
  return e;
}

RuntimeReportIdentifiers read_identifiers(const json::Reader& r, const json::Value& v) {
  RuntimeReportIdentifiers ids;
  // The table holds one field, so the index is not looked at: every call is for workspaceId.
  r.record(v, identifier_shape, [&](std::size_t, const json::Value& f) { ids.workspace_id = optional_string(r, f); });
  return ids;
}

}  // namespace

void write_report(std::string& out, const RuntimeReport& report) {
  json::ObjectWriter w(out);
  w.member("version", report.version);
  w.member("reportId", report.report_id);
  w.member("timestamp", report.timestamp);
  w.member("severity", report.severity);
  w.member("name", report.name);
  w.member("module", report.module);
  w.member("message", report.message);
  w.member("runtime", report.runtime);
  w.member("layer", report.layer);
  w.member("build", report.build);
  if (report.error) {
    // The nested writer writes at the "error" key of the outer one's output; its end() closes that
    // object before the outer writer goes on to the next key.
    json::ObjectWriter ew(w.key("error"));
    ew.member("type", report.error->type);
    ew.member("message", report.error->message);
    ew.member("stack", report.error->stack);
    ew.member("fingerprint", report.error->fingerprint);
    ew.end();
  }
  if (report.identifiers) {
    json::ObjectWriter iw(w.key("identifiers"));
    iw.member("workspaceId", report.identifiers->workspace_id);
    iw.end();
  }
  if (!report.telemetry.empty()) {
    json::ObjectWriter tw(w.key("telemetry"));
    for (const auto& [key, value] : report.telemetry) json::write_value(tw.key(key), value, true);
    tw.end();
  }
  w.member("occurrenceCount", report.occurrence_count);
  w.end();
}

RuntimeReport read_report(const json::Reader& r, const json::Value& v) {
  // Starts from the struct's defaults, so occurrence_count stays 1 if its field is never passed to
  // the callback.
  RuntimeReport report;
  r.record(v, report_shape, [&](std::size_t i, const json::Value& f) {
    switch (i) {
      case 0: report.version = r.integer<std::uint8_t>(f); break;
      case 1: report.report_id = r.string(f); break;
      case 2: report.timestamp = r.string(f); break;
      case 3: report.severity = r.string(f); break;
      case 4: report.name = r.string(f); break;
      case 5: report.module = r.string(f); break;
      case 6: report.message = r.string(f); break;
      case 7: report.runtime = r.string(f); break;
      case 8: report.layer = r.string(f); break;
      case 9: report.build = r.string(f); break;
      case 10: report.error = r.optional(f, [&](const json::Value& x) { return read_error(r, x); }); break;
      case 11: report.identifiers = r.optional(f, [&](const json::Value& x) { return read_identifiers(r, x); }); break;
      case 12:
        // A key given twice keeps its later value.
        r.map(f, [&](const std::string& key, const json::Value& value) { report.telemetry[key] = value; });
        break;
      case 13: report.occurrence_count = r.integer<std::uint64_t>(f); break;
    }
  });
  return report;
}

}  // namespace wardend::proto
