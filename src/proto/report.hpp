#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace wardend::proto {

struct RuntimeReportError {
  std::string type;
  std::string message;
  std::optional<std::string> stack;
  std::optional<std::string> fingerprint;
};

struct RuntimeReportIdentifiers {
  std::optional<std::string> workspace_id;
};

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
  // telemetry: an ordered map of text to JSON value, added with the JSON encoding.
  std::uint64_t occurrence_count = 1;
};

}  // namespace wardend::proto
