// Captures the log lines of one test (the process-wide logger is replaced while it lives).
#pragma once

#include "base/log.hpp"

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace wardend::testing {

class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "warn") {
    log::Config config;
    config.filter = log::Filter::parse(filter);
    config.colour = false;
    config.writer = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
      changed_.notify_all();
    };
    log::install(std::move(config));
  }
  ~LogCapture() {
    log::Config quiet;
    quiet.filter = log::Filter::parse("");
    quiet.writer = [](std::string_view) {};
    log::install(std::move(quiet));
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The lines that hold every one of `parts`.
  std::vector<std::string> matching(std::initializer_list<std::string_view> parts) {
    std::lock_guard lock(mutex_);
    return matching_locked(parts);
  }
  // The same, once at least one such line has been logged (or a bounded wait has passed): for events that
  // other tasks log on their own time.
  std::vector<std::string> await_matching(std::initializer_list<std::string_view> parts) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return !matching_locked(parts).empty(); });
    return matching_locked(parts);
  }

 private:
  std::vector<std::string> matching_locked(std::initializer_list<std::string_view> parts) const {
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      bool all = true;
      for (auto p : parts) all = all && line.find(p) != std::string::npos;
      if (all) out.push_back(line);
    }
    return out;
  }

  std::condition_variable changed_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace wardend::testing
