// Whole relay sessions against the Go relay over ws:// on loopback: link, handshake, yamux, control stream,
// data streams served to a stand-in workspace, and the tear-down chain.
#include "tunnel/session.hpp"

#include "base/async/socket.hpp"
#include "base/async/time.hpp"
#include "proto/errors.hpp"
#include "proto/stream.hpp"
#include "support/data_client.hpp"
#include "support/relay_peer.hpp"
#include "support/coroutine.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

namespace wardend::tunnel {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using proto::TunnelError;
using wardend::testing::RelayPeer;
using wardend::testing::run;

const Uuid daemon_id = Uuid::parse("0f1e2d3c-4b5a-4968-8776-655443322110");
const Uuid workspace_id = Uuid::parse("11111111-2222-4333-8444-555555555555");

enroll::DaemonIdentity test_identity() {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(42);
  return enroll::DaemonIdentity::from_seed(seed);
}

// A stand-in workspace: echoes every connection and counts the connections that have ended. Its coroutines
// share their state, so they may run on after the object is gone.
class EchoWorkspace {
 public:
  explicit EchoWorkspace(async::Runtime& rt) : state_(std::make_shared<State>(rt)) {
    task_ = async::Task::spawn(rt.executor(), accept_loop(state_));
  }

  std::uint16_t port() const { return state_->port; }

  // Waits (a bounded while) until `n` connections have ended.
  bool wait_ended(int n) {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, std::chrono::seconds(20), [&] { return state_->ended >= n; });
  }

