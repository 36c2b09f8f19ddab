#include "base/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/log_text.hpp"

namespace wardend::log {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Captured {
  std::vector<std::string> lines;
  std::vector<std::string> outer_messages;
};

class Recorder : public Layer {
 public:
  explicit Recorder(Captured& c) : c_(c) {}
  void on_event(const Event& e) override { c_.outer_messages.emplace_back(e.message); }

 private:
  Captured& c_;
};

void install_capture(Captured& c, std::string_view filter, bool colour, bool with_outer) {
  Config config;
  config.filter = Filter::parse(filter);
  config.colour = colour;
  config.writer = [&c](std::string_view line) { c.lines.emplace_back(line); };
  if (with_outer) config.outer = std::make_shared<Recorder>(c);
  install(std::move(config));
}

TEST(LogFilter, DirectivesTable) {
  struct Case {
    std::string spec;
    Level level;
    std::string target;
    bool passes;
  };
  const Case cases[] = {
      {"info", Level::info, "wardend::run", true},
      {"info", Level::debug, "wardend::run", false},
      {"error", Level::warn, "wardend", false},
      {"error", Level::error, "wardend", true},
      {"warn,wardend::run=debug", Level::debug, "wardend::run", true},
      {"warn,wardend::run=debug", Level::debug, "wardend::runner", false},  // not a component of the path
      {"warn,wardend::run=debug", Level::debug, "wardend::run::inner", true},
      {"warn,wardend::run=debug", Level::info, "wardend", false},
      {"debug,wardend=off", Level::error, "wardend::run", false},
      {"", Level::error, "wardend", false},       // empty: nothing at all
      {",,", Level::error, "wardend", false},     // commas only: nothing either
      {"debug,bogus piece", Level::debug, "wardend", false},  // one invalid piece: the whole value becomes "info"
      {"debug,bogus piece", Level::info, "wardend", true},
      {"loud", Level::info, "wardend", true},
      {"TRACE", Level::trace, "x", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Filter::parse(c.spec).passes(c.level, c.target), c.passes)
        << "spec='" << c.spec << "' level=" << level_name(c.level) << " target=" << c.target;
  }
}

TEST(LogLine, FieldsAreQuotedSoNoValueCanForgeALine) {
  Captured c;
  install_capture(c, "info", false, false);
  info("wardend::run", "workspace opened",
       {{"workspace", "abc\n2026-01-01T00:00:00Z ERROR forged"}, {"count", 3}, {"ok", true}, {"path", "a\"b\\c"}});
  ASSERT_EQ(c.lines.size(), 1u);
  const std::string& line = c.lines[0];
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  EXPECT_THAT(line, HasSubstr(" INFO wardend::run: workspace opened workspace=\"abc\\n2026"));
  EXPECT_THAT(line, HasSubstr("count=3 ok=true path=\"a\\\"b\\\\c\""));
  EXPECT_EQ(line.back(), '\n');
  EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO )"))) << line;
}

TEST(LogLine, ColourOnlyWhenAsked) {
  Captured c;
  install_capture(c, "info", true, false);
  warn("wardend", "coloured", {{"k", "v"}});
  install_capture(c, "info", false, false);
  warn("wardend", "plain", {{"k", "v"}});
  ASSERT_EQ(c.lines.size(), 2u);
  EXPECT_THAT(c.lines[0], HasSubstr("\x1b["));
  EXPECT_THAT(c.lines[1], Not(HasSubstr("\x1b")));
}

TEST(LogLayers, OuterLayerSeesEventsTheTextFilterHides) {
  Captured c;
  install_capture(c, "", false, true);
  error("wardend::run", "boom");
  info("wardend::run", "quiet");
  EXPECT_TRUE(c.lines.empty());
  EXPECT_EQ(c.outer_messages, (std::vector<std::string>{"boom", "quiet"}));
  EXPECT_TRUE(enabled(Level::error, "x"));
  EXPECT_FALSE(enabled(Level::info, "x"));
}

