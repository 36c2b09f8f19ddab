/*
 * Checks the JSON form of a workspace policy. write_policy must produce the sample text byte for
 * byte. read_policy, run through json::read_text, must accept both the object form and the
 * positional array form, and it must skip unknown members and nulls given for optional parts.
 * Malformed input must be refused with a message that names the problem and its position. The
 * helpers below write into a string, read from text and capture a refusal message, so each
 * table-driven test only compares strings.
 */
#include "proto/policy.hpp"

#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "support/samples.hpp"

namespace wardend::proto {
namespace {

// The fixed workspace id is spliced into every generated policy text, so written output can be
// compared as a plain string.
constexpr std::string_view ws = "6f1c2a4e-0b7d-4c33-9a57-2f0e8d1b3c45";

// Writing into a fresh string means each comparison sees only this policy's text.
std::string write(const WorkspacePolicy& p) {
  std::string out;
  write_policy(out, p);
  return out;
}

// Every read in this file goes through this one call, so all cases use the same read_text settings
// and the same reader.
WorkspacePolicy read(std::string_view text) { return json::read_text(text, false, read_policy); }

// Captures, through testing::refusal, the message of the error that reading `text` raises.
std::string refusal(std::string_view text) {
  return testing::refusal([&] { read(text); });
}

// A policy text with the required members; `extra` is spliced in before the closing brace.
std::string policy(std::string_view net = R"({"kind":"deny"})", std::string_view extra = "") {
  // Members appear in the order write_policy emits them, so policy() with its defaults is also the
  // canonical written form that the round-trip cases expect. For example, it ends with
  // "net":{"kind":"deny"}}.
  return std::string(R"({"workspace":")") + std::string(ws) +
         R"(","ro_paths":[],"rw_paths":[],"mounts":[],"exec_roots":[],"cgroup_id":"","net":)" + std::string(net) +
         std::string(extra) + "}";
}

// Checks both directions against the sample text: writing must match it exactly, and reading it
// back must give an equal policy.
TEST(WorkspacePolicies, TheDocumentedPolicyToTheByte) {
  WorkspacePolicy p = testing::example_policy();
  const std::string& wire = testing::example_policy_json;
        EXPECT_EQ(write(p), wire);
  EXPECT_EQ(read(wire), p);
}

// Each case reads `input` and writes it again; `written` is the canonical text, which shows what
// reading drops or normalises.
TEST(WorkspacePolicies, OptionalPartsRoundTrip) {
  struct Case {
    std::string_view name;
    std::string input;
    std::string written;
  };
  // Null and absent devices/resources both write as absent. An empty devices object reads as
  // nvidia_gpus 0, while an empty resources object stays present. The net kind may be given as a
  // variant index (1 reads as relay_only), and endpoints are dropped for deny. Unknown members are
  // ignored at every level, and the array form gives the nine members by position.
  const Case cases[] = {
      {"no devices or resources", policy(), policy()},
      {"null devices and resources", policy(R"({"kind":"deny"})", R"(,"devices":null,"resources":null)"), policy()},
      {"empty devices", policy(R"({"kind":"deny"})", R"(,"devices":{})"),
       policy(R"({"kind":"deny"})", R"(,"devices":{"nvidia_gpus":0})")},
      {"empty resources", policy(R"({"kind":"deny"})", R"(,"resources":{})"),
       policy(R"({"kind":"deny"})", R"(,"resources":{})")},
      {"cpus only", policy(R"({"kind":"deny"})", R"(,"resources":{"cpus":2,"memory_mb":null})"),
       policy(R"({"kind":"deny"})", R"(,"resources":{"cpus":2})")},
      {"endpoints before kind", policy(R"({"endpoints":[],"kind":"allowlist"})"),
       policy(R"({"kind":"allowlist","endpoints":[]})")},
      {"deny skips endpoints", policy(R"({"kind":"deny","endpoints":["a:1"]})"), policy()},
      {"kind by index", policy(R"({"kind":1})"), policy(R"({"kind":"relay_only"})")},
      {"open", policy(R"({"kind":"open","x":{}})"), policy(R"({"kind":"open"})")},
      {"unknown members at every level",
       R"({"u":1,"workspace":")" + std::string(ws) + R"(","ro_paths":[],"rw_paths":[],"mounts":[{"source":"s",)"
       R"("target":"t","read_only":false,"u":[]}],"exec_roots":[],"cgroup_id":"c","net":{"kind":"deny","u":2},)"
       R"("devices":{"nvidia_gpus":2,"u":null},"resources":{"u":"x"}})",
       R"({"workspace":")" + std::string(ws) + R"(","ro_paths":[],"rw_paths":[],"mounts":[{"source":"s",)"
       R"("target":"t","read_only":false}],"exec_roots":[],"cgroup_id":"c","net":{"kind":"deny"},)"
       R"("devices":{"nvidia_gpus":2},"resources":{}})"},
      {"array form",
       R"([")" + std::string(ws) + R"(",[],[],[["s","t",true]],[],"",{"kind":"deny"},[3],[null,4]])",
       R"({"workspace":")" + std::string(ws) + R"(","ro_paths":[],"rw_paths":[],"mounts":[{"source":"s",)"
       R"("target":"t","read_only":true}],"exec_roots":[],"cgroup_id":"","net":{"kind":"deny"},)"
       R"("devices":{"nvidia_gpus":3},"resources":{"cpus":4}})"},
  };
  // SCOPED_TRACE tags a failure with the case name, since all cases share one EXPECT.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write(read(c.input)), c.written);
  }
  // Absence is also checked on the read value itself, not only in the written text: no devices
  // member gives empty devices, while an empty resources object still yields one.
  EXPECT_FALSE(read(policy()).devices);
  EXPECT_TRUE(read(policy(R"({"kind":"deny"})", R"(,"resources":{})")).resources);
}

