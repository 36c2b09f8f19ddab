/*
 * Exercises the daemon's failure reporting. `build_failure_report` turns an error-level log event
 * into a `proto::RuntimeReport`, `redact_secrets` scrubs credentials and caps length, and
 * `ReportQueue` holds reports until a heartbeat carries them away by id. The tests move from
 * single events through name, severity and fingerprint rules to queue batching and overflow. They
 * end with a fatal exception that travels through an installed log layer into a shared queue,
 * showing that a report is made even when the text filter prints nothing.
 */
#include "wardend/reporting.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "base/error.hpp"
#include "wardend/start.hpp"

namespace wardend {
namespace {

using ::testing::HasSubstr;

// Wraps the fields in an event and returns its report. The initializer list lives for the whole
// call, so the span inside the event stays valid. A missing report fails the calling test but
// still yields an empty report, so the caller's later checks run instead of crashing.
proto::RuntimeReport report_of(log::Level level, std::string_view target, std::string_view message,
                               std::initializer_list<log::Field> fields) {
  log::Event e{level, target, message, std::span<const log::Field>(fields.begin(), fields.size())};
  auto r = build_failure_report(e);
  EXPECT_TRUE(r.has_value());
  return r.value_or(proto::RuntimeReport{});
}

TEST(FailureReport, FieldsOfAnOpenFailure) {
  auto r = report_of(log::Level::error, "wardend::run", "failed to open workspace",
                     {{"report_name", "daemon.workspace_open_failed"},
                      {"error", "no workspace command is configured"},
                      {"workspace", "0d4c8f1e-55a3-4a55-9b1c-1c1f6c7b6b80"}});
  EXPECT_EQ(r.version, 1);
  // The id must be a random-version UUID in lower-case hex: the third group starts with 4 and the
  // fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(r.report_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << r.report_id;
  // The timestamp is UTC to the second, with an optional fraction whose last digit may not be
  // zero, so trailing zeros must be trimmed.
  EXPECT_TRUE(std::regex_match(r.timestamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?Z)"))) << r.timestamp;
  EXPECT_EQ(r.severity, "error");
  EXPECT_EQ(r.name, "daemon.workspace_open_failed");
  EXPECT_EQ(r.module, "wardend::run");
  EXPECT_EQ(r.message, "failed to open workspace");
  // Neither runtime nor build appears among the event's fields, so the builder supplies both.
  EXPECT_EQ(r.runtime, "hoxa-daemon");
  EXPECT_EQ(r.layer, "workspace");
  EXPECT_EQ(r.build, "0.1.7");
  ASSERT_TRUE(r.error);
  // The error part takes its message from the error field, while the event's own message goes to
  // the top-level message.
  EXPECT_EQ(r.error->type, "DaemonError");
  EXPECT_EQ(r.error->message, "no workspace command is configured");
  EXPECT_FALSE(r.error->stack);
  ASSERT_TRUE(r.error->fingerprint);
  // SHA-256("wardend::run|daemon.workspace_open_failed|no workspace command is configured"), first 16 bytes.
  EXPECT_EQ(r.error->fingerprint->size(), 32u);
  ASSERT_TRUE(r.identifiers);
  EXPECT_EQ(r.identifiers->workspace_id, "0d4c8f1e-55a3-4a55-9b1c-1c1f6c7b6b80");
  // A freshly built report counts a single occurrence.
  EXPECT_EQ(r.occurrence_count, 1u);
}

TEST(FailureReport, NamesAndSeverities) {
  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> severity;
    std::string target;
    std::string want_name;
    std::string want_severity;
  };
  // A name or severity that is not accepted falls back on its own. The name becomes
  // daemon:<target>:error and the severity becomes error, so "x" loses its name but keeps
  // critical, while "Fatal" and "warning" lose their severity. Characters the fallback cannot hold
  // turn into hyphens. Names are kept up to 160 characters, and 161 falls back.
  const Case cases[] = {
      {"daemon.tunnel_failed", "fatal", "wardend::run", "daemon.tunnel_failed", "fatal"},
      {"x", "critical", "wardend::run", "daemon:wardend::run:error", "critical"},
      {"has space", "Fatal", "wardend::run", "daemon:wardend::run:error", "error"},
      {std::nullopt, std::nullopt, "wardend::run", "daemon:wardend::run:error", "error"},
      {std::nullopt, "warning", "daemon_sandbox::oci", "daemon:daemon_sandbox::oci:error", "error"},
      {std::nullopt, std::nullopt, "odd target/é", "daemon:odd-target--:error", "error"},
      {std::string(161, 'a'), std::nullopt, "t", "daemon:t:error", "error"},
      {std::string(160, 'a'), std::nullopt, "t", std::string(160, 'a'), "error"},
  };
  for (const auto& c : cases) {
    std::vector<log::Field> fields;
    // Only present options become fields, so nullopt rows test the field's absence rather than an
    // empty value.
    if (c.name) fields.emplace_back("report_name", *c.name);
    if (c.severity) fields.emplace_back("report_severity", *c.severity);
    log::Event e{log::Level::error, c.target, "m", fields};
    auto r = build_failure_report(e);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->name, c.want_name) << c.target;
    EXPECT_EQ(r->severity, c.want_severity) << c.target;
  }
}

TEST(FailureReport, OnlyErrorEventsAndDefaults) {
  log::Event warn{log::Level::warn, "wardend", "w", {}};
  // Only error-level events produce a report; a warning yields none.
  EXPECT_FALSE(build_failure_report(warn));

  // An empty message is replaced by the same default in both message and error message, and an
  // event with no workspace field gets no identifiers at all.
  auto r = report_of(log::Level::error, "wardend", "", {});
  EXPECT_EQ(r.message, "reported daemon failure");
  EXPECT_EQ(r.error->message, "reported daemon failure");
  EXPECT_FALSE(r.identifiers);

  // With both keys given, the workspace field wins over workspace_id, and its surrounding quotes
  // are stripped.
  auto both = report_of(log::Level::error, "wardend", "m", {{"workspace_id", "first"}, {"workspace", "\"second\""}});
  EXPECT_EQ(both.identifiers->workspace_id, "second");
}

// The fingerprint is built from module, name and error but not the message, so two events
// differing only in message group together, while each report still gets its own id.
TEST(FailureReport, FingerprintIgnoresTheMessageButNotTheError) {
  auto a = report_of(log::Level::error, "wardend::run", "one", {{"report_name", "daemon.x"}, {"error", "e"}});
  auto b = report_of(log::Level::error, "wardend::run", "two", {{"report_name", "daemon.x"}, {"error", "e"}});
  auto c = report_of(log::Level::error, "wardend::run", "one", {{"report_name", "daemon.x"}, {"error", "f"}});
  EXPECT_EQ(a.error->fingerprint, b.error->fingerprint);
  EXPECT_NE(a.error->fingerprint, c.error->fingerprint);
  EXPECT_NE(a.report_id, b.report_id);
}

TEST(RedactSecrets, TokensTable) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Known token prefixes are replaced through the end of the token, even inside a word. A prefix
  // must match fully, so tw_enroll_ok stays. In a URL only the user part before the host's @ is
  // replaced: with several @ signs the last one before the host ends it, and an @ after the path
  // or in the query is left alone. So are mailto addresses and an empty authority.
  const Case cases[] = {
      {"Authorization: Bearer abc.def-ghi_jkl rest", "Authorization: [redacted] rest"},
      {"Bearer dGVzdA+/x==;", "[redacted];"},
      {"key sk-proj-AbC123 end", "key [redacted] end"},
      {"tok tw_at_Zz9 and tw_enroll_ok", "tok [redacted] and tw_enroll_ok"},
      {"ghp_1 gho_2 ghs_3 github_pat_4", "[redacted] [redacted] [redacted] [redacted]"},
      {"xoxb-1-2 xoxp-3", "[redacted] [redacted]"},
      {"jwt eyJhbGciOi.eyJzdWIi.sig!", "jwt [redacted]!"},
      {"ask-me", "a[redacted]"},  // prefixes match inside words too
      {"nothing secret here", "nothing secret here"},
      {"failed to connect to the relay at ws://user:secret@127.0.0.1:9/x: refused",
       "failed to connect to the relay at ws://[redacted]@127.0.0.1:9/x: refused"},
      {"\"wss://tok@relay.example\" and https://a:b@c@d.example?q=e@f", "\"wss://[redacted]@relay.example\" and "
                                                                    "https://[redacted]@d.example?q=e@f"},
      {"proxy http://u:p@proxy:3128 then ws://host:1/path@x", "proxy http://[redacted]@proxy:3128 then ws://host:1/path@x"},
      {"mailto:user@example.com and ://@x", "mailto:user@example.com and ://@x"},
  };
  // A cap of 2048 exceeds every input here, so only redaction changes the text.
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.in, 2048), c.out) << c.in;
}

