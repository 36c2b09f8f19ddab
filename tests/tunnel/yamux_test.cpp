// The yamux client against the reference implementation (hashicorp/yamux in the Go relay peer, raw mode:
// yamux straight over TCP on loopback).
#include "tunnel/yamux.hpp"

#include "base/async/runtime.hpp"
#include "base/async/socket.hpp"
#include "support/relay_peer.hpp"
#include "support/coroutine.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace wardend::tunnel::yamux {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using wardend::testing::RelayPeer;
using wardend::testing::relay_pattern;
using tcp = asio::ip::tcp;

using wardend::testing::run;

// Abbreviated template: reads any stream type to its end through read_to_end.
awaitable<std::vector<std::byte>> read_all(auto& stream) { return wardend::testing::read_to_end(stream); }

// Connects the client over loopback TCP to the relay peer in raw mode with the given Settings,
// then waits for the relay to report its session.
struct RawSession {
  // with_raw is static because it runs in the member initialiser, before `relay` exists.
  explicit RawSession(std::vector<std::string> args = {}, Settings settings = {}) : relay(with_raw(std::move(args))) {
    auto port = relay.port();
    auto connect = [](std::uint16_t p) -> awaitable<std::unique_ptr<Transport>> {
      auto sock = co_await async::connect_tcp(tcp::endpoint(asio::ip::make_address("127.0.0.1"), p));
      co_return std::make_unique<StreamTransport<tcp::socket>>(std::move(sock));
    };
    // run blocks until the TCP connect completes and rethrows if it fails; the Connection takes
    // the connected transport.
    conn.emplace(rt.executor(), run(rt, connect(port)), settings);
    relay.expect("session ");
  }

  static std::vector<std::string> with_raw(std::vector<std::string> args) {
    args.insert(args.begin(), "-raw");
    return args;
  }

  // An empty result means the connection ended; it becomes an exception so a test fails instead of
  // dereferencing nothing.
  Stream accept() {
    auto s = run(rt, conn->next_inbound());
    if (!s) throw std::runtime_error("connection closed while a stream was expected");
    return std::move(*s);
  }

  RelayPeer relay;
  async::Runtime rt{4};
  // Optional so it can be built after the connect, and reset by a test to release the connection
  // early.
  std::optional<Connection> conn;
};

TEST(Yamux, OutboundStreamCarriesMegabytesBothWaysThroughSmallWindows) {
  RawSession s;  // the relay echoes streams the client opens
  auto stream = run(s.rt, s.conn->open_stream());
  // Streams the client opens take odd ids: the first is 1 and the next is 3.
  EXPECT_EQ(stream.id(), 1u);
  // Five MiB plus seven bytes spans many receive windows, so the transfer completes only if window
  // updates flow both ways.
  auto data = relay_pattern(5 * 1024 * 1024 + 7);
  auto echoed = run(s.rt, [&]() -> awaitable<std::vector<std::byte>> {
    auto writer = [&]() -> awaitable<void> {
      co_await stream.write_all(data);
      co_await stream.close();
    };
    // The write and the read run at once with `&&`, so the echo is read while the write is still
    // under way.
    co_return co_await (writer() && read_all(stream));
  }());
  EXPECT_EQ(echoed.size(), data.size());
  EXPECT_TRUE(echoed == data);
  EXPECT_EQ(s.relay.expect("echoed in1 "), "echoed in1 5242887 -");
  auto second = run(s.rt, s.conn->open_stream());
  EXPECT_EQ(second.id(), 3u);
}

TEST(Yamux, InboundStreamIsAcknowledgedAndReadToItsEnd) {
  RawSession s;
  s.relay.command("open r1 none");
  s.relay.command("write-pattern r1 3000000 close");
  auto stream = s.accept();
  // Streams the relay opens take even ids, the first being 2.
  EXPECT_EQ(stream.id(), 2u);
  auto got = run(s.rt, read_all(stream));
  EXPECT_TRUE(got == relay_pattern(3000000));
  s.relay.expect("wrote r1 3000000 -");
}

