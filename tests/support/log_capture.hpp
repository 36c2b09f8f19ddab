// Captures the text lines of the process-wide logger for one test, then puts the default logger back:
// `LogCapture` for a test whose logging happens on its own thread, `SyncLogCapture` where a runtime's
// threads log while the test reads.
#pragma once

#include <chrono>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "support/log_text.hpp"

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
  // Every line without its time stamp.
  std::vector<std::string> bare() const { return without_time(lines); }

  std::vector<std::string> lines;
};

class SyncLogCapture {
 public:
  explicit SyncLogCapture(std::string_view filter) {
    log::Config config;
    config.filter = log::Filter::parse(filter);
    config.colour = false;
    config.writer = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
    log::install(std::move(config));
  }
  ~SyncLogCapture() { log::install(log::Config{}); }
  SyncLogCapture(const SyncLogCapture&) = delete;
  SyncLogCapture& operator=(const SyncLogCapture&) = delete;

  // How many lines hold every one of `parts`.
  std::size_t count(std::initializer_list<std::string_view> parts) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& line : lines_) {
      bool all = true;
      for (auto part : parts) all = all && line.find(part) != std::string::npos;
      n += all ? 1 : 0;
    }
    return n;
  }
  // Waits (up to 30 s) for a line holding every part.
  bool wait_for(std::initializer_list<std::string_view> parts) {
    for (int i = 0; i < 3000; ++i) {
      if (count(parts) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace wardend::testing