// A sink that stands still until it is let go, as a standard output nobody reads does.
class StalledSink {
 public:
  void write(std::string_view line) {
    std::unique_lock lock(mutex_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return let_go_; });
    lines_.emplace_back(line);
  }
  bool wait_entered() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return entered_; });
  }
  void let_go() {
    std::lock_guard lock(mutex_);
    let_go_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> bare_lines() {
    std::lock_guard lock(mutex_);
    return testing::without_time(lines_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool let_go_ = false;
  std::vector<std::string> lines_;
};

// The threads every event reached the outer layer on.
class ThreadRecorder : public Layer {
 public:
  void on_event(const Event&) override {
    std::lock_guard lock(mutex_);
    threads_.push_back(std::this_thread::get_id());
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread::id> threads_;
};

void install_buffered(std::shared_ptr<StalledSink> sink, std::size_t lines, std::shared_ptr<Layer> outer) {
  Config config;
  config.filter = Filter::parse("info");
  config.colour = false;
  config.writer = [sink](std::string_view line) { sink->write(line); };
  config.buffered_lines = lines;
  config.outer = std::move(outer);
  install(std::move(config));
}

// A buffered text layer whose writer stalls: the threads that log go on at once, the failure-report layer still
// sees every event on the emitting thread, lines past the bound are dropped, and once the writer takes lines again
// one line, in the place of the dropped ones, says how many; the order and the lines themselves are kept.
TEST(LogBuffered, AStalledWriterNeverHoldsUpTheEmitterAndSaysWhatItDropped) {
  auto sink = std::make_shared<StalledSink>();
  auto outer = std::make_shared<ThreadRecorder>();
  install_buffered(sink, 4, outer);

  std::atomic<bool> sink_holds_line_0 = false;
  std::atomic<bool> emitted = false;
  std::thread::id emitter;
  std::thread emitting([&] {
    emitter = std::this_thread::get_id();
    info("wardend::run", "line", {{"n", 0}});
    while (!sink_holds_line_0) std::this_thread::yield();
    for (int n = 1; n <= 9; ++n) info("wardend::run", "line", {{"n", n}});
    error("wardend::run", "boom", {{"path", "a\"b"}});
    emitted = true;
  });
  // Line 0 stands in the stalled sink: the buffer is empty again, with room for four.
  EXPECT_TRUE(sink->wait_entered());
  sink_holds_line_0 = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!emitted && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  const bool went_on = emitted;
  EXPECT_FALSE(flush(std::chrono::milliseconds(10))) << "a flush reported lines written that the sink still holds";
  sink->let_go();  // also what frees a wrongly blocked emitter, so that the test ends either way
  emitting.join();
  ASSERT_TRUE(went_on) << "logging waited for the stalled writer";

  auto threads = outer->threads();
  ASSERT_EQ(threads.size(), 11u);
  for (std::size_t i = 0; i < threads.size(); ++i) EXPECT_EQ(threads[i], emitter) << "event " << i;

  ASSERT_TRUE(flush(std::chrono::seconds(60)));
  info("wardend::run", "after");
  ASSERT_TRUE(flush(std::chrono::seconds(60)));
  EXPECT_EQ(sink->bare_lines(), (std::vector<std::string>{
                                    "INFO wardend::run: line n=0",
                                    "INFO wardend::run: line n=1",
                                    "INFO wardend::run: line n=2",
                                    "INFO wardend::run: line n=3",
                                    "INFO wardend::run: line n=4",
                                    "WARN wardend::log: the log's output did not keep up; lines were dropped dropped=6",
                                    "INFO wardend::run: after",
                                }));
  install(Config{});
}

// Dropped lines with nothing logged after them are still counted once the writer takes lines again, and a
// logger replaced while its writer stalls lets the replacement go on at once; what it had queued is written.
TEST(LogBuffered, DropsAreReportedWithoutALaterLineAndAReplacementDoesNotWait) {
  auto sink = std::make_shared<StalledSink>();
  install_buffered(sink, 2, nullptr);
  warn("t", "held");
  ASSERT_TRUE(sink->wait_entered());
  for (int n = 1; n <= 5; ++n) warn("t", "w", {{"n", n}});
  Captured c;
  install_capture(c, "info", false, false);  // returns although the previous writer stands still
  info("t", "new");
  sink->let_go();
  EXPECT_EQ(c.lines.size(), 1u);
  // The closed logger's thread writes what it held, the count included, and ends.
  for (int i = 0; i < 6000 && sink->bare_lines().size() < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(sink->bare_lines(), (std::vector<std::string>{
                                    "WARN t: held",
                                    "WARN t: w n=1",
                                    "WARN t: w n=2",
                                    "WARN wardend::log: the log's output did not keep up; lines were dropped dropped=3",
                                }));
  install(Config{});
}

}  // namespace
}  // namespace wardend::log
