/*
 * Reads the host figures a heartbeat reports. CPU busy percent comes from the change between two
 * /proc/stat samples, and the caller keeps the previous sample. Memory used and total come from
 * /proc/meminfo, and free disk from statvfs. The pull floor is read from the environment once per
 * process. GPU busy comes from running a query command under a time limit. The shared GpuQuery
 * turns itself off for good once that command cannot run or overruns.
 */
#include "sandbox/metrics.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <variant>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/time.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "sandbox/log_targets.hpp"

namespace wardend::sandbox {

namespace asio = boost::asio;

namespace {

constexpr std::string_view target = targets::metrics;

// A whole decimal number of type T, a leading "+" allowed; nothing else may surround it.
template <class T>
std::optional<T> read_decimal(std::string_view text) {
  // After dropping one "+", the first character must be a digit, so "++5", "-5" and " 5" are
  // refused before from_chars sees them.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing text such as "12kB" or a value too large for T (result_out_of_range) both give
  // absent.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The white-space-separated words of a text.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_blank(text[i])) ++i;
    // Runs of blanks never produce empty words, so "a  b" yields two words and all-blank text
    // yields none.
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// Calls `visit` with each line until it returns true.
template <class F>
void for_each_line(std::string_view text, F&& visit) {
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (visit(line)) return;
    // The last line has no newline after it, so there is nothing left to skip past.
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

std::optional<std::string> read_whole(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  // Reading to the end is normal; only a read error gives absent.
  if (in.bad()) return std::nullopt;
  return std::move(buffer).str();
}

}  // namespace

std::vector<std::uint64_t> cpu_line_numbers(std::string_view line) {
  std::vector<std::uint64_t> numbers;
  auto fields = words(line);
  // Field 0 is the "cpu" label; fields that are not whole numbers are dropped rather than failing
  // the line.
  for (std::size_t i = 1; i < fields.size(); ++i) {
    if (auto n = read_decimal<std::uint64_t>(fields[i])) numbers.push_back(*n);
  }
  return numbers;
}

std::optional<CpuTimes> parse_cpu_times(std::string_view proc_stat) {
  std::optional<std::string_view> aggregate;
  for_each_line(proc_stat, [&](std::string_view line) {
    // Only the aggregate line matches: "cpu0" and other per-core lines do not start with "cpu ".
    // The scan stops at the first match.
    if (line == "cpu" || line.starts_with("cpu ")) aggregate = line;
    return aggregate.has_value();
  });
  if (!aggregate) return std::nullopt;
  auto numbers = cpu_line_numbers(*aggregate);
  if (numbers.size() < 5) return std::nullopt;
  CpuTimes sample;
  // Idle time is the fourth plus the fifth number (idle and iowait), and total is the sum of all
  // of them. For 100 0 50 800 50, idle is 850 and total is 1000.
  sample.idle = numbers[3] + numbers[4];
  for (auto n : numbers) sample.total += n;
  return sample;
}

std::optional<CpuTimes> read_cpu_times() {
  auto text = read_whole("/proc/stat");
  if (!text) return std::nullopt;
  return parse_cpu_times(*text);
}

float cpu_busy_pct(std::optional<CpuTimes>& previous, const std::optional<CpuTimes>& now) {
  float pct = 0.0f;
  // With a previous sample of total 1000 and idle 850, and a new one of 1200 and 950, d_total is
  // 200 and d_idle is 100, giving 50%. A total that did not grow gives 0.
  if (previous && now && now->total > previous->total) {
    std::uint64_t d_total = now->total - previous->total;
    std::uint64_t d_idle = now->idle > previous->idle ? now->idle - previous->idle : 0;
    if (d_idle <= d_total) {
      pct = static_cast<float>(d_total - d_idle) / static_cast<float>(d_total) * 100.0f;
    }
  }
  // A failed read leaves the older baseline in place, so the next good sample is measured against
  // it.
  if (now) previous = now;
  // A heartbeat with a non-finite number is refused whole by the relay, reports and all.
  if (!std::isfinite(pct)) return 0.0f;
  return std::clamp(pct, 0.0f, 100.0f);
}

std::optional<std::uint64_t> meminfo_value(std::string_view meminfo, std::string_view key) {
  std::optional<std::uint64_t> value;
  for_each_line(meminfo, [&](std::string_view line) {
    // The key includes its colon, so "MemTotal:" cannot match a longer name. The scan stops at the
    // first line that parses.
    if (!line.starts_with(key)) return false;
    auto rest = words(line.substr(key.size()));
    if (!rest.empty()) value = read_decimal<std::uint64_t>(rest.front());
    return value.has_value();
  });
  return value;
}

MemoryFigures memory_figures(std::string_view meminfo) {
  auto total = meminfo_value(meminfo, "MemTotal:");
  auto available = meminfo_value(meminfo, "MemAvailable:");
  if (!total || !available) return {};
  auto kib = [](std::uint64_t kb) {
    return kb > std::numeric_limits<std::uint64_t>::max() / 1024 ? std::numeric_limits<std::uint64_t>::max() : kb * 1024;
  };
  // Used is total minus available, floored at 0; both are converted from KiB to bytes, saturating
  // at the maximum.
  return MemoryFigures{kib(*total > *available ? *total - *available : 0), kib(*total)};
}

MemoryFigures read_memory_figures() {
  auto text = read_whole("/proc/meminfo");
  if (!text) return {};
  return memory_figures(*text);
}

std::uint64_t disk_free_bytes(const std::filesystem::path& path) {
  struct statvfs st{};
  int error = 0;
  // A path holding a NUL cannot be passed to statvfs, so it is reported as EINVAL.
  if (path.native().find('\0') != std::string::npos) {
    error = EINVAL;
  } else if (::statvfs(path.c_str(), &st) != 0) {
    error = errno;
  }
  if (error != 0) {
    log::debug(target, "cannot stat the filesystem for disk metrics",
               {{"error", fs::describe_os_error(error)}, {"path", path}});
    // Any failure reads as no free space.
    return 0;
  }
  std::uint64_t blocks = st.f_bavail;
  std::uint64_t size = st.f_frsize;
  // Saturates instead of wrapping when available blocks times fragment size overflows 64 bits.
  if (size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / size) return std::numeric_limits<std::uint64_t>::max();
  return blocks * size;
}

std::uint64_t parse_pull_floor(std::optional<std::string_view> variable) {
  // An absent, non-UTF-8 or unparsable value, or one with extra text, falls back to the default
  // floor.
  if (!variable || !text::is_valid_utf8(*variable)) return default_pull_floor_bytes;
  return read_decimal<std::uint64_t>(text::trim_unicode_space(*variable)).value_or(default_pull_floor_bytes);
}

std::uint64_t pull_floor_bytes() {
  // Read once, on the first call; later changes to the environment are not seen.
  static const std::uint64_t floor = [] {
    const char* value = std::getenv("DAEMON_PULL_FLOOR_BYTES");
    return parse_pull_floor(value ? std::optional<std::string_view>(value) : std::nullopt);
  }();
  return floor;
}

std::optional<std::uint8_t> parse_gpu_busy_pct(std::string_view output) {
  std::string text = text::lossy_utf8(output);
  std::optional<std::uint16_t> busiest;
  for_each_line(text, [&](std::string_view line) {
    // Each parsable line counts as one GPU and the busiest is kept. Values above 65535 fail to
    // parse and are ignored; the result is capped at 100.
    if (auto n = read_decimal<std::uint16_t>(text::trim_unicode_space(line))) busiest = std::max(busiest.value_or(0), *n);
    return false;
  });
  if (!busiest) return std::nullopt;
  return static_cast<std::uint8_t>(std::min<std::uint16_t>(*busiest, 100));
}

GpuQuery::GpuQuery(std::string program, std::chrono::milliseconds limit) : program_(std::move(program)), limit_(limit) {}

GpuQuery& GpuQuery::shared() {
  static GpuQuery query;
  return query;
}

asio::awaitable<std::optional<std::uint8_t>> GpuQuery::busy_pct() {
  // Once disabled, no later call starts the command.
  if (!enabled_.load()) co_return std::nullopt;
  process::Command command;
  command.argv = {program_, "--query-gpu=utilization.gpu", "--format=csv,noheader,nounits"};

  // Absent: the command could not be started or waited for.
  auto run = [](process::Command command) -> asio::awaitable<std::optional<process::Output>> {
    try {
      co_return co_await process::async_output(std::move(command), 64 * 1024);
    } catch (const Error&) {
      co_return std::nullopt;
    } catch (const std::system_error&) {
      co_return std::nullopt;
    }
  };

  // Running out of time drops the run, and with it the child, which is killed.
  auto outcome = co_await async::within(limit_, run(std::move(command)));
  // An absent outcome means the time limit ran out.
  auto* ran = outcome ? &*outcome : nullptr;
  if (ran == nullptr || !ran->has_value()) {
    // A host where the query cannot run, or hangs, would otherwise pay for it at every heartbeat.
    enabled_.store(false);
    co_return std::nullopt;
  }
  // A command that ran but exited unsuccessfully gives absent without disabling the query.
  if (!(*ran)->status.success()) co_return std::nullopt;
  co_return parse_gpu_busy_pct((*ran)->out);
}

}  // namespace wardend::sandbox
