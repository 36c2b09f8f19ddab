#include "wardend/cli.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/env.hpp"

namespace wardend::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

ParseResult parse_words(std::vector<std::string> words) { return parse(words); }

template <class T>
T parse_as(std::vector<std::string> words) {
  auto r = parse(words);
  EXPECT_TRUE(r.command.has_value()) << r.text;
  return std::get<T>(*r.command);
}

TEST(PortRange, TableOfValuesAndMessages) {
  struct Case {
    std::string value;
    std::optional<PortRange> range;
    std::string error;
  };
  const Case cases[] = {
      {"9000-9100", PortRange{9000, 9100}, ""},
      {" 9000 - 9100 ", PortRange{9000, 9100}, ""},
      {"9000-9000", PortRange{9000, 9000}, ""},
      {"+9000-+9100", PortRange{9000, 9100}, ""},
      {"9100-9000", std::nullopt, "the range 9100-9000 is inverted; write it low-to-high"},
      {"0-10", std::nullopt, "port 0 means 'any port' to the OS, which cannot be allocated to a specific workspace"},
      {"10-0", std::nullopt, "the range 10-0 is inverted; write it low-to-high"},
      {"9000", std::nullopt, "expected START-END (e.g. 9000-9100), got \"9000\""},
      {"-9000", std::nullopt, "the start port \"\" is not a valid port: cannot parse integer from empty string"},
      {"9000-9100-9200", std::nullopt, "the end port \"9100-9200\" is not a valid port: invalid digit found in string"},
      {"70000-70001", std::nullopt, "the start port \"70000\" is not a valid port: number too large to fit in target type"},
      {"1-", std::nullopt, "the end port \"\" is not a valid port: cannot parse integer from empty string"},
      {"a\"b", std::nullopt, "expected START-END (e.g. 9000-9100), got \"a\\\"b\""},
  };
  for (const auto& c : cases) {
    auto r = parse_port_range(c.value);
    if (c.range) {
      ASSERT_TRUE(std::holds_alternative<PortRange>(r)) << c.value << ": " << std::get<std::string>(r);
      EXPECT_EQ(std::get<PortRange>(r), *c.range) << c.value;
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.value;
      EXPECT_EQ(std::get<std::string>(r), c.error) << c.value;
    }
  }
}

TEST(CommandLine, TopLevelHelpVersionAndMissingSubcommand) {
  auto none = parse_words({});
  EXPECT_EQ(none.exit_status, 2);
  EXPECT_TRUE(none.to_stderr);
  EXPECT_THAT(none.text, HasSubstr("The Tarnwick customer-hosted compute daemon"));
  EXPECT_THAT(none.text, Not(HasSubstr("init")));

  auto version = parse_words({"--version"});
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.text, "wardend 0.1.7\n");

  auto run_version = parse_words({"run", "--version"});
  EXPECT_EQ(run_version.exit_status, 2);
  EXPECT_FALSE(run_version.command);

  auto service = parse_words({"service"});
  EXPECT_EQ(service.exit_status, 2);
  EXPECT_THAT(service.text, HasSubstr("install"));
}

TEST(CommandLine, ShortAndLongHelp) {
  auto brief = parse_words({"run", "-h"});
  auto full = parse_words({"run", "--help"});
  EXPECT_EQ(brief.exit_status, 0);
  EXPECT_EQ(full.exit_status, 0);
  EXPECT_THAT(brief.text, Not(HasSubstr("lowest-free-first")));
  EXPECT_THAT(full.text, HasSubstr("lowest-free-first"));
  EXPECT_THAT(full.text, HasSubstr("DEAMON_RELAY_URL"));
}

TEST(CommandLine, InitTakesEveryWordAfterTheSeparator) {
  auto init = parse_as<Init>({"init", "--", "sh", "-c", "exit 3", "--help"});
  EXPECT_EQ(init.command, (std::vector<std::string>{"sh", "-c", "exit 3", "--help"}));
  EXPECT_EQ(parse_words({"init"}).exit_status, 2);
  EXPECT_EQ(parse_words({"init", "--"}).exit_status, 2);
  auto raw = parse_as<Init>({"init", "--", "\xff\xfe"});
  EXPECT_EQ(raw.command.front(), "\xff\xfe");
}

