// Readers of the host's state for heartbeats, the pull-floor check and `doctor`: CPU counters, memory,
// free disk space, the pull floor and the GPU busy percentage. None of them fails: each falls back to
// an absent value, 0 or its default when the host does not answer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace wardend::sandbox {

// One sample of the aggregate CPU counters, in the kernel's clock ticks.
struct CpuTimes {
  std::uint64_t idle = 0;   // idle plus iowait
  std::uint64_t total = 0;  // every counter of the line
  friend bool operator==(const CpuTimes&, const CpuTimes&) = default;
};

// The numbers of one "/proc/stat" line after its first word; fields that are not numbers are skipped.
std::vector<std::uint64_t> cpu_line_numbers(std::string_view line);

// The aggregate sample from the text of "/proc/stat"; absent without a "cpu" line of 5 numbers or more.
std::optional<CpuTimes> parse_cpu_times(std::string_view proc_stat);
std::optional<CpuTimes> read_cpu_times();

// The busy percentage between two samples, always finite and within 0..100. It is 0 when either sample
// is missing, when the total did not move forward or when the idle time moved more than the total.
// `previous` takes the new sample whenever there is one.
float cpu_busy_pct(std::optional<CpuTimes>& previous, const std::optional<CpuTimes>& now);

// The value in kB of the first line that begins with `key` (colon included) and carries a number.
std::optional<std::uint64_t> meminfo_value(std::string_view meminfo, std::string_view key);

struct MemoryFigures {
  std::uint64_t used_bytes = 0;   // (MemTotal - MemAvailable) x 1024, floored at 0
  std::uint64_t total_bytes = 0;  // MemTotal x 1024
  friend bool operator==(const MemoryFigures&, const MemoryFigures&) = default;
};

// Both 0 unless the text has both "MemTotal:" and "MemAvailable:".
MemoryFigures memory_figures(std::string_view meminfo);
MemoryFigures read_memory_figures();  // from "/proc/meminfo"; 0 and 0 when unreadable

// Bytes available to an unprivileged user on the file system holding `path`; 0 (with a DEBUG event)
// when it cannot be queried.
std::uint64_t disk_free_bytes(const std::filesystem::path& path);

inline constexpr std::uint64_t default_pull_floor_bytes = 42949672960ULL;  // 40 GiB

// The floor a text of DAEMON_PULL_FLOOR_BYTES gives: the trimmed decimal number (a leading "+" allowed),
// else the default.
std::uint64_t parse_pull_floor(std::optional<std::string_view> variable);

// The process-wide pull floor, fixed by the first call for the life of the process.
std::uint64_t pull_floor_bytes();

// The busiest GPU from nvidia-smi's output (one number per line, the largest wins, capped at 100);
// absent when no line is a number.
std::optional<std::uint8_t> parse_gpu_busy_pct(std::string_view output);

// Runs nvidia-smi for the GPU busy percentage, never for longer than `limit`. Once the command could not
// be run, or did not finish within the limit, it is never run again by this query: the answer stays
// absent. A run that exits unsuccessfully gives an absent answer and is tried again next time.
class GpuQuery {
 public:
  explicit GpuQuery(std::string program = "nvidia-smi", std::chrono::milliseconds limit = std::chrono::seconds(5));

  boost::asio::awaitable<std::optional<std::uint8_t>> busy_pct();
  bool enabled() const { return enabled_.load(); }

  // The one query the daemon's heartbeats share.
  static GpuQuery& shared();

 private:
  std::string program_;
  std::chrono::milliseconds limit_;
  std::atomic<bool> enabled_{true};
};

}  // namespace wardend::sandbox
