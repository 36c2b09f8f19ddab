// One failure report, as the failure-report layer builds it and heartbeats carry it. Keys are camelCase.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/json/read.hpp"
#include "base/json/value.hpp"

namespace wardend::proto {

struct RuntimeReportError {
  std::string type;
  std::string message;
  std::optional<std::string> stack;
  std::optional<std::string> fingerprint;

  friend bool operator==(const RuntimeReportError&, const RuntimeReportError&) = default;
};

struct RuntimeReportIdentifiers {
  std::optional<std::string> workspace_id;

  friend bool operator==(const RuntimeReportIdentifiers&, const RuntimeReportIdentifiers&) = default;
};

// Free-form telemetry: written in ascending byte order of the keys, nested objects too.
using Telemetry = std::map<std::string, json::Value>;

struct RuntimeReport {
  std::uint8_t version = 1;
  std::string report_id;
  std::string timestamp;
  std::string severity;
  std::string name;
  std::string module;
  std::string message;
  std::string runtime;
  std::string layer;
  std::string build;
  std::optional<RuntimeReportError> error;
  std::optional<RuntimeReportIdentifiers> identifiers;
  Telemetry telemetry;  // left out when empty
  std::uint64_t occurrence_count = 1;

  friend bool operator==(const RuntimeReport&, const RuntimeReport&) = default;
};

void write_report(std::string& out, const RuntimeReport& report);
RuntimeReport read_report(const json::Reader& r, const json::Value& v);

}  // namespace wardend::proto