TEST(CommandLine, RunOptionsFromArgumentsVariablesAndDefaults) {
  testing::ScopedEnv env(testing::ScopedEnv::Vars{{"DEAMON_RELAY_URL", "wss://relay.example"},
                       {"DEAMON_WORKSPACE_COMMAND", "python3 -m http.server"},
                       {"DEAMON_USERNS", "true"},
                       {"TARNWICK_DAEMON_HOME", "/tmp/home-x"}});
  auto run = parse_as<cli::Run>({"run", "--workspace-port-range", "9000-9010", "--heartbeat-secs=0"});
  EXPECT_EQ(run.relay_url, "wss://relay.example");
  EXPECT_EQ(run.data_dir, "/tmp/home-x");
  EXPECT_EQ(run.workspace_command, (std::vector<std::string>{"python3", "-m", "http.server"}));
  EXPECT_EQ(run.workspace_port_range, (PortRange{9000, 9010}));
  EXPECT_TRUE(run.userns);
  EXPECT_EQ(run.heartbeat_secs, 0u);
  EXPECT_EQ(run.data_idle_secs, 0u);

  auto explicit_url = parse_as<cli::Run>({"run", "--relay-url", "ws://127.0.0.1:1", "--workspace-command", "a b",
                                     "--workspace-command", "c"});
  EXPECT_EQ(explicit_url.relay_url, "ws://127.0.0.1:1");
  EXPECT_EQ(explicit_url.workspace_command, (std::vector<std::string>{"a", "b", "c"}));

  auto install = parse_as<Service>({"service", "install", "--workspace-command", "a b c"});
  EXPECT_EQ(std::get<Install>(install.command).workspace_command, "a b c");
}

TEST(CommandLine, ParseErrorsEndWithStatusTwo) {
  testing::ScopedEnv env(testing::ScopedEnv::Vars{{"DEAMON_RELAY_URL", std::nullopt}, {"DEAMON_USERNS", std::nullopt}});
  const std::vector<std::vector<std::string>> bad = {
      {"run"},                                                      // relay URL missing
      {"bogus"},                                                    // unknown subcommand
      {"run", "--relay-url", "x", "--nope"},                        // unknown option
      {"status", "--relay-url", "x"},                               // option of another subcommand
      {"run", "--relay-url", "x", "--relay-url", "y"},              // single option twice
      {"run", "--relay-url", "x", "--workspace-port", "65536"},     // out of range
      {"run", "--relay-url", "x", "--workspace-port", "0x10"},      // not decimal
      {"run", "--relay-url", "x", "--heartbeat-secs", "-1"},        // negative
      {"run", "--relay-url", "x", "--userns=true"},                 // flag with a value
      {"run", "--relay-url", "x", "--workspace-port", "1", "--workspace-port-range", "1-2"},
      {"run", "--relay-url", "x", "--workspace-runtime", "/r", "--workspace-command", "a"},
      {"enroll", "--api-url", "x", "--token", "t", "--token-file", "/f"},
      {"run", "--relay-url", "x", "--workspace-port-range", "9100-9000"},
  };
  for (const auto& words : bad) {
    auto r = parse_words(words);
    EXPECT_FALSE(r.command) << words.back();
    EXPECT_EQ(r.exit_status, 2) << words.back();
    EXPECT_TRUE(r.to_stderr);
    EXPECT_THAT(r.text, HasSubstr("error: ")) << words.back();
  }
  auto range = parse_words({"run", "--relay-url", "x", "--workspace-port-range", "9100-9000"});
  EXPECT_THAT(range.text, HasSubstr("--workspace-port-range"));
  EXPECT_THAT(range.text, HasSubstr("the range 9100-9000 is inverted; write it low-to-high"));

  EXPECT_TRUE(parse_words({"run", "--relay-url", "x", "--workspace-port", "0"}).command);
}

TEST(CommandLine, FlagVariablesAcceptOnlyTrueOrFalse) {
  {
    testing::ScopedEnv env(testing::ScopedEnv::Vars{{"DEAMON_USERNS", "1"}});
    EXPECT_EQ(parse_words({"run", "--relay-url", "x"}).exit_status, 2);
  }
  {
    testing::ScopedEnv env(testing::ScopedEnv::Vars{{"DEAMON_USERNS", "false"}});
    EXPECT_FALSE(parse_as<cli::Run>({"run", "--relay-url", "x"}).userns);
  }
}

TEST(CommandLine, StatusHasNoDefaultDataDirWhileRunDoes) {
  testing::ScopedEnv env(testing::ScopedEnv::Vars{{"DEAMON_DATA_DIR", std::nullopt}});
  EXPECT_FALSE(parse_as<cli::Status>({"status"}).data_dir);
  EXPECT_FALSE(parse_as<cli::Run>({"run", "--relay-url", "x"}).data_dir.empty());
}

TEST(CommandLine, TokenVariableValueNeverShownInHelp) {
  testing::ScopedEnv env(testing::ScopedEnv::Vars{{"DEAMON_ENROLL_TOKEN", "tw_enroll_secretvalue"}});
  auto help = parse_words({"enroll", "--help"});
  EXPECT_THAT(help.text, HasSubstr("DEAMON_ENROLL_TOKEN"));
  EXPECT_THAT(help.text, Not(HasSubstr("secretvalue")));
}

TEST(CommandLine, UrlPasswordsInVariablesNeverShownInHelp) {
  testing::ScopedEnv env(testing::ScopedEnv::Vars{{"DEAMON_RELAY_URL", "wss://user:secret@relay.example/tunnel"}});
  auto help = parse_words({"run", "--help"});
  EXPECT_THAT(help.text, HasSubstr("[env: DEAMON_RELAY_URL=wss://relay.example/tunnel]"));
  EXPECT_THAT(help.text, Not(HasSubstr("secret")));
}

}  // namespace
}  // namespace wardend::cli