TEST(RedactSecrets, CapCountsCharactersAfterScrubbing) {
  std::string long_text(3000, 'x');
  // For ASCII text characters and bytes agree: 3000 x's are cut to 2048 bytes.
  EXPECT_EQ(redact_secrets(long_text, 2048).size(), 2048u);
  std::string dashes;
  for (int i = 0; i < 3000; ++i) dashes += "—";
  auto capped = redact_secrets(dashes, 2048);
  EXPECT_EQ(capped.size(), 2048u * 3);  // each em dash is three bytes and is never split
}

// A report with only its id set, so queue order can be read from the ids.
proto::RuntimeReport numbered(int i) {
  proto::RuntimeReport r;
  r.report_id = std::to_string(i);
  return r;
}

// Collects a batch's ids, as a heartbeat that was sent would hand back for removal.
std::vector<std::string> ids_of(const std::vector<proto::RuntimeReport>& batch) {
  std::vector<std::string> out;
  for (const auto& r : batch) out.push_back(r.report_id);
  return out;
}

TEST(ReportQueue, HeartbeatsCarryFiftyAtATimeOldestFirst) {
  ReportQueue q;
  for (int i = 1; i <= 120; ++i) q.push(numbered(i));
  std::vector<std::size_t> sizes;
  while (q.pending_size() > 0) {
    auto batch = q.snapshot_pending_reports();
    sizes.push_back(batch.size());
    // The oldest pending report leads each batch. With 120 pending the front is "1"; after one
    // batch of 50 is removed, 70 remain and the front is "51".
    EXPECT_EQ(batch.front().report_id, std::to_string(121 - static_cast<int>(q.pending_size())));
    q.remove_sent_reports(ids_of(batch));
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 20}));
}