 private:
  struct State {
    explicit State(async::Runtime& rt)
        : acceptor(async::listen_tcp(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0})),
          port(acceptor.local_endpoint().port()) {}
    tcp::acceptor acceptor;
    std::uint16_t port;
    std::mutex mutex;
    std::condition_variable cv;
    int ended = 0;
  };

  static awaitable<void> accept_loop(std::shared_ptr<State> state) {
    async::TaskSet connections;
    for (;;) {
      auto sock = co_await async::accept<tcp>(state->acceptor);
      connections.spawn(co_await asio::this_coro::executor, echo(state, std::move(sock)));
    }
  }

  static awaitable<void> echo(std::shared_ptr<State> state, tcp::socket sock) {
    std::vector<char> buf(16384);
    for (;;) {
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto [wec, w] = co_await asio::async_write(sock, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    std::lock_guard lock(state->mutex);
    ++state->ended;
    state->cv.notify_all();
  }

  std::shared_ptr<State> state_;
  async::Task task_;
};

class EchoDialer final : public WorkspaceDialer {
 public:
  explicit EchoDialer(std::uint16_t port) : port_(port) {}
  awaitable<std::optional<tcp::socket>> dial(const Uuid&) override {
    co_return co_await async::connect_tcp({asio::ip::make_address("127.0.0.1"), port_});
  }

 private:
  std::uint16_t port_;
};

struct Tunnel {
  explicit Tunnel(std::vector<std::string> args = {}, std::string origin = "ws://127.0.0.1")
      : relay(std::move(args)), origin(std::move(origin)) {}

  awaitable<TunnelSession> connect() {
    return connect_tunnel(make_data_plane_context(std::make_shared<EchoDialer>(workspace.port()), 0), url(),
                          identity, daemon_id);
  }
  std::string url() const { return origin + ":" + std::to_string(relay.port()) + "/tunnel"; }
  void open() {
    session.emplace(run(rt, connect()));
    relay.expect("stream-in 1");  // the control stream: the client's first stream id
  }
  std::optional<proto::ControlMessage> recv() { return run(rt, session->recv()); }

  RelayPeer relay;
  std::string origin;
  async::Runtime rt{4};
  EchoWorkspace workspace{rt};
  enroll::DaemonIdentity identity = test_identity();
  std::optional<TunnelSession> session;
};

// What recv() throws once the session has ended; "" when it yields nothing instead.
std::string recv_failure(Tunnel& t, std::chrono::seconds limit = std::chrono::seconds(60)) {
  try {
    auto message = run(t.rt, t.session->recv(), limit);
    if (message) return "a message arrived";
    return "";
  } catch (const TunnelError& e) {
    EXPECT_EQ(e.kind(), TunnelError::Kind::Protocol);
    return e.what();
  }
}

std::string frame_payload(const std::string& line) {
  auto hex = line.substr(line.rfind(' ') + 1);
  auto bytes = wardend::testing::from_hex(hex);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

TEST(Session, ControlMessagesFlowBothWaysOnStreamOne) {
  Tunnel t({"-org", "acme"});
  t.open();
  t.relay.expect("proof ok");
  EXPECT_EQ(t.session->assigned().daemon_id, daemon_id);
  EXPECT_EQ(t.session->assigned().org_id.str(), "acme");

  run(t.rt, t.session->send(proto::Ping{42}));
  EXPECT_EQ(t.relay.expect("control "), R"(control event {"op":"ping","ts":42})");

  t.relay.command(R"(send-control {"op":"close_workspace","workspace":")" + workspace_id.to_string() + R"("})");
  auto got = t.recv();
  ASSERT_TRUE(got && std::holds_alternative<proto::CloseWorkspace>(*got));
  EXPECT_EQ(std::get<proto::CloseWorkspace>(*got).workspace, workspace_id);
}

TEST(Session, UndecodableControlMessagesAreSkippedAndAnyFrameKindCarriesOne) {
  testing::SyncLogCapture logs("debug");
  Tunnel t;
  t.open();
  t.relay.command(R"(send-control {"op":"reboot"})");
  // A "data" frame (kind is not looked at) carrying {"op":"ping","ts":7}.
  std::string payload = R"({"op":"ping","ts":7})";
  std::string header = R"({"stream":0,"kind":"data"})";
  std::string body = std::string("\x1a\0\0\0", 4) + header + payload;
  std::string frame = std::string(1, '\0') + std::string(1, '\0') + std::string(1, '\0') +
                      std::string(1, static_cast<char>(body.size())) + body;
  t.relay.command("send-control-raw " + wardend::testing::to_hex(std::as_bytes(std::span(frame))));
  auto got = t.recv();
  ASSERT_TRUE(got && std::holds_alternative<proto::Ping>(*got));
  EXPECT_EQ(std::get<proto::Ping>(*got).ts, 7);
  EXPECT_EQ(logs.count({"DEBUG", "daemon_tunnel::control", "ignoring an undecodable control message"}), 1u);
}

// A control writer that has stopped (here: the relay reset the control stream under it) fails every later send
// at once with its cause. Raced against a deadline, as the heartbeat sends are, the failure must come through
// the race, not turn into a timeout: a timeout would leave the daemon waiting out the deadline and then
// reconnecting without reporting the failure.
TEST(Session, SendsRacedAgainstADeadlineFailAtOnceOnceTheControlWriterHasStopped) {
  Tunnel t;
  t.open();
  // Window update, flag RST, stream 1, length 0: written on the transport behind the multiplexer's back.
  t.relay.command("garbage 000100080000000100000000");
  std::string failure;
  for (int i = 0; i < 50 && failure.empty(); ++i) {
    try {
      bool queued = run(t.rt, async::within(std::chrono::seconds(10), t.session->send(proto::Ping{i})));
      ASSERT_TRUE(queued) << "a send to a stopped writer waited out its deadline";
    } catch (const TunnelError& e) {
      failure = e.what();
    }
    if (failure.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(failure.find("control writer stopped"), std::string::npos) << failure;
}

TEST(Session, DataStreamsOpenedByTheRelayAreServed) {
  Tunnel t;
  t.open();
  t.relay.command("open-stream h1 " + workspace_id.to_string() + " health");
  auto reply = frame_payload(t.relay.expect("frame h1 "));
  EXPECT_TRUE(reply.starts_with(R"({"ok":true,"version":"0.1.7","uptime_secs":)")) << reply;
  EXPECT_TRUE(t.relay.expect("frame h1 ").starts_with("frame h1 close"));

  t.relay.command("open-stream w1 " + workspace_id.to_string() + " http");
  t.relay.command("frame w1 data hello workspace");
  EXPECT_EQ(frame_payload(t.relay.expect("frame w1 ")), "hello workspace");
  t.relay.command("frame w1 close");
  EXPECT_TRUE(t.relay.expect("frame w1 ").starts_with("frame w1 close"));  // the workspace ended its side
  t.relay.expect("eof w1");
  EXPECT_TRUE(t.workspace.wait_ended(1));
}

TEST(Session, HandshakeBytesMergedWithTheFirstMultiplexerFrameReachTheMultiplexer) {
  Tunnel t({"-merge"});
  t.open();
  t.relay.expect("merged-ping ok");
  run(t.rt, t.session->send(proto::Ping{1}));
  t.relay.expect("control event ");
}

TEST(Session, RelayStreamBeyondTheLimitEndsTheSessionWithAnInternalErrorGoAway) {
  testing::SyncLogCapture logs("warn");
  Tunnel t;
  t.open();
  t.relay.command("open-many 160");  // 159 fit beside the control stream
  EXPECT_EQ(t.relay.expect("session-closed"), "session-closed remote yamux internal error");
  // The session ended itself: its cause reaches the caller, not a clean close.
  EXPECT_EQ(recv_failure(t), "tunnel protocol error: relay multiplexer failed: maximum number of streams reached");
  EXPECT_EQ(recv_failure(t), "tunnel protocol error: relay multiplexer failed: maximum number of streams reached")
      << "a second recv";
  EXPECT_TRUE(logs.wait_for({"WARN", "tunnel driver stopped on a mux error", "maximum number of streams reached"}));
  EXPECT_EQ(logs.count({"tunnel driver stopped"}), 1u);
}

TEST(Session, UndecodableMultiplexerBytesEndTheSessionWithOneWarning) {
  testing::SyncLogCapture logs("warn");
  Tunnel t;
  t.open();
  t.relay.command("open-stream w1 " + workspace_id.to_string() + " http");
  t.relay.command("frame w1 data hi");
  t.relay.expect("frame w1 data");
  t.relay.command("garbage 070000000000000000000000");
  EXPECT_EQ(recv_failure(t), "tunnel protocol error: relay multiplexer failed: unsupported yamux version 7");
  EXPECT_TRUE(logs.wait_for({"WARN", "tunnel driver stopped on a mux error", "unsupported yamux version 7"}));
  EXPECT_EQ(logs.count({"tunnel driver stopped"}), 1u);
  EXPECT_TRUE(t.workspace.wait_ended(1));  // the substream task was cancelled with its workspace connection
  // The writer ends at its next write; from then on sends fail.
  std::string error;
  for (int i = 0; i < 100 && error.empty(); ++i) {
    try {
      run(t.rt, t.session->send(proto::Ping{i}));
    } catch (const TunnelError& e) {
      error = e.what();
    }
  }
  EXPECT_EQ(error, "tunnel protocol error: relay multiplexer failed: unsupported yamux version 7");
}

TEST(Session, RelayClosingCleanlyEndsTheControlStreamWithoutADriverWarning) {
  testing::SyncLogCapture logs("warn");
  Tunnel t;
  t.open();
  t.relay.command(R"(send-control {"op":"ping","ts":5})");
  t.relay.command("close-session");
  auto first = t.recv();
  ASSERT_TRUE(first.has_value());  // what was queued is still delivered
  EXPECT_EQ(recv_failure(t), "");  // nothing thrown: a clean close
  EXPECT_EQ(logs.count({"tunnel driver stopped"}), 0u);
}

TEST(Session, ReleasingTheSessionClosesTheConnectionAndEveryTask) {
  Tunnel t;
  t.open();
  t.relay.command("open-stream w1 " + workspace_id.to_string() + " http");
  t.relay.command("frame w1 data ping");
  EXPECT_EQ(frame_payload(t.relay.expect("frame w1 ")), "ping");
  t.session.reset();
  t.relay.expect("session-closed");  // the TCP connection is gone
  t.relay.expect("eof w1");
  EXPECT_TRUE(t.workspace.wait_ended(1));  // the data-stream task released its workspace connection
}

// With the real keep-alive settings: how long a relay that stopped answering (its process frozen) keeps the
// session up. Prints the figure; up to a minute by design (a ping every 30 s, 30 s for its answer).
TEST(Session, SlowFrozenRelayEndsTheSessionThroughTheKeepAlive) {
  testing::SyncLogCapture logs("warn");
  Tunnel t;
  t.open();
  t.relay.freeze();
  auto frozen = std::chrono::steady_clock::now();
  auto failure = recv_failure(t, std::chrono::seconds(150));
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - frozen);
  t.relay.thaw();
  EXPECT_EQ(failure, "tunnel protocol error: relay multiplexer failed: the relay stopped answering keep-alive pings");
  EXPECT_TRUE(logs.wait_for({"WARN", "tunnel driver stopped on a mux error", "the relay stopped answering keep-alive pings"}));
  std::cout << "frozen relay noticed after " << took.count() << " ms\n";
  RecordProperty("frozen_relay_noticed_after_ms", std::to_string(took.count()));
}

// The test build trusts a test root (generated into the build tree) besides the public roots.
std::string test_pki() { return std::string(WARDEND_BUILD_DIR) + "/test-pki"; }

TEST(Session, WssRelayWithACertificateFromTheCompiledInTestRootWorks) {
  for (std::string origin : {"wss://127.0.0.1", "wss://localhost"}) {
    SCOPED_TRACE(origin);
    Tunnel t({"-tls-ca", test_pki()}, origin);
    t.open();
    t.relay.expect("proof ok");
    run(t.rt, t.session->send(proto::Ping{3}));
    EXPECT_EQ(t.relay.expect("control "), R"(control event {"op":"ping","ts":3})");
  }
}

TEST(Session, WssRelayWithASelfSignedCertificateIsRefused) {
  Tunnel t({"-tls-self-signed"}, "wss://127.0.0.1");
  try {
    t.open();
    FAIL() << "connected";
  } catch (const TunnelError& e) {
    EXPECT_EQ(e.kind(), TunnelError::Kind::Protocol);
    EXPECT_TRUE(e.text().starts_with("ws connect failed: TLS handshake with 127.0.0.1 failed: certificate verify failed"))
        << e.text();
  }
  EXPECT_FALSE(t.relay.seen("hello"));
}

TEST(Session, ConnectFailuresAreTunnelErrors) {
  struct Case {
    std::vector<std::string> args;
    TunnelError::Kind kind;
    std::string display;
  };
  std::vector<Case> cases = {
      {{"-handshake", "reject", "-reason", "unknown daemon"}, TunnelError::Kind::Rejected,
       "relay rejected the session: unknown daemon"},
      {{"-handshake", "close-after-hello"}, TunnelError::Kind::PeerClosed, "peer closed the connection mid-handshake"},
      {{"-handshake", "bad-nonce"}, TunnelError::Kind::Protocol, "tunnel protocol error: invalid length 31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    Tunnel t(c.args);
    try {
      t.open();
      ADD_FAILURE() << "connected";
    } catch (const TunnelError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_TRUE(std::string(e.what()).starts_with(c.display)) << e.what();
    }
  }
}

}  // namespace
}  // namespace wardend::tunnel
