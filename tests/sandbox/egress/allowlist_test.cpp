/*
 * Tests resolve_allowlist, which turns "host:port" entries into AllowlistRule values holding IPv4
 * addresses and a port, or fails with a Process BackendError. FakeResolver hands out HostLookup
 * callbacks that answer every host from one fixed list and record each host asked, so tests can
 * show which lookups happened. The fixture runs the coroutine to completion on a two-thread
 * runtime and turns a refusal into its text. Cases cover parsing and exact messages, the 256-entry
 * cap, refusal when tools are missing, dropping internal addresses with warnings, localhost, and
 * one time budget for the whole list.
 */
#include "sandbox/egress/allowlist.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/error.hpp"
#include "sandbox/backend.hpp"
#include "support/coroutine.hpp"
#include "support/log_capture.hpp"

namespace wardend::sandbox::egress {
namespace {

namespace asio = boost::asio;
using asio::ip::address;
using asio::ip::address_v4;
using asio::ip::make_address;
using asio::ip::make_address_v4;
using wardend::testing::SyncLogCapture;

// The shared start of every per-address warning; the tests match it together with the ip and host
// fields.
constexpr const char* kRefused = "refusing an allowlist address that resolves to an internal/metadata range";

// A resolver that answers from a table and remembers which hosts it was asked for.
struct FakeResolver {
  // Both fields are shared pointers, so every callback made by lookup and the resolver object see
  // one record. The mutex guards it because the runtime has two threads.
  std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();

  HostLookup lookup(std::vector<std::string> answer) const {
    auto asked_ = asked;
    auto mutex_ = mutex;
    // The answer is captured by value and returned for any host, except "nowhere.test", which
    // throws to mimic a failed lookup.
    return [asked_, mutex_, answer](std::string host, std::uint16_t) -> asio::awaitable<std::vector<address>> {
      {
        std::lock_guard lock(*mutex_);
        asked_->push_back(host);
      }
      if (host == "nowhere.test") throw Error("Name or service not known");
      std::vector<address> out;
      for (const auto& a : answer) out.push_back(make_address(a));
      co_return out;
    };
  }
  // Returns a copy taken under the lock, so callers never read the vector while a lookup appends.
  std::vector<std::string> hosts() const {
    std::lock_guard lock(*mutex);
    return *asked;
  }
};

class AllowlistTest : public ::testing::Test {
 protected:
  std::vector<AllowlistRule> resolve(std::vector<std::string> endpoints, HostLookup lookup,
                                     std::chrono::steady_clock::duration budget = allowlist_resolution_budget,
                                     bool tools_missing = false) {
    return wardend::testing::run(rt_, resolve_allowlist(std::move(endpoints), tools_missing, budget, std::move(lookup)));
  }
  // The text of the BackendError the resolution fails with ("" when it succeeds).
  std::string refusal(std::vector<std::string> endpoints, HostLookup lookup,
                      std::chrono::steady_clock::duration budget = allowlist_resolution_budget,
                      bool tools_missing = false) {
    try {
      resolve(std::move(endpoints), std::move(lookup), budget, tools_missing);
    } catch (const BackendError& e) {
      EXPECT_EQ(e.kind(), BackendError::Kind::Process);
      return e.text();
    }
    return "";
  }

