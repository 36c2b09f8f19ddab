// A relay substream's task (serve_relay_substream) over the Go relay's multiplexer in raw mode, driven
// directly so that the test can abort it and wait for its end.
#include "tunnel/data.hpp"

#include "base/async/socket.hpp"
#include "base/async/task.hpp"
#include "support/data_client.hpp"
#include "support/relay_peer.hpp"
#include "support/coroutine.hpp"
#include "tunnel/yamux.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <optional>

namespace wardend::tunnel {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using wardend::testing::RelayPeer;
using wardend::testing::run;

// Connects the multiplexer client over loopback TCP to the relay peer started in raw mode; the
// substream test drives the relay's stream commands through it.
struct RawRelay {
  RawRelay() {
    auto connect = [](std::uint16_t p) -> awaitable<std::unique_ptr<yamux::Transport>> {
      auto sock = co_await async::connect_tcp(tcp::endpoint(asio::ip::make_address("127.0.0.1"), p));
      co_return std::make_unique<yamux::StreamTransport<tcp::socket>>(std::move(sock));
    };
    // The Connection takes an already connected transport, so run blocks on the runtime until the
    // TCP connect completes, and rethrows if it fails.
    conn.emplace(rt.executor(), run(rt, connect(relay.port())), yamux::Settings{});
    // Waits for the relay to report its session, so commands sent afterwards find a session in
    // place.
    relay.expect("session ");
  }

  // An empty result from next_inbound means the connection ended; it becomes an exception so the
  // test fails instead of dereferencing an empty optional.
  yamux::Stream accept() {
    auto s = run(rt, conn->next_inbound());
    if (!s) throw std::runtime_error("connection closed while a stream was expected");
    return std::move(*s);
  }

  RelayPeer relay{{"-raw"}};
  async::Runtime rt{4};
  // Optional so that the constructor body can build the Connection once the runtime exists and the
  // transport is connected.
  std::optional<yamux::Connection> conn;
};

// A stream whose task is aborted (its session went away) ends silently, wherever it was.
TEST(RelaySubstream, AnAbortedStreamLogsNothingAtAnyStep) {
  // Each step is a different point at which serve_relay_substream is suspended when the abort
  // arrives.
  enum class Step { OpenFrame, Dialling, Splicing };
  struct Case {
    const char* name;
    Step step;
  };
  const std::vector<Case> cases = {
      {"waiting for the open frame", Step::OpenFrame},
      {"dialling the workspace", Step::Dialling},
      {"splicing", Step::Splicing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SyncLogCapture logs("debug");
    RawRelay r;
    testing::StandInWorkspace workspace(r.rt, testing::echo());
    auto dialer = std::make_shared<testing::StandInDialer>();
    auto ws = testing::workspace_id(1);
    if (c.step == Step::Dialling) {
      dialer->hang(ws);
    } else {
      dialer->route(ws, workspace.port());
    }
    if (c.step == Step::OpenFrame) {
      r.relay.command("open w1 frames");
    } else {
      r.relay.command("open-stream w1 " + ws.to_string() + " http");
    }
    auto task = async::Task::spawn(r.rt.executor(),
                                   serve_relay_substream(r.accept(), make_data_plane_context(dialer, 0)));
    // The abort must land during the dial, not before it started, so the test waits for the task's
    // own log line first.
    if (c.step == Step::Dialling) {
      ASSERT_TRUE(logs.wait_for({"data substream opened"}));
    }
    // One echoed round trip shows the splice is running in both directions before the abort.
    if (c.step == Step::Splicing) {
      r.relay.command("frame w1 data hello");
      r.relay.expect("frame w1 data");  // echoed: the splice runs
    }
    // join returns only once the aborted task has ended, so the log counts that follow see
    // everything it logged.
    task.abort();
    run(r.rt, task.join());
    EXPECT_EQ(logs.count({"WARN"}), 0u);
    EXPECT_EQ(logs.count({"data substream ended with an error"}), 0u);
  }
}

}  // namespace
}  // namespace wardend::tunnel