// Each case pairs a text that read_policy must refuse with the start of the expected message. The
// cases cover wrong numeric types or ranges, each missing required member, duplicates, short
// arrays, bad mount or path entries and unknown or malformed net kinds.
TEST(WorkspacePolicies, Refusals) {
  // The opening holds only the workspace member, so each case can leave out one required member
  // after it.
  std::string head = std::string(R"({"workspace":")") + std::string(ws) + "\"";
  struct Case {
    std::string text;
    std::string_view starts;
  };
  const Case cases[] = {
      {policy(R"({"kind":"deny"})", R"(,"devices":{"nvidia_gpus":null})"), "invalid type: null, expected u32"},
      {policy(R"({"kind":"deny"})", R"(,"resources":{"memory_mb":-1})"),
       "invalid value: integer `-1`, expected u64"},
      {policy(R"({"kind":"deny"})", R"(,"resources":{"memory_mb":1.5})"),
       "invalid type: floating point `1.5`, expected u64"},
      {policy(R"({"kind":"deny"})", R"(,"resources":{"memory_mb":"1"})"), "invalid type: string \"1\", expected u64"},
      {policy(R"({"kind":"deny"})", R"(,"resources":{"cpus":4294967296})"),
       "invalid value: integer `4294967296`, expected u32"},
      {head + R"(,"ro_paths":[],"rw_paths":[],"mounts":[],"exec_roots":[],"net":{"kind":"deny"}})",
       "missing field `cgroup_id`"},
      {head + R"(,"ro_paths":[],"rw_paths":[],"mounts":[],"exec_roots":[],"cgroup_id":""})", "missing field `net`"},
      {head + R"(,"ro_paths":[],"rw_paths":[],"exec_roots":[],"cgroup_id":""})", "missing field `mounts`"},
      {head + R"(,"exec_roots":[],"cgroup_id":"","net":{"kind":"deny"},"mounts":[]})", "missing field `ro_paths`"},
      {head + R"(,"ro_paths":[],"mounts":[],"exec_roots":[],"cgroup_id":"","net":{"kind":"deny"}})",
       "missing field `rw_paths`"},
      {head + R"(,"ro_paths":[],"rw_paths":[],"mounts":[],"cgroup_id":"","net":{"kind":"deny"}})",
       "missing field `exec_roots`"},
      {policy(R"({"kind":"deny"})", R"(,"cgroup_id":"again")"), "duplicate field `cgroup_id`"},
      {R"([")" + std::string(ws) + R"(",[],[]])", "invalid length 3, expected struct WorkspacePolicy with 9 elements"},
      {policy().replace(policy().find(R"("mounts":[])"), 11, R"("mounts":[{"source":"s","target":"t"}])"),
       "missing field `read_only`"},
      {policy().replace(policy().find(R"("mounts":[])"), 11, R"("mounts":[{"source":"s","target":"t","read_only":"true"}])"),
       "invalid type: string \"true\", expected a boolean"},
      {policy().replace(policy().find(R"("mounts":[])"), 11, R"("mounts":[["s","t"]])"),
       "invalid length 2, expected struct MountSpec with 3 elements"},
      {policy().replace(policy().find(R"("ro_paths":[])"), 13, R"("ro_paths":["a",1])"),
       "invalid type: integer `1`, expected a string"},
      {policy().replace(policy().find(R"("ro_paths":[])"), 13, R"("ro_paths":"a")"),
       "invalid type: string \"a\", expected a sequence"},
      {policy(R"({"kind":"allowlist"})"), "missing field `endpoints`"},
      {policy(R"({"kind":"allowlist","endpoints":[],"endpoints":[]})"), "duplicate field `endpoints`"},
      {policy(R"({"kind":"Allowlist"})"),
       "unknown variant `Allowlist`, expected one of `deny`, `relay_only`, `allowlist`, `open`"},
      {policy(R"({})"), "missing field `kind`"},
      {policy(R"({"kind":"deny","kind":"deny"})"), "duplicate field `kind`"},
      {policy(R"({"kind":4})"), "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {policy(R"("deny")"), "invalid type: string \"deny\", expected internally tagged enum NetPolicy"},
      {policy(R"(null)"), "invalid type: null, expected internally tagged enum NetPolicy"},
      {R"("policy")", "invalid type: string \"policy\", expected struct WorkspacePolicy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string message = refusal(c.text);
    // Printing the full message on failure shows what followed the expected start.
    EXPECT_EQ(message.substr(0, c.starts.size()), c.starts) << message;
    EXPECT_NE(message.find(" at line 1 column "), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace wardend::proto