  // Two worker threads, so lookups may run off the calling thread.
  async::Runtime rt_{2};
};

// The entry is split at its first colon after surrounding whitespace is trimmed. Spaces beside the
// colon stay: "example.test :80" asks for "example.test " and ": 443" is a bad port. Ports accept
// a leading '+' and leading zeros, up to 65535. Port 0 or an empty host counts as "incomplete",
// and entry text in messages is escaped.
TEST_F(AllowlistTest, EntriesParsedInOrderWithTheirExactRefusals) {
  struct Row {
    std::vector<std::string> endpoints;
    std::string refusal;                // "" when accepted
    std::vector<AllowlistRule> rules;   // when accepted
    std::vector<std::string> asked;     // the hosts the resolver was asked for
  };
  const auto doc = make_address_v4("203.0.113.10");
  const std::vector<Row> rows = {
      {{}, "", {}, {}},
      {{"  example.test:443 \t"}, "", {{{doc}, 443}}, {"example.test"}},
      {{"example.test :80"}, "", {{{doc}, 80}}, {"example.test "}},
      {{"example.test: 443"}, "allowlist entry \"example.test: 443\" has a bad port", {}, {}},
      {{"[::1]:443"}, "IPv6 allowlist entry \"[::1]:443\" is not supported yet", {}, {}},
      // A bare IPv6 address: the first colon leaves an empty host, and the port text ":1:443" is read first.
      {{"::1:443"}, "allowlist entry \"::1:443\" has a bad port", {}, {}},
      {{"example.test"}, "allowlist entry \"example.test\" has no port", {}, {}},
      {{"   "}, "allowlist entry \"\" has no port", {}, {}},
      {{"example.test:"}, "allowlist entry \"example.test:\" has a bad port", {}, {}},
      {{"example.test:+443"}, "", {{{doc}, 443}}, {"example.test"}},
      {{"example.test:00080"}, "", {{{doc}, 80}}, {"example.test"}},
      {{"example.test:65535"}, "", {{{doc}, 65535}}, {"example.test"}},
      {{"example.test:65536"}, "allowlist entry \"example.test:65536\" has a bad port", {}, {}},
      {{"example.test:-1"}, "allowlist entry \"example.test:-1\" has a bad port", {}, {}},
      {{"example.test:+"}, "allowlist entry \"example.test:+\" has a bad port", {}, {}},
      {{"example.test:443:1"}, "allowlist entry \"example.test:443:1\" has a bad port", {}, {}},
      {{"example.test:0"}, "allowlist entry \"example.test:0\" is incomplete", {}, {}},
      {{":443"}, "allowlist entry \":443\" is incomplete", {}, {}},
      {{"a\"b\\c\td:x"}, "allowlist entry \"a\\\"b\\\\c\\td:x\" has a bad port", {}, {}},
      // An address needs no lookup.
      {{"198.51.100.4:22", "example.test:443"}, "", {{{make_address_v4("198.51.100.4")}, 22}, {{doc}, 443}},
       {"example.test"}},
      // The first bad entry ends the list: nothing after it is looked at.
      {{"example.test:443", "bad-entry", "later.test:80"}, "allowlist entry \"bad-entry\" has no port", {},
       {"example.test"}},
      {{"nowhere.test:443", "later.test:80"}, "cannot resolve nowhere.test: Name or service not known", {},
       {"nowhere.test"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.endpoints.empty() ? std::string("(none)") : row.endpoints.front());
    FakeResolver resolver;
    auto lookup = resolver.lookup({"203.0.113.10"});
    if (row.refusal.empty()) {
      EXPECT_EQ(resolve(row.endpoints, lookup), row.rules);
    } else {
      EXPECT_EQ(refusal(row.endpoints, lookup), row.refusal);
    }
    // The hosts asked show that address literals skip the lookup and that processing stops at the
    // first bad or unresolvable entry.
    EXPECT_EQ(resolver.hosts(), row.asked);
  }
}

TEST_F(AllowlistTest, ListLimitsAndMissingTools) {
  FakeResolver resolver;
  std::vector<std::string> full;
  // 256 literal entries with ports 1..256 are accepted without any lookup.
  for (int i = 0; i < 256; ++i) full.push_back("198.51.100." + std::to_string(i) + ":" + std::to_string(i + 1));
  EXPECT_EQ(resolve(full, resolver.lookup({})).size(), 256u);

  full.push_back("example.test:443");
  // With a hostname first and 257 entries, the count is refused before that hostname is looked up.
  // The host list checked below stays empty.
  full.front() = "example.test:443";
  EXPECT_EQ(refusal(full, resolver.lookup({})), "egress allowlist has 257 endpoints; the maximum is 256");
  EXPECT_EQ(refusal({"example.test:443"}, resolver.lookup({}), allowlist_resolution_budget, true),
            "this host lacks `ip`/`nft`, so an allowlist cannot be applied");
  EXPECT_TRUE(resolver.hosts().empty());  // refused before any lookup
}

TEST_F(AllowlistTest, RefusedAddressesAreDroppedWithOneWarningEach) {
  SyncLogCapture logs("info");
  FakeResolver resolver;
  // Resolver order and duplicates stay; IPv6 goes without a word; each internal address is warned about.
  auto rules = resolve({"mixed.test:443"},
                       resolver.lookup({"203.0.113.5", "2001:db8::1", "10.1.2.3", "203.0.113.5", "169.254.169.254"}));
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].addresses, (std::vector<address_v4>{make_address_v4("203.0.113.5"), make_address_v4("203.0.113.5")}));
  EXPECT_EQ(logs.count({"WARN", kRefused}), 2u);
  EXPECT_EQ(logs.count({"WARN", kRefused, "ip=\"10.1.2.3\"", "host=\"mixed.test\""}), 1u);
  EXPECT_EQ(logs.count({"WARN", kRefused, "ip=\"169.254.169.254\"", "host=\"mixed.test\""}), 1u);

