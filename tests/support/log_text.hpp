// The text of a log line as a test compares it: without the leading time stamp, the padding after it and the
// trailing newline ("2026-01-02T03:04:05.123456Z  INFO target: message k=v" reads "INFO target: message k=v").
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wardend::testing {

inline std::string without_time(std::string_view line) {
  auto space = line.find(' ');
  auto text = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  auto first = text.find_first_not_of(' ');
  text = first == std::string_view::npos ? std::string_view() : text.substr(first);
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return std::string(text);
}

inline std::vector<std::string> without_time(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (const auto& line : lines) out.push_back(without_time(line));
  return out;
}

}  // namespace wardend::testing
