/*
 * Checks the control-message codec: each example message must encode to one exact canonical text,
 * and must decode from that text and from several looser forms, including a positional array form,
 * members in any order, unknown members and explicit nulls. Decoding any accepted form and
 * encoding it again must give back the canonical bytes, so encoding acts as the normal form.
 * Refusals are checked by the opening of their message and by the line and column they point at.
 * The heartbeat's optional lists, its status variants and org ids get their own cases, as do the
 * wire and log names of the enumerations.
 */
#include "proto/control.hpp"

#include <gtest/gtest.h>

#include "base/json/read.hpp"
#include "proto/errors.hpp"
#include "support/samples.hpp"

namespace wardend::proto {
namespace {

using testing::example_policy;
using testing::example_policy_json;

// Fixed ids shared by the example messages and by the texts built from them; their hyphenated
// lower-case form is what the encoder writes.
constexpr std::string_view daemon_id = "5b0e7d7c-3f0a-4c53-9a8e-1d2f3c4b5a69";
constexpr std::string_view ws_id = "0f8c2a4e-9b1d-4e6f-8a3c-5d7e9f1b2c4d";

// The metrics object exactly as the encoder writes it. It is reused inside the canonical
// heartbeat, and in the reports test, which looks for it right before the reports array.
const std::string metrics_json =
    R"({"cpu_pct":12.5,"mem_used_bytes":1073741824,"mem_total_bytes":8589934592,"disk_free_bytes":53687091200,)"
    R"("running_workspaces":1,"pull_floor_bytes":42949672960})";

// Builds the heartbeat that metrics_json and the canonical heartbeat text describe. The empty
// braces leave reports empty, which the encoder leaves out of the text entirely, while the id list
// is present with one entry.
Heartbeat example_heartbeat() {
  ResourceMetrics m;
  m.cpu_pct = 12.5f;
  m.mem_used_bytes = 1073741824;
  m.mem_total_bytes = 8589934592;
  m.disk_free_bytes = 53687091200;
  m.running_workspaces = 1;
  m.pull_floor_bytes = 42949672960;
  return Heartbeat{Uuid::parse(daemon_id), OrgId::parse("org-k7x"), DaemonStatus::online(), IsolationTier::Container,
                   "0.1.7", 1767225600, m, {}, std::vector<Uuid>{Uuid::parse(ws_id)}};
}

// One round-trip case: the message value, its single canonical encoding in wire, and in also the
// looser texts that must decode to the same value and re-encode to wire.
struct Example {
  std::string_view name;
  ControlMessage message;
  std::string wire;
  // Other texts that must read as the same message: array form, reordered, unknown members, nulls.
  std::vector<std::string> also;
};

// Canonical texts are built by concatenation so the ids, the policy and the metrics come from one
// source. The also texts exercise what the decoder tolerates: upper-case, braced, unhyphenated or
// urn:uuid: ids; enum values as a string, a single-key map or an index; nested records as
// positional arrays; trailing white space; and duplicate env keys, where the later value wins,
// unlike duplicate struct fields, which the refusal cases reject.
std::vector<Example> examples() {
  std::string hb = std::string(R"({"op":"heartbeat","daemon":")") + std::string(daemon_id) +
                   R"(","org":"org-k7x","status":{"state":"online"},"tier":"container","version":"0.1.7",)"
                   R"("ts":1767225600,"metrics":)" + metrics_json + R"(,"running_workspace_ids":[")" +
                   std::string(ws_id) + R"("]})";
  std::string open = std::string(R"({"op":"open_workspace","workspace":")") + std::string(ws_id) +
                     R"(","image":"alpine:3.20","policy":)" + example_policy_json + R"(,"env":{"LANG":"C.UTF-8","TERM":"xterm"}})";
  std::string refused = std::string(R"({"op":"workspace_opened","workspace":")") + std::string(ws_id) +
                        R"(","ok":false,"reason":"daemon is at its open concurrency limit","code":"concurrency_limit"})";
  // The workspace id as a quoted JSON string, for splicing into texts.
  std::string ws = "\"" + std::string(ws_id) + "\"";
  // In the positional form, trailing optional members can be left off or given as null, and the
  // open request without options shows both. Its canonical text omits every absent option rather
  // than writing null.
  return {
      {"heartbeat", example_heartbeat(), hb,
       {
           // op last, members reversed, unknown members at every level, reports absent.
           R"({"running_workspace_ids":[)" + ws + R"(],"metrics":{"x":{"y":[1]},"pull_floor_bytes":42949672960,)"
           R"("running_workspaces":1,"disk_free_bytes":53687091200,"mem_total_bytes":8589934592,)"
           R"("mem_used_bytes":1073741824,"cpu_pct":12.5,"gpu_busy_pct":null},"ts":1767225600,"version":"0.1.7",)"
           R"("tier":{"container":null},"status":{"x":1,"detail":null,"state":"online"},"org":"org-k7x",)"
           R"("daemon":"{5B0E7D7C-3F0A-4C53-9A8E-1D2F3C4B5A69}","unknown":[null],"op":"heartbeat"})",
           // The array form, with nested records as arrays too.
           R"(["heartbeat","5b0e7d7c3f0a4c539a8e1d2f3c4b5a69","org-k7x",["online",null],"container","0.1.7",)"
           R"(1767225600,[12.5,1073741824,8589934592,53687091200,1,null,42949672960],[],[)" + ws + "]]",
           R"(["heartbeat","urn:uuid:5b0e7d7c-3f0a-4c53-9a8e-1d2f3c4b5a69","org-k7x",[1,null],{"container":{}},"0.1.7",)"
           R"(1767225600,)" + metrics_json + R"(,[],[)" + ws + "]] \n",
       }},
      {"open request", OpenWorkspace{Uuid::parse(ws_id), "alpine:3.20", example_policy(),
                                     std::map<std::string, std::string>{{"LANG", "C.UTF-8"}, {"TERM", "xterm"}}},
       open,
       {
           std::string(R"({"env":{"TERM":"xterm","LANG":"C.UTF-8"},"policy":)") +
               R"({"resources":{"memory_mb":2048,"cpus":null},"devices":{"nvidia_gpus":1},)"
               R"("net":{"endpoints":["10.0.0.5:443"],"kind":"allowlist","z":0},"cgroup_id":"ws-a",)"
               R"("exec_roots":["/usr/bin"],"mounts":[["/srv/cache","/cache",true]],"rw_paths":[],)"
               R"("ro_paths":["/opt/data"],"workspace":"6F1C2A4E0B7D4C339A572F0E8D1B3C45","more":{}},)"
               R"("image":"alpine:3.20","workspace":)" + ws + R"(,"op":"open_workspace"})",
           R"(["open_workspace",)" + ws + R"(,"alpine:3.20",["6f1c2a4e-0b7d-4c33-9a57-2f0e8d1b3c45",["/opt/data"],[],)"
           R"([{"source":"/srv/cache","target":"/cache","read_only":true}],["/usr/bin"],"ws-a",{"kind":2,)"
           R"("endpoints":["10.0.0.5:443"]},[1],[2048]],{"LANG":"x","TERM":"xterm","LANG":"C.UTF-8"}])",
       }},
      {"open request without options", OpenWorkspace{Uuid::parse(ws_id), std::nullopt, std::nullopt, std::nullopt},
       std::string(R"({"op":"open_workspace","workspace":)") + ws + "}",
       {
           std::string(R"({"op":"open_workspace","workspace":)") + ws + R"(,"image":null,"policy":null,"env":null})",
           R"(["open_workspace",)" + ws + "]",
           R"(["open_workspace",)" + ws + ",null,null,null]",
       }},
      {"refusal at the concurrency limit",
       WorkspaceOpened{Uuid::parse(ws_id), false, "daemon is at its open concurrency limit",
                       OpenFailureCode::ConcurrencyLimit},
       refused,
       {
           R"({"code":{"concurrency_limit":null},"reason":"daemon is at its open concurrency limit","ok":false,)"
           R"("workspace":)" + ws + R"(,"op":"workspace_opened"})",
           R"(["workspace_opened",)" + ws + R"(,false,"daemon is at its open concurrency limit","concurrency_limit"])",
       }},
      {"bare answer", WorkspaceOpened{Uuid::parse(ws_id), false, std::nullopt, std::nullopt},
       std::string(R"({"op":"workspace_opened","workspace":)") + ws + R"(,"ok":false})",
       {
           std::string(R"({"op":"workspace_opened","workspace":)") + ws + R"(,"ok":false,"reason":null,"code":null})",
           R"(["workspace_opened",)" + ws + ",false]",
       }},
      {"close request", CloseWorkspace{Uuid::parse(ws_id)},
       std::string(R"({"op":"close_workspace","workspace":)") + ws + "}",
       {
           R"(["close_workspace",)" + ws + "]",
           std::string(R"({"workspace":)") + ws + R"(,"op":"close_workspace","x":{"op":1}})",
       }},
      {"ping", Ping{-5}, R"({"op":"ping","ts":-5})", {R"(["ping",-5])", R"({"ts":-5,"op":"ping"} )"}},
  };
}