// 600 pushes leave the front at "101", so the queue holds the 500 newest and drops from the old
// end.
TEST(ReportQueue, OverflowDropsTheOldestAndUnsentBatchesStay) {
  ReportQueue q;
  for (int i = 1; i <= 600; ++i) q.push(numbered(i));
  auto batch = q.snapshot_pending_reports();
  EXPECT_EQ(batch.front().report_id, "101");
  EXPECT_EQ(batch.back().report_id, "150");
  // Not queued: nothing is removed, and an empty removal changes nothing.
  q.remove_sent_reports({});
  // Taking a snapshot removes nothing, so a heartbeat that fails to send loses no reports.
  EXPECT_EQ(q.snapshot_pending_reports().front().report_id, "101");
  // A report that arrives while the heartbeat is built survives that heartbeat's removal.
  q.push(numbered(601));
  // Removal goes by id, so report 601, absent from the batch, stays: 500 + 1 - 50 = 451.
  q.remove_sent_reports(ids_of(batch));
  EXPECT_EQ(q.pending_size(), 451u);
}

TEST(FatalEvent, CapturedEvenWhenTheTextLogShowsNothing) {
  auto queue = std::make_shared<ReportQueue>();
  std::vector<std::string> lines;
  log::Config config;
  // An empty filter lets no text line through, which is what proves the report layer works apart
  // from the text writer.
  config.filter = log::Filter::parse("");
  config.writer = [&](std::string_view l) { lines.emplace_back(l); };
  // The report layer shares the queue with the test, which reads the captured reports back from
  // it.
  config.outer = make_failure_report_layer(queue);
  log::install(std::move(config));

  auto inner = std::make_exception_ptr(Error("disk on fire"));
  std::exception_ptr outer;
  // Builds a two-level chain: the inner Error is rethrown and then wrapped with a context message.
  try {
    try {
      std::rethrow_exception(inner);
    } catch (...) {
      throw_with_context("failed to lock /data");
    }
  } catch (...) {
    outer = std::current_exception();
  }
  // The fatal event sets a fixed name, severity, module and message regardless of the exception.
  emit_fatal_event(outer);
  EXPECT_TRUE(lines.empty());
  auto reports = queue->snapshot_pending_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].name, "daemon.command_failed");
  EXPECT_EQ(reports[0].severity, "fatal");
  EXPECT_EQ(reports[0].module, "wardend");
  EXPECT_EQ(reports[0].message, "daemon command terminated with an error");
  EXPECT_EQ(reports[0].error->message, "failed to lock /data");  // the outermost message only
  // The rendered report still walks the whole chain down to the inner cause.
  EXPECT_THAT(render_error_report(outer), HasSubstr("disk on fire"));
}

}  // namespace
}  // namespace wardend
