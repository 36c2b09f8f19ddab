/*
 * Tests the parts of per-workspace egress shaping that need no root: the nft text built from an
 * index, allowlist rules and resolvers; the choice of resolvers from a host resolv.conf; the
 * resolv.conf written into a workspace rootfs; the probe for ip and nft; and handing a ruleset to
 * nft. Small shell programs in temporary directories, found through a scoped PATH, stand in for
 * the real tools, and log captures check every warning or info line the code emits.
 */
#include "sandbox/egress/ruleset.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "sandbox/backend.hpp"
#include "support/coroutine.hpp"
#include "support/env.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace wardend::sandbox::egress {
namespace {

using boost::asio::ip::address_v4;
using boost::asio::ip::make_address_v4;
using wardend::testing::LogCapture;
using wardend::testing::ScopedEnv;
using wardend::testing::SyncLogCapture;
using wardend::testing::TempDir;

using wardend::testing::file_text;

// Parent directories are made first, so a path such as old/etc/resolv.conf can be written in one
// call.
void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Prepends a shell interpreter line and sets mode 0755 so the probe and the spawner can find and
// run the file through PATH; a failing ASSERT here returns only from this helper, not from the
// calling test.
void write_program(const std::filesystem::path& path, const std::string& body) {
  write_text(path, "#!/bin/sh\n" + body + "\n");
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

TEST(EgressRulesetTest, TheWholeTextForOneRuleAndOneResolver) {
  const std::vector<AllowlistRule> rules = {
      {{make_address_v4("203.0.113.5"), make_address_v4("203.0.113.6")}, 443}};
  EXPECT_EQ(egress_ruleset(0, rules, {make_address_v4("198.51.100.53")}),
            "create table inet twws0 {\n"
            "  comment \"made by wardend\"\n"
            "}\n"
            "table inet twws0 {\n"
            "  chain forward {\n"
            "    type filter hook forward priority 0; policy accept;\n"
            "    iifname \"twv0\" meta nfproto ipv6 drop\n"
            "    ip daddr 10.83.0.2 ct state established,related accept\n"
            "    ip daddr 10.83.0.2 drop\n"
            "    ip saddr 10.83.0.2 ip daddr 203.0.113.5 tcp dport 443 accept\n"
            "    ip saddr 10.83.0.2 ip daddr 203.0.113.6 tcp dport 443 accept\n"
            "    ip saddr 10.83.0.2 ip daddr 198.51.100.53 udp dport 53 accept\n"
            "    ip saddr 10.83.0.2 ip daddr 198.51.100.53 tcp dport 53 accept\n"
            "    ip saddr 10.83.0.2 drop\n"
            "    iifname \"twv0\" drop\n"
            "  }\n"
            "  chain input {\n"
            "    type filter hook input priority 0; policy accept;\n"
            "    iifname \"twv0\" meta nfproto ipv6 drop\n"
            "    ip saddr 10.83.0.2 ip daddr 198.51.100.53 udp dport 53 accept\n"
            "    ip saddr 10.83.0.2 ip daddr 198.51.100.53 tcp dport 53 accept\n"
            "    ip saddr 10.83.0.2 drop\n"
            "    iifname \"twv0\" drop\n"
            "  }\n"
            "  chain output {\n"
            "    type filter hook output priority 0; policy accept;\n"
            "    oifname \"twv0\" ct state established,related accept\n"
            "    oifname \"twv0\" drop\n"
            "  }\n"
            "  chain postrouting {\n"
            "    type nat hook postrouting priority 100; policy accept;\n"
            "    ip saddr 10.83.0.2 oifname != \"twv0\" masquerade\n"
            "  }\n"
            "}\n");
}

TEST(EgressRulesetTest, RulesAndResolversInTheirOrderForAnyIndex) {
  const auto a = make_address_v4("203.0.113.7");
  const auto b = make_address_v4("198.51.100.9");
  // Index 65: 10.83.1.6; a rule naming an address twice gives two equal lines; each resolver's udp line is
  // followed by its tcp line.
  std::string text = egress_ruleset(65, {{{a, a}, 22}, {{b}, 8443}}, {b, a});
  const std::string forward =
      "  chain forward {\n"
      "    type filter hook forward priority 0; policy accept;\n"
      "    iifname \"twv65\" meta nfproto ipv6 drop\n"
      "    ip daddr 10.83.1.6 ct state established,related accept\n"
      "    ip daddr 10.83.1.6 drop\n"
      "    ip saddr 10.83.1.6 ip daddr 203.0.113.7 tcp dport 22 accept\n"
      "    ip saddr 10.83.1.6 ip daddr 203.0.113.7 tcp dport 22 accept\n"
      "    ip saddr 10.83.1.6 ip daddr 198.51.100.9 tcp dport 8443 accept\n"
      "    ip saddr 10.83.1.6 ip daddr 198.51.100.9 udp dport 53 accept\n"
      "    ip saddr 10.83.1.6 ip daddr 198.51.100.9 tcp dport 53 accept\n"
      "    ip saddr 10.83.1.6 ip daddr 203.0.113.7 udp dport 53 accept\n"
      "    ip saddr 10.83.1.6 ip daddr 203.0.113.7 tcp dport 53 accept\n"
      "    ip saddr 10.83.1.6 drop\n"
      "    iifname \"twv65\" drop\n"
      "  }\n";
  // Only the head, the tail and the input chain are checked here; the output chain is not compared
  // again.
  EXPECT_TRUE(text.starts_with("create table inet twws65 {\n  comment \"made by wardend\"\n}\ntable inet twws65 {\n" +
                              forward))
      << text;
  EXPECT_TRUE(text.ends_with("    ip saddr 10.83.1.6 oifname != \"twv65\" masquerade\n  }\n}\n")) << text;
  // The input chain lets DNS through to the same resolvers, in the same order, and nothing else.
  EXPECT_NE(text.find("  chain input {\n"
                      "    type filter hook input priority 0; policy accept;\n"
                      "    iifname \"twv65\" meta nfproto ipv6 drop\n"
                      "    ip saddr 10.83.1.6 ip daddr 198.51.100.9 udp dport 53 accept\n"
                      "    ip saddr 10.83.1.6 ip daddr 198.51.100.9 tcp dport 53 accept\n"
                      "    ip saddr 10.83.1.6 ip daddr 203.0.113.7 udp dport 53 accept\n"
                      "    ip saddr 10.83.1.6 ip daddr 203.0.113.7 tcp dport 53 accept\n"
                      "    ip saddr 10.83.1.6 drop\n"
                      "    iifname \"twv65\" drop\n"
                      "  }\n"),
            std::string::npos)
      << text;

  // No rules and the fallback resolver: only the inbound drop and the DNS lines between the established line and
  // the drop.
  text = egress_ruleset(0, {}, {fallback_resolver});
  EXPECT_NE(text.find("    ip daddr 10.83.0.2 ct state established,related accept\n"
                      "    ip daddr 10.83.0.2 drop\n"
                      "    ip saddr 10.83.0.2 ip daddr 1.1.1.1 udp dport 53 accept\n"
                      "    ip saddr 10.83.0.2 ip daddr 1.1.1.1 tcp dport 53 accept\n"
                      "    ip saddr 10.83.0.2 drop\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("tcp dport 443"), std::string::npos);
}

TEST(EgressResolversTest, UsableNameserversFromTheHostFile) {
  struct Row {
    std::string content;
    std::vector<std::string> expected;  // empty: the fallback, with its DEBUG line
  };
  // Loopback, the private 192.168 and 10 ranges, 100.64, 169.254, IPv6, a port suffix, an extra
  // word, leading zeros and commented-out lines are all passed over; a trailing "#" comment,
  // spaces, tabs and a CR are tolerated, duplicates keep their file order, and the last line needs
  // no newline.
  const std::vector<Row> rows = {
      {"nameserver 198.51.100.7\n", {"198.51.100.7"}},
      {"nameserver 127.0.0.53\noptions edns0\n", {}},
      {"nameserver 192.168.1.1\nnameserver 198.51.100.7 # the office resolver\n", {"198.51.100.7"}},
      {"nameserver 2001:4860:4860::8888\nnameserver 10.0.0.2\n", {}},
      {"  nameserver\t198.51.100.7  \r\nnameserver 203.0.113.53\nnameserver 198.51.100.7\n",
       {"198.51.100.7", "203.0.113.53", "198.51.100.7"}},
      {"# nameserver 198.51.100.1\nsearch example.test\nnameserver 198.51.100.2:53\nnameserver 198.51.100.3 extra\n"
       "nameserver 001.002.003.004\nnameserver 169.254.169.254\nnameserver 100.64.0.1\nnameserver 8.8.8.8",
       {"8.8.8.8"}},
      {"", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.content);
    TempDir dir;
    write_text(dir / "resolv.conf", row.content);
    LogCapture logs("debug");
    std::vector<address_v4> found = workspace_resolvers(dir / "resolv.conf");
    std::vector<std::string> texts;
    for (const auto& a : found) texts.push_back(a.to_string());
    // The fallback is a one-element list and comes with exactly this DEBUG line naming the file
    // read; a file that yields any address logs nothing at all.
    if (row.expected.empty()) {
      EXPECT_EQ(texts, std::vector<std::string>{"1.1.1.1"});
      EXPECT_TRUE(logs.saw("DEBUG daemon_sandbox::egress: no workspace-reachable resolver in " +
                           (dir / "resolv.conf").string() + "; falling back to 1.1.1.1"));
    } else {
      EXPECT_EQ(texts, row.expected);
      EXPECT_TRUE(logs.lines.empty());
    }
  }
  TempDir dir;
  // A missing file is not an error and gives the fallback.
  EXPECT_EQ(workspace_resolvers(dir / "missing"), std::vector<address_v4>{fallback_resolver});

  // The iterator form hands out one address per call and consumes the lines up to it.
  std::string_view lines = "nameserver 10.0.0.1\nnameserver 198.51.100.1\n#\nnameserver 198.51.100.2";
  EXPECT_EQ(next_usable_nameserver(lines), make_address_v4("198.51.100.1"));
  EXPECT_EQ(lines, "#\nnameserver 198.51.100.2");
  EXPECT_EQ(next_usable_nameserver(lines), make_address_v4("198.51.100.2"));
  // The "#" line and the last address are consumed, so nothing usable is left and the call gives
  // nullopt.
  EXPECT_EQ(next_usable_nameserver(lines), std::nullopt);
}

TEST(EgressResolversTest, ResolvConfWrittenBeneathTheRootfs) {
  const std::vector<address_v4> resolvers = {make_address_v4("198.51.100.53"), make_address_v4("1.1.1.1")};
  const std::string expected = "nameserver 198.51.100.53\nnameserver 1.1.1.1\n";
  TempDir dir;
  const std::string host_text = "nameserver 192.0.2.1\n";
  write_text(dir / "host" / "resolv.conf", host_text);
  // lstat does not follow links, so a symlink left at the path counts as not a regular file, which
  // the link cases below depend on.
  auto is_regular_file = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };

  // No "etc" yet: it is made.
  std::filesystem::create_directories(dir / "bare");
  write_workspace_resolv_conf(dir / "bare", resolvers);
  EXPECT_TRUE(is_regular_file(dir / "bare" / "etc" / "resolv.conf"));
  EXPECT_EQ(file_text(dir / "bare" / "etc" / "resolv.conf"), expected);

  // An older, longer file is replaced whole.
  write_text(dir / "old" / "etc" / "resolv.conf", std::string(200, '#') + "\n");
  write_workspace_resolv_conf(dir / "old", resolvers);
  EXPECT_EQ(file_text(dir / "old" / "etc" / "resolv.conf"), expected);

  // A link planted where the file goes, absolute or climbing out, is removed and never written through.
  for (const std::string& target : {(dir / "host" / "resolv.conf").string(), std::string("../../host/resolv.conf")}) {
    SCOPED_TRACE(target);
    // The directory name takes the target's length so that the absolute and the relative link each
    // get a fresh rootfs.
    const auto rootfs = dir / ("linked" + std::to_string(target.size()));
    std::filesystem::create_directories(rootfs / "etc");
    std::filesystem::create_symlink(target, rootfs / "etc" / "resolv.conf");
    write_workspace_resolv_conf(rootfs, resolvers);
    EXPECT_TRUE(is_regular_file(rootfs / "etc" / "resolv.conf"));
    EXPECT_EQ(file_text(rootfs / "etc" / "resolv.conf"), expected);
    // The host file the link pointed at keeps its text, so the new file took the link's place
    // instead of being written through it.
    EXPECT_EQ(file_text(dir / "host" / "resolv.conf"), host_text);
  }

  // An "etc" that leads out of the rootfs is refused, and nothing appears where it points.
  std::filesystem::create_directories(dir / "escape");
  std::filesystem::create_directories(dir / "outside-etc");
  std::filesystem::create_symlink(dir / "outside-etc", dir / "escape" / "etc");
  try {
    write_workspace_resolv_conf(dir / "escape", resolvers);
    ADD_FAILURE() << "wrote through a link out of the rootfs";
  } catch (const BackendError& e) {
    // Only the prefix naming the failed step is checked; the rest of the message carries the OS
    // error.
    EXPECT_TRUE(e.text().starts_with("creating etc in the rootfs: ")) << e.text();
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "outside-etc" / "resolv.conf"));

  try {
    write_workspace_resolv_conf(dir / "missing\x01", resolvers);
    ADD_FAILURE() << "no rootfs, no error";
  } catch (const BackendError& e) {
    EXPECT_EQ(e.text(), "opening rootfs \"" + dir.path().string() + "/missing\\u{1}\": No such file or directory (os error 2)");
  }
}

TEST(EgressToolsTest, ProbeNamesTheFirstMissingTool) {
  TempDir dir;
  write_program(dir / "both" / "ip", "exit 0");
  write_program(dir / "both" / "nft", "exit 0");
  write_program(dir / "ip-only" / "ip", "exit 0");
  std::filesystem::create_directories(dir / "none");
  const std::string warning = "egress shaping needs both `ip` and `nft`; allowlisted workspaces will get NO network";
  struct Row {
    std::string path;
    bool missing;
    std::string binary;
  };
  // Both tools in one directory pass; an empty directory earlier on PATH is searched past; with
  // only ip present the warning names nft; with neither it names ip. The "ip=nft" marker is turned
  // into binary="nft" below.
  const std::vector<Row> rows = {
      {(dir / "both").string(), false, ""},
      {(dir / "none").string() + ":" + (dir / "both").string(), false, ""},
      {(dir / "ip-only").string(), true, "ip=nft"},
      {(dir / "none").string(), true, "binary=\"ip\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    ScopedEnv path({{"PATH", row.path}});
    LogCapture logs("info");
    EXPECT_EQ(probe_egress_tools(), row.missing);
    if (row.missing) {
      const std::string binary = row.binary == "ip=nft" ? "binary=\"nft\"" : row.binary;
      EXPECT_EQ(logs.matching({"WARN daemon_sandbox::egress: " + warning, binary}).size(), 1u);
    }
    // A missing tool gives exactly the one warning, and a complete set gives no line at info or
    // above.
    EXPECT_EQ(logs.lines.size(), row.missing ? 1u : 0u);
  }
}

TEST(EgressToolsTest, RulesetFedToNftOnItsStandardInput) {
  TempDir dir;
  async::Runtime rt(2);
  // Runs the apply to completion on the runtime and turns a BackendError into its text, so an
  // empty string means nft succeeded; the 3 is the index and the 2 is logged as endpoints=2.
  auto failure = [&](std::string ruleset) -> std::string {
    try {
      wardend::testing::run(rt, apply_egress_ruleset(3, std::move(ruleset), 2));
    } catch (const BackendError& e) {
      return e.text();
    }
    return "";
  };
  // Large enough to fill a pipe many times over.
  std::vector<AllowlistRule> rules(2);
  for (int i = 0; i < 2000; ++i) rules[i % 2].addresses.push_back(make_address_v4("203.0.113.9"));
  rules[0].port = 443;
  rules[1].port = 22;
  const std::string ruleset = egress_ruleset(3, rules, {fallback_resolver});

  // The fake nft saves its standard input and its arguments, then prints to both stdout and
  // stderr; neither stream turns its zero exit into a failure.
  write_program(dir / "ok" / "nft", "cat > \"" + (dir / "fed").string() + "\"; echo \"$@\" > \"" +
                                        (dir / "args").string() + "\"; echo chatter; echo warning >&2");
  {
    // /usr/bin and /bin stay on PATH after the fake so that its cat and echo resolve.
    ScopedEnv path({{"PATH", (dir / "ok").string() + ":/usr/bin:/bin"}});
    SyncLogCapture logs("info");
    EXPECT_EQ(failure(ruleset), "");
    EXPECT_EQ(logs.count({"INFO daemon_sandbox::egress: workspace egress shaped subnet=3 endpoints=2"}), 1u);
  }
  EXPECT_EQ(file_text(dir / "fed"), ruleset);
  // nft is called with just "-f -" and reads the whole ruleset from standard input; the file fed
  // shows it arrived intact.
  EXPECT_EQ(file_text(dir / "args"), "-f -\n");

  write_program(dir / "reject" / "nft", "cat > /dev/null; printf ' Error: syntax error, \\377 unexpected\\n\\n' >&2; exit 1");
  {
    ScopedEnv path({{"PATH", (dir / "reject").string() + ":/usr/bin:/bin"}});
    SyncLogCapture logs("info");
    // The error trims the leading space and trailing blank lines from stderr and replaces the
    // invalid byte with U+FFFD, whose UTF-8 form is EF BF BD; no success line is logged.
    EXPECT_EQ(failure(ruleset), "nft rejected the ruleset: Error: syntax error, \xEF\xBF\xBD unexpected");
    EXPECT_EQ(logs.count({"workspace egress shaped"}), 0u);
  }

  std::filesystem::create_directories(dir / "none");
  ScopedEnv path({{"PATH", (dir / "none").string()}});
  // With nft absent from PATH the spawn itself fails, and the OS error and its number are reported
  // rather than a rejection.
  EXPECT_EQ(failure(ruleset), "spawning nft: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace wardend::sandbox::egress
