/*
 * Tests the host metrics helpers: parsing CPU counter lines into idle and total figures, turning
 * two samples into a busy percentage, reading memory figures from meminfo-style text, measuring
 * free disk space, reading a pull floor from the environment, and reading GPU utilisation from an
 * nvidia-smi-style command run as a child process. Most tests feed text tables to the pure
 * parsers. A few read the live host. The GpuQuery tests run a generated shell script so that exit
 * status, output and hanging can each be controlled.
 */
#include "sandbox/metrics.hpp"

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "support/log_capture.hpp"
#include "support/proc.hpp"
#include "support/coroutine.hpp"
#include "support/temp_dir.hpp"

namespace wardend::sandbox {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// CpuTimes holds idle then total. Idle is the fourth plus fifth number, and total is the sum of
// all numbers: for 1..10 that is 4+5=9 and 55. Only a line whose first word is exactly "cpu"
// followed by a space counts, and it needs at least five numbers.
TEST(Metrics, CpuTimesFromProcStatText) {
  struct Case {
    std::string text;
    std::optional<CpuTimes> expected;
  } cases[] = {
      {"cpu  1 2 3 4 5 6 7 8 9 10\ncpu0 1 1 1 1 1\n", CpuTimes{4 + 5, 55}},
      {"cpu0 9 9 9 9 9\ncpu 1 2 3 4 5\n", CpuTimes{9, 15}},  // per-CPU lines never match
      {"cpu 1 2 3 4\n", std::nullopt},                       // 4 numbers are too few
      {"cpu 1 x 2 +3 4 -5 6\n", CpuTimes{4 + 6, 16}},        // non-numbers skipped, "+" allowed
      {"cpu\n", std::nullopt},
      {"cpu\t1 2 3 4 5\n", std::nullopt},  // the aggregate line has a blank after its word
      {"intr 1 2 3 4 5 6\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_cpu_times(c.text), c.expected) << c.text;
}

// Only tokens that parse wholly as an unsigned 64-bit value are kept, with a leading "+" allowed.
// The first value past the maximum is dropped rather than wrapped.
TEST(Metrics, CpuLineNumbers) {
  EXPECT_EQ(cpu_line_numbers("cpu 10 +20 abc 30x 18446744073709551615 18446744073709551616"),
            (std::vector<std::uint64_t>{10, 20, 18446744073709551615ULL}));
  EXPECT_TRUE(cpu_line_numbers("cpu").empty());
}

// Busy is (Δtotal − Δidle) / Δtotal × 100. For example, Δtotal 100 and Δidle 75 give 25. The
// result is 0 when either sample is missing, when total did not grow, or when idle grew more than
// total. The stored sample becomes the new one whenever one is given.
TEST(Metrics, CpuBusyPercentageIsAlwaysFinite) {
  struct Case {
    const char* what;
    std::optional<CpuTimes> previous;
    std::optional<CpuTimes> now;
    float expected;
    std::optional<CpuTimes> previous_after;
  } cases[] = {
      {"no previous sample", std::nullopt, CpuTimes{10, 100}, 0.0f, CpuTimes{10, 100}},
      {"no new sample", CpuTimes{10, 100}, std::nullopt, 0.0f, CpuTimes{10, 100}},
      {"neither", std::nullopt, std::nullopt, 0.0f, std::nullopt},
      {"counters did not move", CpuTimes{10, 100}, CpuTimes{10, 100}, 0.0f, CpuTimes{10, 100}},
      {"total went backwards", CpuTimes{10, 100}, CpuTimes{5, 50}, 0.0f, CpuTimes{5, 50}},
      {"idle moved more than total", CpuTimes{10, 100}, CpuTimes{40, 110}, 0.0f, CpuTimes{40, 110}},
      {"a quarter busy", CpuTimes{10, 100}, CpuTimes{85, 200}, 25.0f, CpuTimes{85, 200}},
      {"all busy", CpuTimes{10, 100}, CpuTimes{10, 300}, 100.0f, CpuTimes{10, 300}},
      {"idle went backwards", CpuTimes{50, 100}, CpuTimes{40, 200}, 100.0f, CpuTimes{40, 200}},
  };
  for (const auto& c : cases) {
    // The helper rewrites its first argument, so each case works on its own copy.
    auto previous = c.previous;
    float pct = cpu_busy_pct(previous, c.now);
    EXPECT_TRUE(std::isfinite(pct)) << c.what;
    EXPECT_FLOAT_EQ(pct, c.expected) << c.what;
    EXPECT_EQ(previous, c.previous_after) << c.what;
  }
}

TEST(Metrics, RealCpuAndMemory) {
  auto first = read_cpu_times();
  ASSERT_TRUE(first.has_value());
  EXPECT_GT(first->total, first->idle);
  // Volatile makes each iteration really store, so CPU time passes between the two samples.
  volatile std::uint64_t spin = 0;
  for (int i = 0; i < 50'000'000; ++i) spin = spin + static_cast<std::uint64_t>(i);
  std::optional<CpuTimes> previous = first;
  float pct = cpu_busy_pct(previous, read_cpu_times());
  EXPECT_GE(pct, 0.0f);
  EXPECT_LE(pct, 100.0f);
  EXPECT_GE(previous->total, first->total);

  MemoryFigures memory = read_memory_figures();
  EXPECT_GT(memory.total_bytes, 0u);
  EXPECT_LE(memory.used_bytes, memory.total_bytes);
  // Figures come from kB values multiplied by 1024.
  EXPECT_EQ(memory.total_bytes % 1024, 0u);
}

// The second SwapTotal line shows that a matching line without a number is skipped and the search
// continues.
TEST(Metrics, MeminfoValues) {
  const std::string text =
      "MemTotal:       16384 kB\n"
      "MemFree:         1000 kB\n"
      "MemAvailable:    4096 kB\n"
      "SwapTotal:          x kB\n"
      "SwapTotal:         12 kB\n";
  struct Case {
    std::string key;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"MemTotal:", 16384}, {"MemAvailable:", 4096}, {"SwapTotal:", 12},  // a line without a number is passed over
      {"Mem", std::nullopt},                                               // "Total:" is not a number
      {"MemTotal", std::nullopt},                                          // ":16384" is not a number
      {"Cached:", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(meminfo_value(text, c.key), c.expected) << c.key;

  // Used is (MemTotal − MemAvailable) × 1024. MemFree is not a substitute: without MemAvailable
  // both figures are 0, and an available value above total gives used 0.
  EXPECT_EQ(memory_figures(text), (MemoryFigures{(16384 - 4096) * 1024ULL, 16384 * 1024ULL}));
  EXPECT_EQ(memory_figures("MemTotal: 100 kB\nMemFree: 5 kB\n"), (MemoryFigures{0, 0}));
  EXPECT_EQ(memory_figures("MemTotal: 100 kB\nMemAvailable: 150 kB\n"), (MemoryFigures{0, 100 * 1024}));
}

// Failures return 0 and log one debug line each, carrying the OS error code.
TEST(Metrics, DiskFreeBytes) {
  testing::TempDir dir;
  EXPECT_GT(disk_free_bytes(dir.path()), 0u);

  testing::LogCapture log("debug");
  EXPECT_EQ(disk_free_bytes(dir / "missing" / "deeper"), 0u);
  // The embedded NUL byte makes the path unusable, which the test expects to report as error 22,
  // while the missing directory gives error 2.
  EXPECT_EQ(disk_free_bytes(std::filesystem::path(std::string("a\0b", 3))), 0u);
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_NE(log.lines[0].find("DEBUG"), std::string::npos) << log.lines[0];
  EXPECT_NE(log.lines[0].find("daemon_sandbox::metrics"), std::string::npos);
  EXPECT_NE(log.lines[0].find("cannot stat the filesystem for disk metrics"), std::string::npos);
  EXPECT_NE(log.lines[0].find("(os error 2)"), std::string::npos) << log.lines[0];
  EXPECT_NE(log.lines[1].find("(os error 22)"), std::string::npos) << log.lines[1];
}

// Surrounding whitespace and a leading "+" are accepted. Anything else, including an unset
// variable, an empty value, overflow, a sign, a unit suffix or non-text bytes, falls back to the
// fixed default.
TEST(Metrics, PullFloorText) {
  constexpr std::uint64_t fallback = 42949672960ULL;
  struct Case {
    std::optional<std::string> text;
    std::uint64_t expected;
  } cases[] = {
      {std::nullopt, fallback},
      {"0", 0},
      {" 1024 ", 1024},
      {"\t+77\n", 77},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", fallback},
      {"-1", fallback},
      {"1e3", fallback},
      {"10GB", fallback},
      {"", fallback},
      {"   ", fallback},
      {"\xff\xfe", fallback},
  };
  for (const auto& c : cases) {
    auto text = c.text ? std::optional<std::string_view>(*c.text) : std::nullopt;
    EXPECT_EQ(parse_pull_floor(text), c.expected) << c.text.value_or("(unset)");
  }
}

// The value is cached on first use, so later environment changes have no effect. The variable is
// removed so other tests in the process are unaffected.
TEST(Metrics, PullFloorIsFixedByTheFirstUse) {
  std::uint64_t first = pull_floor_bytes();
  ::setenv("DAEMON_PULL_FLOOR_BYTES", std::to_string(first + 1).c_str(), 1);
  EXPECT_EQ(pull_floor_bytes(), first);
  ::unsetenv("DAEMON_PULL_FLOOR_BYTES");
}

// Each line is trimmed and parsed, unparsable lines are skipped, the largest value wins, and
// values over 100 become 100.
TEST(Metrics, GpuOutput) {
  struct Case {
    std::string output;
    std::optional<std::uint8_t> expected;
  } cases[] = {
      {"37\n5\n", 37}, {"250\n", 100}, {"N/A\n", std::nullopt}, {"", std::nullopt},
      {" 12 \r\n", 12}, {"+7", 7},     {"70000\n3\n", 3},        {"\xff\n9\n", 9},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_gpu_busy_pct(c.output), c.expected) << c.output;
}

// Each script() call rewrites the same file and gives the owner full permissions, so one GpuQuery
// sees new behaviour on its next run.
struct FakeSmi {
  testing::TempDir dir;
  std::filesystem::path program = dir / "nvidia-smi";
  void script(const std::string& body) {
    std::ofstream(program) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  }
};

TEST(Metrics, GpuQueryReadsTheBusiestGpuAndRetriesAfterAFailedExit) {
  FakeSmi smi;
  // The script exits 9 unless the first two arguments match, so getting 37 proves the query
  // arguments.
  smi.script(R"([ "$1 $2" = "--query-gpu=utilization.gpu --format=csv,noheader,nounits" ] || exit 9
echo 37; echo 5)");
  GpuQuery query(smi.program.string());
  EXPECT_EQ(testing::run_coroutine(query.busy_pct()), std::optional<std::uint8_t>(37));

  // Output from a nonzero exit is discarded, but the query stays enabled and runs again next time.
  smi.script("echo 50; exit 1");
  EXPECT_EQ(testing::run_coroutine(query.busy_pct()), std::nullopt);
  EXPECT_TRUE(query.enabled());

  smi.script("echo 250");
  EXPECT_EQ(testing::run_coroutine(query.busy_pct()), std::optional<std::uint8_t>(100));
}

// A launch failure disables the query for good, even after the program appears.
TEST(Metrics, GpuQueryStopsForGoodWhenTheCommandCannotRun) {
  FakeSmi smi;
  GpuQuery query(smi.program.string());  // not there yet
  EXPECT_EQ(testing::run_coroutine(query.busy_pct()), std::nullopt);
  EXPECT_FALSE(query.enabled());
  smi.script("echo 37");
  EXPECT_EQ(testing::run_coroutine(query.busy_pct()), std::nullopt);
}

TEST(Metrics, GpuQueryThatHangsIsKilledAndNotRunAgain) {
  FakeSmi smi;
  auto pidfile = smi.dir / "pid";
  // exec keeps the written pid for the sleeping process, so becomes_dead checks that the timed-out
  // child was killed.
  smi.script("echo $$ > " + pidfile.string() + "; exec sleep 300");
  GpuQuery query(smi.program.string(), 200ms);
  EXPECT_EQ(testing::run_coroutine(query.busy_pct()), std::nullopt);
  EXPECT_FALSE(query.enabled());
  pid_t pid = 0;
  std::ifstream(pidfile) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(testing::becomes_dead(pid));
}

}  // namespace
}  // namespace wardend::sandbox
