// Captures the text lines of the process-wide logger for one test, then puts the default logger back.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.hpp"

namespace wardend::testing {

class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "info") {
    log::Config config;
    config.filter = log::Filter::parse(filter);
    config.colour = false;
    config.writer = [this](std::string_view line) { lines.emplace_back(line); };
    log::install(std::move(config));
  }
  ~LogCapture() { log::install(log::Config{}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines that hold every one of `parts`.
  std::vector<std::string> matching(std::initializer_list<std::string_view> parts) const {
    std::vector<std::string> out;
    for (const auto& line : lines) {
      bool all = true;
      for (auto part : parts) all = all && line.find(part) != std::string::npos;
      if (all) out.push_back(line);
    }
    return out;
  }
  bool saw(std::string_view text) const { return !matching({text}).empty(); }

  std::vector<std::string> lines;
};

}  // namespace wardend::testing