// Checks both encoder forms: the one that returns a string, and the one that appends to an
// existing string, which must leave the text already there in front untouched.
TEST(ControlMessages, EncodeToTheExactBytes) {
  for (const auto& e : examples()) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(encode_control_message(e.message), e.wire);
    std::string appended = "prefix";
    encode_control_message(e.message, appended);
    EXPECT_EQ(appended, "prefix" + e.wire);
  }
}

// Every accepted form must decode to the example's value, and encoding that value again must give
// the canonical wire, whatever the order, shape or extra members of the input.
TEST(ControlMessages, DecodeEveryAcceptedForm) {
  for (const auto& e : examples()) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(decode_control_message(e.wire), e.message);
    for (const auto& text : e.also) {
      SCOPED_TRACE(text);
      ControlMessage m = decode_control_message(text);
      EXPECT_EQ(m, e.message);
      EXPECT_EQ(encode_control_message(m), e.wire);
    }
  }
}

// Covers the three states of running_workspace_ids and the status variants that carry or omit a
// detail.
TEST(ControlMessages, HeartbeatOptionalListsAndStatuses) {
  Heartbeat h = example_heartbeat();
  // With the list unset, its key is left out, and with no reports that key is absent too; decoding
  // the text restores the unset list.
  h.running_workspace_ids.reset();
  std::string absent = encode_control_message(h);
  EXPECT_EQ(absent.find("running_workspace_ids"), std::string::npos);
  EXPECT_EQ(absent.find("reports"), std::string::npos);
  EXPECT_EQ(decode_control_message(absent), ControlMessage(h));

  // An empty but present list is written as [] and stays distinct from an unset list after
  // decoding.
  h.running_workspace_ids = std::vector<Uuid>{};
  std::string empty = encode_control_message(h);
  EXPECT_NE(empty.find(R"("running_workspace_ids":[]})"), std::string::npos);
  EXPECT_EQ(decode_control_message(empty), ControlMessage(h));

  // Drops the closing brace of the absent form to append an explicit null, which decodes to an
  // unset list, the same as leaving the key out.
  std::string with_null = absent.substr(0, absent.size() - 1) + R"(,"running_workspace_ids":null})";
  EXPECT_FALSE(std::get<Heartbeat>(decode_control_message(with_null)).running_workspace_ids);

  // A degraded status writes its detail beside the state, escaping the embedded quotes, and reads
  // back equal.
  h.status = DaemonStatus::degraded("disk \"full\"");
  std::string degraded = encode_control_message(h);
  EXPECT_NE(degraded.find(R"("status":{"state":"degraded","detail":"disk \"full\""})"), std::string::npos);
  EXPECT_EQ(decode_control_message(degraded), ControlMessage(h));

  // Untrusted is given no detail, so only the state member is written.
  h.status = DaemonStatus{DaemonStatus::State::Untrusted, {}};
  EXPECT_NE(encode_control_message(h).find(R"("status":{"state":"untrusted"})"), std::string::npos);

  // An org with white space around its text keeps it.
  h.org = OrgId::parse(" org ");
  // Only blank org ids are refused; surrounding spaces survive the round trip untrimmed.
  EXPECT_EQ(std::get<Heartbeat>(decode_control_message(encode_control_message(h))).org.str(), " org ");
}

