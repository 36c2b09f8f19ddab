// Failure reports: every error-level log event becomes a RuntimeReport in the process-wide ReportQueue,
// from which heartbeats carry the oldest pending ones to the control plane.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "proto/report.hpp"

namespace wardend {

class ReportQueue {
 public:
  static constexpr std::size_t pending_capacity = 500;
  static constexpr std::size_t heartbeat_batch = 50;

  // Appends a report, dropping the oldest pending one when full.
  void push(proto::RuntimeReport report);
  // Copies of the oldest pending reports, at most one heartbeat's batch; pending is unchanged.
  std::vector<proto::RuntimeReport> snapshot_pending_reports() const;
  // Removes the reports with these ids (those a queued heartbeat carried); unknown ids are ignored.
  void remove_sent_reports(const std::vector<std::string>& report_ids);
  std::size_t pending_size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<proto::RuntimeReport> pending_;
};

// The five event fields a report is made from; a field given twice keeps its last value.
struct ReportFields {
  std::optional<std::string> message;
  std::optional<std::string> error;
  std::optional<std::string> report_name;
  std::optional<std::string> report_severity;
  std::optional<std::string> workspace;
};

void record_report_field(ReportFields& fields, std::string_view name, std::string_view text);

// Replaces tokens (bearer credentials, vendor and product token formats, JWTs) with "[redacted]",
// then keeps at most `cap` characters.
std::string redact_secrets(std::string_view text, std::size_t cap);

// Builds the report for one error-level event; nullopt for any other level.
std::optional<proto::RuntimeReport> build_failure_report(const log::Event& event);

// The logging layer that turns every error-level event into a report queued on `queue`.
std::shared_ptr<log::Layer> make_failure_report_layer(std::shared_ptr<ReportQueue> queue);


}  // namespace wardend