// Each stream carries two million bytes; reading only r2 must finish while r1 sits unread behind
// its full window.
TEST(Yamux, UnreadStreamDoesNotHoldUpAnother) {
  RawSession s;
  s.relay.command("open r1 none");
  s.relay.command("open r2 none");
  auto r1 = s.accept();
  auto r2 = s.accept();
  s.relay.command("write-pattern r1 2000000 close");
  s.relay.command("write-pattern r2 2000000 close");
  auto got2 = run(s.rt, read_all(r2));
  EXPECT_EQ(got2.size(), 2000000u);
  s.relay.expect("wrote r2 2000000 -");
  // r1 is still held back by its window: nothing read it.
  EXPECT_FALSE(s.relay.seen("wrote r1"));
  std::vector<std::byte> got1;
  // The read is a coroutine run to its end; its result is stored through the captured reference.
  auto reader = [&]() -> awaitable<void> { got1 = co_await read_all(r1); };
  run(s.rt, reader());
  EXPECT_TRUE(got1 == relay_pattern(2000000));
  s.relay.expect("wrote r1 2000000 -");
}

TEST(Yamux, PingsAreAnswered) {
  RawSession s;
  s.relay.command("ping");
  s.relay.expect("ping ok");
}

// The stream is destroyed without close: the relay must get all 100000 bytes and then an end of
// stream.
TEST(Yamux, ReleasingAWritingStreamEndsItWithFinSoThePeerKeepsEveryByte) {
  RawSession s;
  s.relay.command("open r1 sink");
  {
    auto stream = s.accept();
    run(s.rt, stream.write_all(relay_pattern(100000)));
  }  // released without close
  auto line = s.relay.expect("eof r1 ");
  EXPECT_TRUE(line.starts_with("eof r1 100000 ")) << line;
  EXPECT_TRUE(line.ends_with(" -")) << line;  // end of stream, not "connection reset"
}

TEST(Yamux, ResetStreamReadsEndAndRefusesWrites) {
  RawSession s;
  s.relay.command("open r1 none");
  auto stream = s.accept();
  s.relay.command("write r1 6869");
  s.relay.command("garbage 000100080000000200000000");  // window update with RST for stream 2
  // Reading ends at the reset with only the bytes that arrived before it.
  auto got = run(s.rt, read_all(stream));
  EXPECT_EQ(got.size(), 2u);  // bytes that arrived before the reset stay readable
  try {
    // After a reset, a write must throw a system_error with connection_reset.
    run(s.rt, stream.write_all(relay_pattern(10)));
    FAIL() << "write on a reset stream succeeded";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::connection_reset);
  }
}

// Frames for streams never opened are skipped without ending the connection: a ping still gets its
// answer, and the next stream accepted still has id 2.
TEST(Yamux, FramesForUnknownStreamsAreSkipped) {
  RawSession s;
  s.relay.command("garbage 00000000000000280000000568656c6c6f");  // 5 data bytes for stream 40
  s.relay.command("garbage 000100000000002a00010000");  // window update for stream 42
  s.relay.command("ping");
  s.relay.expect("ping ok");
  s.relay.command("open r1 none");
  EXPECT_EQ(s.accept().id(), 2u);
}

// max_streams counts every stream: the client's own stream plus the relay's opens reach 160, and
// the stream that goes over the limit ends the connection.
TEST(Yamux, InboundStreamBeyondTheLimitEndsTheConnectionWithAnInternalErrorGoAway) {
  Settings settings;
  settings.max_streams = 160;
  RawSession s({}, settings);
  auto control = run(s.rt, s.conn->open_stream());
  s.relay.command("open-many 160");
  std::vector<Stream> held;
  std::string error;
  try {
    // Takes streams until next_inbound reports the end or throws; the thrown error's text is kept
    // for the check below.
    for (;;) {
      auto next = run(s.rt, s.conn->next_inbound());
      if (!next) break;
      held.push_back(std::move(*next));
    }
  } catch (const Error& e) {
    error = e.what();
  }
  EXPECT_EQ(held.size(), 159u);  // with the client's own stream, 160 in all
  EXPECT_EQ(error, "maximum number of streams reached");
  // The relay sees the session end with an internal-error GoAway.
  EXPECT_EQ(s.relay.expect("session-closed"), "session-closed remote yamux internal error");
}

// `bytes` is a raw frame in hex sent through the relay's garbage command; `error` is the exact
// text the connection must fail with; `name` is the test's suffix.
struct Violation {
  const char* name;
  const char* bytes;
  const char* error;
};