// Two equal reports must appear in order between metrics and the id list, each exactly as
// sample_report_json gives it. Decoding and then encoding again must reproduce the text byte for
// byte.
TEST(ControlMessages, HeartbeatCarriesReports) {
  Heartbeat h = example_heartbeat();
  RuntimeReport r = testing::sample_report();
  h.reports = {r, r};
  std::string wire = encode_control_message(h);
  const std::string& one = testing::sample_report_json;
  EXPECT_NE(wire.find(metrics_json + R"(,"reports":[)" + one + "," + one + R"(],"running_workspace_ids")"),
            std::string::npos)
      << wire;
  // Telemetry comes back with its nested keys sorted, as it was written.
  auto back = std::get<Heartbeat>(decode_control_message(wire));
  EXPECT_EQ(back.reports.size(), 2u);
  EXPECT_EQ(encode_control_message(back), wire);
}

// Runs the decoder through testing::refusal and returns the refusal text it reports, so the tests
// can compare it against whole messages with their positions.
std::string refusal(std::string_view text) {
  return testing::refusal([&] { decode_control_message(text); });
}

// The whole text up to and including its first occurrence of `needle`, for building positions.
std::string hb_with(std::string_view from, std::string_view to) {
  // Encodes the example heartbeat and swaps the first occurrence of `from` for `to`, so each
  // refusal case changes one value of an otherwise valid text. EXPECT_NE flags a `from` that the
  // text does not contain.
  std::string hb = encode_control_message(example_heartbeat());
  auto at = hb.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return hb.replace(at, from.size(), to);
}

