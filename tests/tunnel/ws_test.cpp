// The relay link: the URL policy (no network), and the WebSocket bridge against the Go relay on loopback.
#include "tunnel/ws.hpp"

#include "base/log.hpp"
#include "proto/errors.hpp"
#include "support/data_client.hpp"
#include "support/relay_peer.hpp"
#include "support/coroutine.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <deque>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace wardend::tunnel {
namespace {

namespace asio = boost::asio;
using wardend::testing::RelayPeer;
using wardend::testing::run;

// A row with `error` set is a refusal and leaves the other fields at their defaults; a row without
// it lists the endpoint check_relay_url must return.
struct PolicyCase {
  const char* url;
  // Accepted: what the link connects to.
  bool tls = false;
  const char* host = nullptr;
  std::uint16_t port = 0;
  const char* host_header = nullptr;
  const char* target = nullptr;
  // Refused: the TunnelError Protocol text (a prefix when it ends in "...").
  const char* error = nullptr;
};

// gtest names a failing parameter with this, so a failure shows the row's URL rather than the
// struct's bytes.
void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.url; }

// These two build the exact refusal texts, so each table row only has to give the host or the URL
// as it must be shown.
std::string not_loopback(std::string_view host) {
  return fmt::format(
      "refusing a plaintext ws:// relay to the non-loopback host {}: the control channel is authenticated only by "
      "TLS, so a remote relay MUST be wss://",
      host);
}

std::string bad_scheme(std::string_view shown) {
  return fmt::format("relay URL must be wss:// (or ws:// to loopback), got {}", shown);
}

const std::vector<PolicyCase>& policy_cases() {
  // Built once by an immediately invoked lambda; ValuesIn reads the table through the returned
  // reference.
  static const std::vector<PolicyCase> cases = [] {
    std::vector<PolicyCase> c = {
        // Loopback plaintext relays.
        {"ws://localhost", false, "localhost", 80, "localhost", "/"},
        {"ws://localhost:8080/relay?v=1", false, "localhost", 8080, "localhost:8080", "/relay?v=1"},
        {"ws://127.0.0.1:9/", false, "127.0.0.1", 9, "127.0.0.1:9", "/"},
        {"ws://127.255.3.4/t", false, "127.255.3.4", 80, "127.255.3.4", "/t"},
        {"ws://[::1]", false, "::1", 80, "[::1]", "/"},
        {"ws://[::1]:7000/p#frag", false, "::1", 7000, "[::1]:7000", "/p"},
        {"ws://user:secret@127.0.0.1:81/", false, "127.0.0.1", 81, "127.0.0.1:81", "/"},
        {"ws://u@localhost/x", false, "localhost", 80, "localhost", "/x"},
        // TLS relays: any host.
        {"wss://relay.example.com/tunnel", true, "relay.example.com", 443, "relay.example.com", "/tunnel"},
        {"wss://relay.example.com:8443", true, "relay.example.com", 8443, "relay.example.com:8443", "/"},
        {"wss://10.1.2.3/", true, "10.1.2.3", 443, "10.1.2.3", "/"},
        {"wss://[2001:db8::1]:444/x?y", true, "2001:db8::1", 444, "[2001:db8::1]:444", "/x?y"},
        {"wss://u:p@relay.example.com/", true, "relay.example.com", 443, "relay.example.com", "/"},
    };
    // PolicyCase stores plain pointers, so each error text is kept in a static deque; push_back on
    // a deque never moves the strings already in it, so earlier c_str pointers stay valid as rows
    // are added.
    auto refused = [&](const char* url, std::string error) {
      static std::deque<std::string> keep;  // the table holds plain pointers
      keep.push_back(std::move(error));
      // Aggregate initialisation sets only `url`; tls, host, port and the rest keep their
      // defaults.
      PolicyCase pc{url};
      pc.error = keep.back().c_str();
      c.push_back(pc);
    };
    // Schemes are compared byte for byte.
    refused("WSS://relay.example.com", bad_scheme("WSS://relay.example.com"));
    refused("Ws://localhost", bad_scheme("Ws://localhost"));
    refused("https://relay.example.com", bad_scheme("https://relay.example.com"));
    // An empty URL fails on its scheme, and the shown URL is empty too.
    refused("", bad_scheme(""));
    // The expected text lacks `user:pw@`: the scheme error never shows userinfo.
    refused("http://user:pw@relay.example.com/", bad_scheme("http://relay.example.com/"));
    // Plaintext to anything but loopback.
    refused("ws://", not_loopback(""));
    refused("ws:///path", not_loopback(""));
    // Loopback is matched literally: a trailing dot, upper case, the short IPv4 form and zero
    // padding are all refused.
    refused("ws://localhost./", not_loopback("localhost."));
    refused("ws://LOCALHOST/", not_loopback("LOCALHOST"));
    refused("ws://127.1/", not_loopback("127.1"));
    refused("ws://127.0.0.01/", not_loopback("127.0.0.01"));
    refused("ws://[::ffff:127.0.0.1]/", not_loopback("::ffff:127.0.0.1"));
    refused("ws://[::2]:80/", not_loopback("::2"));
    refused("ws://relay.example.com/", not_loopback("relay.example.com"));
    refused("ws://10.0.0.1:80/", not_loopback("10.0.0.1"));
    refused("ws://127.0.0.1@evil.example/", not_loopback("evil.example"));
    refused("ws://localhost:80@evil.example:80/", not_loopback("evil.example"));
    refused("ws://127.0.0.1:1@evil.example@x.example/", not_loopback("x.example"));
    refused("ws://a@127.0.0.1@evil.example/", not_loopback("evil.example"));
    refused("wss://a@relay.example.com@evil.example/", "ws connect failed: invalid relay URL: ...");
    refused("ws://127.0.0.1:80:90/", "ws connect failed: invalid relay URL: ...");
    // A remainder that is no URL fails as a connection failure, before any network use.
    refused("wss://exa mple.com/", "ws connect failed: invalid relay URL: ...");
    // Ports must be non-zero and fit in 16 bits; 99999 and 0 are refused with the value named in
    // the text.
    refused("wss://relay.example.com:99999/", "ws connect failed: invalid relay URL: bad port 99999");
    refused("ws://127.0.0.1:0/", "ws connect failed: invalid relay URL: bad port 0");
    refused("ws://[::1/", "ws connect failed: invalid relay URL: ...");
    return c;
  }();
  return cases;
}

