#include "base/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <regex>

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

}  // namespace
}  // namespace wardend::log