class YamuxViolation : public ::testing::TestWithParam<Violation> {};

// Each violation ends the connection: next_inbound throws the row's text, the relay sees a
// protocol-error GoAway, and the stream accepted before it ends with no data.
TEST_P(YamuxViolation, EndsTheConnectionWithAProtocolErrorGoAway) {
  RawSession s;
  s.relay.command("open r1 none");
  auto stream = s.accept();
  s.relay.command(std::string("garbage ") + GetParam().bytes);
  try {
    auto next = run(s.rt, s.conn->next_inbound());
    FAIL() << "connection went on; stream " << (next ? next->id() : 0);
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().error);
  }
  EXPECT_EQ(s.relay.expect("session-closed"), "session-closed yamux protocol error");
  EXPECT_TRUE(run(s.rt, read_all(stream)).empty());  // streams end with the connection
}

INSTANTIATE_TEST_SUITE_P(
    Table, YamuxViolation,
    ::testing::Values(Violation{"BadVersion", "010000000000000000000000", "unsupported yamux version 1"},
                      Violation{"UnknownType", "000900000000000000000000", "unknown yamux frame type 9"},
                      Violation{"OddStreamId", "000100010000000500000000", "stream id 5 is not the relay's to open"},
                      Violation{"DuplicateStream", "000100010000000200000000", "stream 2 opened twice"},
                      Violation{"WindowExceeded", "000000000000000200040001",
                                "stream 2 exceeded its receive window"}),
    [](const auto& info) { return std::string(info.param.name); });

// A peer's close is no error: next_inbound reports the end, reads end empty, writes throw a
// system_error and opening a stream throws Error.
TEST(Yamux, PeerClosingTheSessionEndsStreamsCleanly) {
  RawSession s;
  auto stream = run(s.rt, s.conn->open_stream());
  // Waits until the relay has the stream, so it exists on both sides when the session closes.
  s.relay.expect("stream-in 1");
  s.relay.command("close-session");
  EXPECT_FALSE(run(s.rt, s.conn->next_inbound()).has_value());
  EXPECT_TRUE(run(s.rt, read_all(stream)).empty());
  EXPECT_THROW(run(s.rt, stream.write_all(relay_pattern(3))), boost::system::system_error);
  EXPECT_THROW(run(s.rt, s.conn->open_stream()), Error);
}

TEST(Yamux, ReleasingTheConnectionClosesTheTransport) {
  RawSession s;
  auto stream = run(s.rt, s.conn->open_stream());
  s.relay.expect("stream-in 1");
  // Resetting the optional destroys the Connection; the relay sees the session close, and the
  // stream still held here ends with no data.
  s.conn.reset();
  s.relay.expect("session-closed");
  EXPECT_TRUE(run(s.rt, read_all(stream)).empty());
}

// Closing this side's writing does not end reading: data the relay writes afterwards still
// arrives, and its close ends the read.
TEST(Yamux, HalfClosedStreamKeepsReading) {
  RawSession s;
  s.relay.command("open r1 none");
  auto stream = s.accept();
  run(s.rt, stream.close());
  s.relay.command("write r1 616263");
  s.relay.command("close r1");
  auto got = run(s.rt, read_all(stream));
  EXPECT_EQ(got.size(), 3u);
}