TEST(ControlMessages, RefusalsWithReadableTexts) {
  std::string ws = "\"" + std::string(ws_id) + "\"";
  struct Case {
    std::string text;
    std::string_view starts;  // the message up to its position
  };
  // In the array form the reported length leaves out the op, so ["ping"] reports length 0.
  // 9223372036854775808 is one past the largest i64. Blank org ids include Unicode spaces written
  // as escapes. A status may be given as an index below 5 with its detail, and a tier as a string
  // or as a map with exactly one key. 200 nested brackets exceed the decoder's nesting limit.
  const Case cases[] = {
      {R"({"op":"ping","op":"ping","ts":1})", "duplicate field `op`"},
      {R"({"ts":1})", "missing field `op`"},
      {R"({"op":1,"ts":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"op":"Heartbeat"})",
       "unknown variant `Heartbeat`, expected one of `heartbeat`, `open_workspace`, `workspace_opened`, "
       "`close_workspace`, `ping`"},
      {R"("ping")", "invalid type: string \"ping\", expected internally tagged enum ControlMessage"},
      {"", "EOF while parsing a value"},
      {"  ", "EOF while parsing a value"},
      {R"([])", "missing field `op`"},
      {R"(["ping"])", "invalid length 0, expected struct variant ControlMessage::Ping with 1 element"},
      {R"(["ping",1,2])", "invalid length 2, expected 1 element in sequence"},
      {R"(["close_workspace"])", "invalid length 0, expected struct variant ControlMessage::CloseWorkspace with 1 element"},
      {R"(["workspace_opened",)" + ws + "]",
       "invalid length 1, expected struct variant ControlMessage::WorkspaceOpened with 4 elements"},
      {R"(["heartbeat"])", "invalid length 0, expected struct Heartbeat with 9 elements"},
      {R"({"op":"ping","ts":1} {})", "trailing characters"},
      {R"({"op":"ping","ts":1.0})", "invalid type: floating point `1.0`, expected i64"},
      {R"({"op":"ping","ts":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"op":"ping"})", "missing field `ts`"},
      {R"({"op":"close_workspace","workspace":7})", "invalid type: integer `7`, expected a formatted UUID string"},
      {R"({"op":"close_workspace","workspace":"nope"})",
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found `n` at 1"},
      {R"({"op":"close_workspace","workspace":)" + ws + R"(,"workspace":)" + ws + "}", "duplicate field `workspace`"},
      {R"({"op":"workspace_opened","workspace":)" + ws + R"(,"ok":"false"})",
       "invalid type: string \"false\", expected a boolean"},
      {R"({"op":"workspace_opened","workspace":)" + ws + R"(,"ok":null})", "invalid type: null, expected a boolean"},
      {R"({"op":"workspace_opened","workspace":)" + ws + R"(,"ok":false,"code":"busy"})",
       "unknown variant `busy`, expected one of `disk_floor`, `image_pull`, `concurrency_limit`, `unsupported`, "
       "`not_configured`, `runtime_error`, `host_busy`"},
      {R"({"op":"open_workspace","workspace":)" + ws + R"(,"env":{"A":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"op":"open_workspace","workspace":)" + ws + R"(,"env":["A"]})", "invalid type: sequence, expected a map"},
      {hb_with(R"("org-k7x")", R"("   ")"), "invalid identifier: empty org id"},
      {hb_with(R"("org-k7x")", "\"\\u3000\\t\\u00a0\""), "invalid identifier: empty org id"},
      {hb_with(R"({"state":"online"})", R"("online")"),
       "invalid type: string \"online\", expected adjacently tagged enum DaemonStatus"},
      {hb_with(R"({"state":"online"})", R"({"state":"degraded"})"), "missing field `detail`"},
      {hb_with(R"({"state":"online"})", R"({"detail":"x"})"), "missing field `state`"},
      {hb_with(R"({"state":"online"})", R"({"state":"online","state":"online"})"), "duplicate field `state`"},
      {hb_with(R"({"state":"online"})", R"({"state":"online","detail":"x"})"),
       "invalid type: string \"x\", expected unit variant DaemonStatus::Online"},
      {hb_with(R"({"state":"online"})", R"({"state":"gone"})"),
       "unknown variant `gone`, expected one of `provisioning`, `online`, `degraded`, `untrusted`, `offline`"},
      {hb_with(R"({"state":"online"})", R"(["online"])"), "invalid length 1, expected adjacently tagged enum DaemonStatus"},
      {hb_with(R"({"state":"online"})", R"([5,null])"), "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {hb_with(R"("container")", R"("vm")"), "unknown variant `vm`, expected one of `micro_vm`, `container`, `process`"},
      {hb_with(R"("container")", R"({"process":null,"container":null})"),
       "invalid value: map, expected map with a single key"},
      {hb_with(R"("container")", "7"), "invalid type: integer `7`, expected string or map"},
      {hb_with(R"("ts":1767225600)", R"("ts":"1767225600")"), "invalid type: string \"1767225600\", expected i64"},
      {hb_with(R"(,"running_workspace_ids")", R"(,"reports":null,"running_workspace_ids")"),
       "invalid type: null, expected a sequence"},
      {hb_with(R"(,"running_workspace_ids")", R"(,"reports":[{}],"running_workspace_ids")"), "missing field `version`"},
      {hb_with(R"("running_workspace_ids":[)", R"("running_workspace_ids":[1,)"),
       "invalid type: integer `1`, expected a formatted UUID string"},
      {hb_with(R"("cpu_pct":12.5)", R"("cpu_pct":null)"), "invalid type: null, expected f32"},
      {hb_with(R"("daemon":"5b0e7d7c)", R"("daemon":"5b0e7d7c-)"), "UUID parsing failed: "},
      {hb_with(R"({"op":"heartbeat",)", R"({"op":"heartbeat","daemon":"5b0e7d7c3f0a4c539a8e1d2f3c4b5a69",)"), "duplicate field `daemon`"},
      {std::string(200, '[') + std::string(200, ']'), "recursion limit exceeded"},
  };
  // A refusal must both start with the expected text and carry a position, so a message that loses
  // its position fails here.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string message = refusal(c.text);
    EXPECT_EQ(message.substr(0, c.starts.size()), c.starts);
    EXPECT_NE(message.find(" at line 1 column "), std::string::npos) << message;
  }
}

TEST(ControlMessages, ErrorsPointAtTheOffendingValue) {
  EXPECT_EQ(refusal(R"({"op":"ping","ts":1.0})"), "invalid type: floating point `1.0`, expected i64 at line 1 column 21");
  EXPECT_EQ(refusal("{\"op\":\"ping\",\n\"ts\":true}"), "invalid type: boolean `true`, expected i64 at line 2 column 9");
  EXPECT_EQ(refusal("{\"op\":\"ping\"}\n\n x"), "trailing characters at line 3 column 2");
}

// tier_name and code_name give the wire spellings, code_log_name the CamelCase spelling of the
// enumerator, and op_name the op tag of whatever message it is given, even a default-constructed
// one.
TEST(ControlMessages, NamesOfTheEnumerations) {
  EXPECT_EQ(tier_name(IsolationTier::MicroVm), "micro_vm");
  EXPECT_EQ(tier_name(IsolationTier::Process), "process");
  EXPECT_EQ(code_name(OpenFailureCode::HostBusy), "host_busy");
  EXPECT_EQ(code_log_name(OpenFailureCode::NotConfigured), "NotConfigured");
  EXPECT_EQ(op_name(Ping{}), "ping");
  EXPECT_EQ(op_name(CloseWorkspace{}), "close_workspace");
}

// Org ids are refused only when every character is white space, Unicode spaces such as the
// ideographic space, the line separator and the no-break space included. The error text is the
// same for each blank form.
TEST(OrgIds, BlankOnlyWhenNothingButUnicodeSpace) {
  for (std::string_view blank : {"", " ", "\t\n", "\u3000", "\u2028 \u00a0"}) {
    try {
      OrgId::parse(std::string(blank));
      ADD_FAILURE() << blank;
    } catch (const FrameError& e) {
      EXPECT_EQ(e.message(), "invalid identifier: empty org id");
    }
  }
  // A single non-space character is enough, and the spaces around it are kept as given.
  EXPECT_EQ(OrgId::parse("\u3000x ").str(), "\u3000x ");
}

}  // namespace
}  // namespace wardend::proto