  const std::string none =
      " resolved to no permitted IPv4 address (all filtered as internal, or none found); refusing to build a rule";
  // When filtering leaves no IPv4 address, whether all were internal or only IPv6 came back, the
  // whole list is refused with a message naming the host.
  EXPECT_EQ(refusal({"internal.test:443"}, resolver.lookup({"127.0.0.1", "192.168.1.1"})), "internal.test" + none);
  EXPECT_EQ(logs.count({"WARN", kRefused, "host=\"internal.test\""}), 2u);
  EXPECT_EQ(refusal({"six.test:443"}, resolver.lookup({"2001:db8::1"})), "six.test" + none);
  EXPECT_EQ(logs.count({"host=\"six.test\""}), 0u);
  // An address given as the host passes the same guard.
  EXPECT_EQ(refusal({"10.0.0.1:443"}, resolver.lookup({})), "10.0.0.1" + none);
  EXPECT_EQ(logs.count({"WARN", kRefused, "ip=\"10.0.0.1\"", "host=\"10.0.0.1\""}), 1u);
}

TEST_F(AllowlistTest, SystemResolverNameThatIsLoopbackIsRefused) {
  // "localhost" comes from the hosts file: no query leaves this machine.
  SyncLogCapture logs("info");
  // An empty HostLookup is passed here. The test allows more than one warning but requires every
  // warning to name localhost.
  EXPECT_EQ(refusal({"localhost:80"}, {}),
            "localhost resolved to no permitted IPv4 address (all filtered as internal, or none found); refusing "
            "to build a rule");
  EXPECT_GE(logs.count({"WARN", kRefused, "ip=\"127.0.0.1\"", "host=\"localhost\""}), 1u);
  EXPECT_EQ(logs.count({"WARN", kRefused}), logs.count({"WARN", kRefused, "host=\"localhost\""}));
}

TEST_F(AllowlistTest, OneBudgetForTheWholeList) {
  const std::string spent = "resolving the egress allowlist exceeded the time budget; failing closed";
  // A lookup that never completes, so only the budget can end the resolution.
  HostLookup hangs = [](std::string, std::uint16_t) -> asio::awaitable<std::vector<address>> {
    co_await async::sleep_forever();
    co_return std::vector<address>{};
  };
  // The literal entry passes; the hostname then hangs until the 20 ms budget runs out, and the
  // list fails closed.
  EXPECT_EQ(refusal({"198.51.100.1:443", "slow.test:443"}, hangs, std::chrono::milliseconds(20)), spent);

  // A budget already spent refuses the next lookup without asking; addresses need no budget at all.
  FakeResolver resolver;
  EXPECT_EQ(refusal({"198.51.100.1:443", "fast.test:443"}, resolver.lookup({"203.0.113.1"}),
                    std::chrono::steady_clock::duration::zero()),
            spent);
  EXPECT_TRUE(resolver.hosts().empty());
  // With a zero budget, a list of literals alone still resolves, since no lookup is started.
  EXPECT_EQ(resolve({"198.51.100.1:443"}, resolver.lookup({}), std::chrono::steady_clock::duration::zero()).size(), 1u);
}

}  // namespace
}  // namespace wardend::sandbox::egress