// The relay's own count of open streams, once it has dropped to `n` (polled for a bounded while).
bool relay_streams_drop_to(RelayPeer& relay, int n) {
  // At most 500 polls 20 ms apart, about ten seconds; each poll sends one count command and
  // compares the answer exactly.
  for (int i = 0; i < 500; ++i) {
    relay.command("count");
    if (relay.expect("streams ") == "streams " + std::to_string(n)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// 400 streams with at most 160 open would fill the table if streams left half-closed were kept;
// the close timeout resets them.
TEST(Yamux, StreamsThePeerNeverClosesAreResetAfterTheCloseTimeoutSoTheTableNeverFills) {
  Settings settings;
  settings.max_streams = 160;
  // Long enough for the relay to read each stream before the reset, which discards what it has not read.
  settings.stream_close_timeout = std::chrono::seconds(1);
  RawSession s({}, settings);
  // The relay reads each stream to its end and never closes its own side.
  for (int i = 0; i < 400; ++i) {
    auto name = "r" + std::to_string(i);
    s.relay.command("open " + name + " sink");
    {
      auto stream = s.accept();
      run(s.rt, stream.write_all(relay_pattern(3)));
    }  // released: FIN
    auto line = s.relay.expect("eof " + name + " ");
    ASSERT_TRUE(line.starts_with("eof " + name + " 3 ")) << line;
    ASSERT_TRUE(line.ends_with(" -")) << line;  // the FIN, not a reset, ended what it read
    // Every hundredth stream, the relay's count must return to 0, so streams are being reset as
    // they time out and not only at the end.
    if (i % 100 == 99) {
      ASSERT_TRUE(relay_streams_drop_to(s.relay, 0)) << "after stream " << i;
    }
  }
  // The connection still works after every stream has been reset.
  s.relay.command("ping");
  s.relay.expect("ping ok");
}

TEST(Yamux, AStreamClosedOnlyOnThisSideEndsForItsReaderAfterTheCloseTimeout) {
  Settings settings;
  settings.stream_close_timeout = std::chrono::milliseconds(50);
  RawSession s({}, settings);
  s.relay.command("open r1 none");
  auto stream = s.accept();
  // With a 50 ms close timeout, the read ends empty once the reset comes, the relay's count drops
  // to 0, and writes then throw.
  run(s.rt, stream.close());
  EXPECT_TRUE(run(s.rt, read_all(stream)).empty());  // ends with the reset
  EXPECT_TRUE(relay_streams_drop_to(s.relay, 0));
  EXPECT_THROW(run(s.rt, stream.write_all(relay_pattern(3))), boost::system::system_error);
}

Settings quick_keepalive(std::chrono::milliseconds interval, std::chrono::milliseconds timeout) {
  Settings settings;
  settings.keepalive_interval = interval;
  settings.keepalive_timeout = timeout;
  return settings;
}

TEST(Yamux, APeerThatStopsAnsweringPingsFailsTheConnection) {
  // Pings every 100 ms and fails the connection once 300 ms pass without an answer.
  RawSession s({}, quick_keepalive(std::chrono::milliseconds(100), std::chrono::milliseconds(300)));
  auto stream = run(s.rt, s.conn->open_stream());
  s.relay.expect("stream-in 1");
  // The cause is taken before the failure; the same object is read again after it to show the
  // recorded cause.
  auto cause = s.conn->failure_cause();
  EXPECT_FALSE(cause.get().has_value());
  s.relay.freeze();
  try {
    // A 20 s limit instead of the default minute keeps the test short should the keepalive not
    // fire.
    auto next = run(s.rt, s.conn->next_inbound(), std::chrono::seconds(20));
    ADD_FAILURE() << "the connection ended without an error; stream " << (next ? next->id() : 0);
  } catch (const Error& e) {
    // The error's text and the recorded cause must both equal keepalive_failure.
    EXPECT_EQ(std::string(e.what()), keepalive_failure);
  }
  EXPECT_EQ(cause.get(), std::optional<std::string>(keepalive_failure));
  EXPECT_TRUE(run(s.rt, read_all(stream)).empty());
  s.relay.thaw();
}

TEST(Yamux, APeerThatAnswersPingsKeepsTheConnectionAcrossManyKeepAliveIntervals) {
  // Pings every 20 ms with a 5 s timeout.
  RawSession s({}, quick_keepalive(std::chrono::milliseconds(20), std::chrono::seconds(5)));
  auto stream = run(s.rt, s.conn->open_stream());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // some 25 pings
  // No failure after many intervals, and the stream opened before them still echoes 1000 bytes
  // intact.
  EXPECT_FALSE(s.conn->failure_cause().get().has_value());
  auto data = relay_pattern(1000);
  auto echoed = run(s.rt, [&]() -> awaitable<std::vector<std::byte>> {
    co_await stream.write_all(data);
    co_await stream.close();
    co_return co_await read_all(stream);
  }());
  EXPECT_TRUE(echoed == data);
  s.relay.command("ping");
  s.relay.expect("ping ok");
}

}  // namespace
}  // namespace wardend::tunnel::yamux