class RelayUrlPolicy : public ::testing::TestWithParam<PolicyCase> {};

// A refused row must throw a Protocol TunnelError whose what() is the fixed prefix plus its text,
// and no text may contain the userinfo's "secret".
TEST_P(RelayUrlPolicy, DecidesOnTheParsedHost) {
  const auto& c = GetParam();
  if (c.error) {
    try {
      auto ep = check_relay_url(c.url);
      FAIL() << "accepted, host " << ep.host;
    } catch (const proto::TunnelError& e) {
      EXPECT_EQ(e.kind(), proto::TunnelError::Kind::Protocol);
      std::string want = c.error;
      // A row ending in "..." keeps everything but those three characters as the required prefix;
      // any other row must match exactly.
      if (want.ends_with("...")) {
        EXPECT_TRUE(e.text().starts_with(want.substr(0, want.size() - 3))) << e.text();
      } else {
        EXPECT_EQ(e.text(), want);
      }
      EXPECT_EQ(std::string(e.what()), "tunnel protocol error: " + e.text());
      EXPECT_EQ(e.text().find("secret"), std::string::npos);
    }
    // Refused rows stop here, before the checks meant for accepted endpoints.
    return;
  }
  auto ep = check_relay_url(c.url);
  EXPECT_EQ(ep.tls, c.tls);
  EXPECT_EQ(ep.host, c.host);
  EXPECT_EQ(ep.port, c.port);
  EXPECT_EQ(ep.host_header, c.host_header);
  EXPECT_EQ(ep.target, c.target);
  // Every accepted plaintext endpoint must also pass the separate loopback predicate, so the two
  // decisions cannot drift apart.
  if (!c.tls) {
    EXPECT_TRUE(is_loopback_relay_host(ep.host));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RelayUrlPolicy, ::testing::ValuesIn(policy_cases()));

struct Link {
  explicit Link(std::vector<std::string> args = {"-handshake", "bytes"}) : relay(std::move(args)) {}
  // Connects over plaintext to the relay's loopback port with the given request target.
  std::unique_ptr<WsBridge> open(std::string path = "/") {
    return run(rt, open_relay_link("ws://127.0.0.1:" + std::to_string(relay.port()) + path));
  }
  RelayPeer relay;
  async::Runtime rt{4};
};

// Views the bytes as characters so that they compare directly with expected text.
std::string text_of(const std::vector<std::byte>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

TEST(WsLink, UpgradesWithThePathAndHostAndLogsThePlaintextWarningWithoutUserinfo) {
  testing::SyncLogCapture logs("warn");
  Link link;
  // The URL carries userinfo, a path and a query: the upgrade must send the path, query and
  // host:port, and nothing of the userinfo.
  auto url = "ws://user:secret@localhost:" + std::to_string(link.relay.port()) + "/tunnel?v=1";
  auto bridge = run(link.rt, open_relay_link(url));
  EXPECT_EQ(link.relay.expect("upgrade "), "upgrade /tunnel?v=1 host=localhost:" + std::to_string(link.relay.port()));
  auto lines = logs.lines();
  // Exactly one line at warn level: the plaintext warning, under the ws target, with the URL shown
  // without its userinfo.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN"), std::string::npos);
  EXPECT_NE(lines[0].find("daemon_tunnel::ws"), std::string::npos);
  EXPECT_NE(lines[0].find("over PLAINTEXT ws://"), std::string::npos);
  EXPECT_NE(lines[0].find("url=\"ws://localhost:" + std::to_string(link.relay.port()) + "/tunnel?v=1\""),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].find("secret"), std::string::npos);
}

TEST(WsLink, WritesGoOutAsBinaryMessagesOfAtMost64KiB) {
  Link link;
  auto bridge = link.open();
  // 100000 bytes cannot fit one 64 KiB message, so at least two messages must be seen.
  auto data = wardend::testing::relay_pattern(100000);
  run(link.rt, bridge->write_all(data));
  std::size_t total = 0;
  int messages = 0;
  // Reads the relay's reports until their sizes add up to what was written; each report's fields
  // follow the 11-character "ws-message " prefix.
  while (total < data.size()) {
    auto line = link.relay.expect("ws-message ");
    std::istringstream in(line.substr(11));
    int kind = 0;
    std::size_t size = 0;
    in >> kind >> size;
    EXPECT_EQ(kind, 2);  // binary
    EXPECT_GT(size, 0u);
    EXPECT_LE(size, 65536u);
    total += size;
    ++messages;
  }
  EXPECT_EQ(total, data.size());
  EXPECT_GE(messages, 2);
}

TEST(WsLink, ReadsJoinBinaryMessagesDropTextAndEndAfterTheRelaysClose) {
  Link link;
  auto bridge = link.open();
  // An empty binary message, a text message, binary data, a ping, more binary data and a close:
  // reads must skip the text, join the binary payloads and end at the close.
  link.relay.command("ws-binary ");
  link.relay.command("ws-text ignored");
  link.relay.command("ws-binary 6869");
  link.relay.command("ws-ping");
  // Waiting for the pong shows the link answers a ping even while nothing reads from the bridge.
  link.relay.expect("ws-pong");
  link.relay.command("ws-binary 2121");
  link.relay.command("ws-close");
  // read_to_end stops at the first zero-byte read, which only the relay's close produces here.
  auto got = run(link.rt, wardend::testing::read_to_end(*bridge));
  EXPECT_EQ(text_of(got), "hi!!");
}

TEST(WsLink, MessagesUpTo64MiBPassAndALargerOneEndsTheLink) {
  Link link;
  auto bridge = link.open();
  // (sent without waiting for the relay's answer: the relay's write completes only as the message is read,
  // since the link holds no more than the pipe's room of it)
  link.relay.send("ws-big 67108864");
  std::vector<std::byte> buf(1 << 20);
  std::size_t total = 0;
  while (total < 67108864) total += run(link.rt, bridge->read_some(buf));
  EXPECT_EQ(total, 67108864u);
  // The relay reports its big write done only after the daemon has read all of it.
  link.relay.expect("ok ws-big");
  link.relay.send("ws-big 67108865");  // the daemon drops the link mid-message: the relay's write fails
  // A message one byte over the limit shows up as the end of the link, a zero-byte read, not as an
  // exception.
  EXPECT_EQ(run(link.rt, bridge->read_some(buf)), 0u);
}

// 1005 is the WebSocket code for a close frame that carries no status.
TEST(WsLink, ShuttingDownWritingSendsACloseFrameWithoutStatus) {
  Link link;
  auto bridge = link.open();
  run(link.rt, bridge->write_all(wardend::testing::relay_pattern(10)));
  run(link.rt, bridge->shutdown_write());
  // The 10-byte data message is reported before the close frame, so shutdown_write sends only
  // after the pending data.
  link.relay.expect("ws-message 2 10 ");
  link.relay.expect("ws-close-received 1005");
}

TEST(WsLink, ReleasingTheBridgeDropsTheConnectionWithoutACloseFrame) {
  Link link;
  auto bridge = link.open();
  // Destroying the bridge without shutdown_write drops the TCP connection, so the relay ends with
  // 1006 and never sees a close frame.
  bridge.reset();
  auto line = link.relay.expect("ws-ended ");
  EXPECT_NE(line.find("1006"), std::string::npos) << line;  // abnormal closure: no close frame
  EXPECT_FALSE(link.relay.seen("ws-close-received"));
}

TEST(WsLink, ConnectionFailuresAreWsConnectFailed) {
  async::Runtime rt{2};
  std::uint16_t closed_port;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = a.local_endpoint().port();
  }
  RelayPeer not_websocket({"-workspace"});  // speaks no HTTP at all
  struct Case {
    std::string url;
    std::string prefix;
  };
  // Only prefixes are compared: the text after the final ": " comes from the operating system or
  // the failed upgrade.
  std::vector<Case> cases = {
      {"ws://127.0.0.1:" + std::to_string(closed_port) + "/",
       "ws connect failed: cannot connect to 127.0.0.1:" + std::to_string(closed_port) + ": "},
      {"ws://127.0.0.1:" + std::to_string(not_websocket.port()) + "/",
       "ws connect failed: WebSocket upgrade with 127.0.0.1:" + std::to_string(not_websocket.port()) + " failed: "},
  };
  for (const auto& c : cases) {
    try {
      // Connecting counts as a failure; ADD_FAILURE lets the loop still try the other case.
      run(rt, open_relay_link(c.url));
      ADD_FAILURE() << c.url << " connected";
    } catch (const proto::TunnelError& e) {
      EXPECT_TRUE(e.text().starts_with(c.prefix)) << e.text();
    }
  }
}

}  // namespace
}  // namespace wardend::tunnel
