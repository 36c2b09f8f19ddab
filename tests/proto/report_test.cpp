/*
 * Checks the JSON forms of ResourceMetrics and RuntimeReport. Writing must give the exact expected
 * text, with members in a fixed order and optional ones left out when empty. Reading must accept
 * unknown members, nulls for optionals and positional arrays, and it must refuse wrong types,
 * out-of-range integers, missing or repeated members and short arrays. The templated helpers take
 * the reader function as a parameter, so one read call and one refusal call serve both types. The
 * two write overloads pick write_metrics or write_report by argument type.
 */
#include "proto/report.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json/write.hpp"
#include "proto/metrics.hpp"
#include "support/samples.hpp"

namespace wardend::proto {
namespace {

// T names the result type, which is not deduced from the arguments, so callers write
// read_as<ResourceMetrics>(text, read_metrics).
template <class T, class Read>
T read_as(std::string_view text, Read read) {
  return json::read_text(text, false, read);
}

// Returns the message of the error raised while reading `text` with `read`; the decoded value
// itself is discarded.
template <class Read>
std::string refusal(std::string_view text, Read read) {
  return testing::refusal([&] { json::read_text(text, false, read); });
}

std::string write(const ResourceMetrics& m) {
  std::string out;
  write_metrics(out, m);
  return out;
}

std::string write(const RuntimeReport& r) {
  std::string out;
  write_report(out, r);
  return out;
}

// These four required members come between cpu_pct and the optional ones in every metrics text.
// They carry the values 1 to 4 that the tests construct and expect back.
constexpr std::string_view base_metrics =
    R"("mem_used_bytes":1,"mem_total_bytes":2,"disk_free_bytes":3,"running_workspaces":4)";

// Each case varies cpu and the two optional members; the other members stay fixed.
TEST(Metrics, WrittenInDeclarationOrderWithTheShortestCpuForm) {
  struct Case {
    float cpu;
    std::optional<std::uint8_t> gpu;
    std::optional<std::uint64_t> floor;
    std::string wire;
  };
  // Non-finite cpu values are written as null, which reading refuses as an f32 (see Refusals), so
  // those cases are not read back.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // A cpu of 0 writes as 0.0 and 0.1f as 0.1, the shortest text that names the same float. Absent
  // optionals are omitted, and a u8 of 255 and a u64 beyond 32 bits are written in full.
  const Case cases[] = {
      {0.0f, {}, {}, R"({"cpu_pct":0.0,)" + std::string(base_metrics) + "}"},
      {37.5f, 255, 42949672960,
       R"({"cpu_pct":37.5,)" + std::string(base_metrics) + R"(,"gpu_busy_pct":255,"pull_floor_bytes":42949672960})"},
      {0.1f, {}, 7, R"({"cpu_pct":0.1,)" + std::string(base_metrics) + R"(,"pull_floor_bytes":7})"},
      {nan, {}, {}, R"({"cpu_pct":null,)" + std::string(base_metrics) + "}"},
      {inf, {}, {}, R"({"cpu_pct":null,)" + std::string(base_metrics) + "}"},
      {-inf, {}, {}, R"({"cpu_pct":null,)" + std::string(base_metrics) + "}"},
  };
  for (const auto& c : cases) {
    // The values are given by position: cpu, the four values 1 to 4 that base_metrics writes, then
    // the two optionals.
    ResourceMetrics m{c.cpu, 1, 2, 3, 4, c.gpu, c.floor};
    EXPECT_EQ(write(m), c.wire);
    // Only finite cpu values can be read back, because null is refused for f32.
    if (std::isfinite(c.cpu)) {
      EXPECT_EQ(read_as<ResourceMetrics>(c.wire, read_metrics), m);
    }
  }
}

// An integer cpu reads as a float, and 1e40 overflows f32 to infinity. 0.30000001 reads as 0.3f.
// Unknown members and nulls for optionals are accepted in any position, and the array form may
// omit the two trailing optionals or give them as null.
TEST(Metrics, ReadingRules) {
  struct Case {
    std::string text;
    float cpu;
  };
  const Case cases[] = {
      {R"({"cpu_pct":5,)" + std::string(base_metrics) + "}", 5.0f},
      {R"({"cpu_pct":1e40,)" + std::string(base_metrics) + "}", std::numeric_limits<float>::infinity()},
      {R"({"x":[],)" + std::string(base_metrics) + R"(,"cpu_pct":0.30000001,"gpu_busy_pct":null,"pull_floor_bytes":null})",
       0.3f},
      {R"([2.5,1,2,3,4])", 2.5f},
      {R"([2.5,1,2,3,4,null,null])", 2.5f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ResourceMetrics m = read_as<ResourceMetrics>(c.text, read_metrics);
    EXPECT_EQ(m.cpu_pct, c.cpu);
    EXPECT_EQ(m.running_workspaces, 4u);
    EXPECT_FALSE(m.gpu_busy_pct);
    EXPECT_FALSE(m.pull_floor_bytes);
  }
  // This is kept apart from the table, which expects gpu_busy_pct to be absent in every case.
  std::string with_gpu = R"({"cpu_pct":1,)" + std::string(base_metrics) + R"(,"gpu_busy_pct":255})";
  EXPECT_EQ(read_as<ResourceMetrics>(with_gpu, read_metrics).gpu_busy_pct, 255);
}

// The refused cases are a null or string cpu, an integer beyond u8 or u32, a negative u64, a
// missing or repeated member, a three-element array and a bare number.
TEST(Metrics, Refusals) {
  std::string b(base_metrics);
  struct Case {
    std::string text;
    std::string_view starts;
  };
  const Case cases[] = {
      {R"({"cpu_pct":null,)" + b + "}", "invalid type: null, expected f32"},
      {R"({"cpu_pct":"1",)" + b + "}", "invalid type: string \"1\", expected f32"},
      {R"({"cpu_pct":1,)" + b + R"(,"gpu_busy_pct":256})", "invalid value: integer `256`, expected u8"},
      {R"({"cpu_pct":1,"mem_used_bytes":1,"mem_total_bytes":2,"disk_free_bytes":3,"running_workspaces":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"cpu_pct":1,"mem_used_bytes":-1,"mem_total_bytes":2,"disk_free_bytes":3,"running_workspaces":4})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"cpu_pct":1,"mem_used_bytes":1,"mem_total_bytes":2,"disk_free_bytes":3})",
       "missing field `running_workspaces`"},
      {R"({"cpu_pct":1,"cpu_pct":1,)" + b + "}", "duplicate field `cpu_pct`"},
      {R"([1,2,3])", "invalid length 3, expected struct ResourceMetrics with 7 elements"},
      {R"(7)", "invalid type: integer `7`, expected struct ResourceMetrics"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string message = refusal(c.text, read_metrics);
    // Only the start of the message is compared here; the position suffix is not checked.
    EXPECT_EQ(message.substr(0, c.starts.size()), c.starts) << message;
  }
}


// The sample report must round-trip byte for byte. A default report with only its id set writes
// every required member, including empty strings, version 1 and occurrenceCount 1, and leaves out
// error, identifiers and telemetry.
TEST(Reports, WrittenToTheByteAndReadBack) {
  EXPECT_EQ(write(testing::sample_report()), testing::sample_report_json);
  RuntimeReport back = read_as<RuntimeReport>(testing::sample_report_json, read_report);
  EXPECT_EQ(write(back), testing::sample_report_json);

  RuntimeReport bare;
  bare.report_id = "r";
  std::string bare_wire =
      R"({"version":1,"reportId":"r","timestamp":"","severity":"","name":"","module":"","message":"","runtime":"",)"
      R"("layer":"","build":"","occurrenceCount":1})";
  EXPECT_EQ(write(bare), bare_wire);
  EXPECT_EQ(read_as<RuntimeReport>(bare_wire, read_report), bare);
}

// Each case reads `text` and writes it again, so `written` shows the canonical form.
TEST(Reports, AcceptedForms) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string written;
  };
  // These are the eight string members between reportId and the optional ones, shared by every
  // case.
  const std::string tail = R"("timestamp":"t","severity":"s","name":"n","module":"m","message":"g","runtime":"r","layer":"l","build":"b")";
  const std::string canon_head = R"({"version":1,"reportId":"i",)" + tail;
  // An absent occurrenceCount becomes 1, but 0 is kept, and null optionals vanish. Empty
  // identifiers stay while empty telemetry is dropped. Telemetry keys are written sorted, and of
  // two repeats the later value wins. In the array form, error is [type, message], followed by
  // identifiers, telemetry and the count by position.
  const Case cases[] = {
      {"occurrence count absent is 1", R"({"version":1,"reportId":"i",)" + tail + "}", canon_head + R"(,"occurrenceCount":1})"},
      {"occurrence count zero kept", R"({"version":1,"reportId":"i",)" + tail + R"(,"occurrenceCount":0})",
       canon_head + R"(,"occurrenceCount":0})"},
      {"nulls for optionals", R"({"version":1,"reportId":"i",)" + tail + R"(,"error":null,"identifiers":null})",
       canon_head + R"(,"occurrenceCount":1})"},
      {"empty identifiers kept", R"({"identifiers":{},"version":1,"reportId":"i",)" + tail + "}",
       canon_head + R"(,"identifiers":{},"occurrenceCount":1})"},
      {"error without stack or fingerprint",
       R"({"version":1,"reportId":"i",)" + tail + R"(,"error":{"message":"m","type":"t","stack":null,"u":1}})",
       canon_head + R"(,"error":{"type":"t","message":"m"},"occurrenceCount":1})"},
      {"telemetry sorted, a repeated key keeps its later value",
       R"({"version":1,"reportId":"i",)" + tail + R"(,"telemetry":{"b":1,"a":2,"b":3}})",
       canon_head + R"(,"telemetry":{"a":2,"b":3},"occurrenceCount":1})"},
      {"empty telemetry left out", R"({"version":1,"reportId":"i",)" + tail + R"(,"telemetry":{}})",
       canon_head + R"(,"occurrenceCount":1})"},
      {"array form", R"([1,"i","t","s","n","m","g","r","l","b",["t","m"],[null],{"k":true},5])",
       canon_head + R"(,"error":{"type":"t","message":"m"},"identifiers":{},"telemetry":{"k":true},"occurrenceCount":5})"},
      {"array form without trailing optionals", R"([1,"i","t","s","n","m","g","r","l","b"])",
       canon_head + R"(,"occurrenceCount":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write(read_as<RuntimeReport>(c.text, read_report)), c.written);
  }
}

// The refused cases are a null occurrenceCount or telemetry, a version beyond u8 and a missing
// reportId. The rest are an error lacking its message or given as a too-short array, a non-string
// identifier, a short report array and a repeated version.
TEST(Reports, Refusals) {
  const std::string tail = R"("timestamp":"t","severity":"s","name":"n","module":"m","message":"g","runtime":"r","layer":"l","build":"b")";
  struct Case {
    std::string text;
    std::string_view starts;
  };
  const Case cases[] = {
      {R"({"version":1,"reportId":"i",)" + tail + R"(,"occurrenceCount":null})", "invalid type: null, expected u64"},
      {R"({"version":1,"reportId":"i",)" + tail + R"(,"telemetry":null})", "invalid type: null, expected a map"},
      {R"({"version":256,"reportId":"i",)" + tail + "}", "invalid value: integer `256`, expected u8"},
      {R"({"version":1,)" + tail + "}", "missing field `reportId`"},
      {R"({"version":1,"reportId":"i",)" + tail + R"(,"error":{"type":"t"}})", "missing field `message`"},
      {R"({"version":1,"reportId":"i",)" + tail + R"(,"error":["t"]})",
       "invalid length 1, expected struct RuntimeReportError with 4 elements"},
      {R"({"version":1,"reportId":"i",)" + tail + R"(,"identifiers":{"workspaceId":5}})",
       "invalid type: integer `5`, expected a string"},
      {R"([1,"i"])", "invalid length 2, expected struct RuntimeReport with 14 elements"},
      {R"({"version":1,"version":1,"reportId":"i",)" + tail + "}", "duplicate field `version`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string message = refusal(c.text, read_report);
    EXPECT_EQ(message.substr(0, c.starts.size()), c.starts) << message;
  }
}

}  // namespace
}  // namespace wardend::proto
