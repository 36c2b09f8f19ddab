// The data plane over a real local socket, with stand-in workspaces on loopback TCP.
#include "tunnel/local.hpp"

#include "base/async/socket.hpp"
#include "base/log.hpp"
#include "proto/errors.hpp"
#include "support/data_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <thread>

namespace wardend::tunnel {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using proto::WsprotoKind;

class LocalSocketTest : public ::testing::Test {
 protected:
  LocalSocketTest() : logs("debug") {}

  // Starts the socket with `context` (the stand-in dialer when it has none).
  void start(DataPlaneContext context = {}) {
    if (!context.dialer) context.dialer = dialer;
    // Tests that restart call guard.reset() first, so the old socket is gone before the same path
    // is bound again.
    guard.emplace(start_local_socket(rt.executor(), dir.path() / "data", std::move(context)));
  }
  std::filesystem::path socket() const { return dir.path() / "data" / "wardend.sock"; }

  bool logged(std::initializer_list<std::string_view> parts) { return logs.wait_for(parts); }

  SyncLogCapture logs;
  async::Runtime rt{4};
  TempDir dir;
  std::shared_ptr<StandInDialer> dialer = std::make_shared<StandInDialer>();
  std::optional<LocalSocketGuard> guard;
};

// The health channel never dials a workspace: it answers with one data frame whose uptime is any
// whole number, then a close frame with an empty payload.
TEST_F(LocalSocketTest, HealthStreamGetsOneReplyAndOneCloseFrame) {
  start();
  Client c(socket());
  ASSERT_TRUE(c.connected());
  c.open(workspace_id(1), "health");
  auto frames = c.rest();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].kind, "data");
  EXPECT_TRUE(std::regex_match(frames[0].payload, std::regex(R"(\{"ok":true,"version":"0\.1\.7","uptime_secs":\d+\})")))
      << frames[0].payload;
  EXPECT_EQ(frames[1].kind, "close");
  EXPECT_EQ(frames[1].payload, "");
  EXPECT_FALSE(c.timed_out());
}

TEST_F(LocalSocketTest, HttpStreamCarriesRequestAndResponseAndTheWorkspaceSeesEndOfInput) {
  auto seen = std::make_shared<std::string>();
  StandInWorkspace ws(rt, request_response(seen, "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nhi"));
  dialer->route(workspace_id(1), ws.port());
  start();

  Client c(socket());
  // The open frame and the first request frame in one write: the bytes after the open frame are not lost.
  c.send_raw(proto::encode_stream_frame(WsprotoKind::Open, R"({"channel":"http","workspace":")" +
                                                               workspace_id(1).to_string() + "\"}") +
             proto::encode_stream_frame(WsprotoKind::Data, "GET / HTTP/1.1\r\n"));
  // A ping is forwarded as plain bytes; only a close frame's payload is dropped.
  c.send(WsprotoKind::Ping, "host: x\r\n");  // any kind but "close" carries its payload
  c.send(WsprotoKind::Data, "");              // an empty frame writes nothing
  c.send(WsprotoKind::Data, "\r\n");
  c.send(WsprotoKind::Close, "not delivered");
  auto frames = c.rest();
  ASSERT_GE(frames.size(), 2u);
  std::string body;
  // Every frame but the last must be data; the response may arrive split across several of them,
  // so the payloads are joined before the comparison.
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
    EXPECT_EQ(frames[i].kind, "data");
    body += frames[i].payload;
  }
  EXPECT_EQ(body, "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nhi");
  EXPECT_EQ(frames.back().kind, "close");
  EXPECT_EQ(frames.back().payload, "");
  // The workspace answered only after its input ended, so it saw exactly the request.
  EXPECT_EQ(*seen, "GET / HTTP/1.1\r\nhost: x\r\n\r\n");
}

// The client sends nothing. The server must give up on its own open-frame deadline and close
// without writing; drain is given 20 s so that this deadline is reached first.
TEST_F(LocalSocketTest, ASilentClientGetsTheDeadlineAndNoByte) {
  start();
  Client c(socket());
  EXPECT_EQ(c.drain(20s), "");
  EXPECT_FALSE(c.timed_out());
  EXPECT_TRUE(logged({"local data connection ended with an error",
                      "tunnel protocol error: data substream sent no open frame within the deadline"}));
}

TEST_F(LocalSocketTest, RefusedAndUnreachableStreamsGetOneCloseFrame) {
  start();
  Client c(socket());
  c.open(workspace_id(9), "ws");  // no route: unreachable
  auto frames = c.rest();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].kind, "close");
  EXPECT_TRUE(logged({"WARN", "cannot reach workspace; closing", workspace_id(9).to_string()}));
}

// Each case uses a fresh connection and shuts down its write side, so the server sees end of
// input. "\x01\x00\x00\x01" announces 16777217 bytes, one more than the cap of 16777216; "zz"
// fills its announced 2 bytes but is too short to be a frame; the last case announces 9 bytes and
// then ends.
TEST_F(LocalSocketTest, BadPeerInputEndsOnlyThatStreamAndIsEscapedInTheLog) {
  start();
  struct Case {
    std::string bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {proto::encode_stream_frame(WsprotoKind::Open, "{\"workspace\":\"" + workspace_id(1).to_string() +
                                                         "\",\"channel\":\"ht\\ntp\\u0001\"}"),
       "bad open frame: unknown variant"},
      {proto::encode_stream_frame(WsprotoKind::Open, "[]"), "bad open frame"},
      {std::string("\x01\x00\x00\x01", 4), "tunnel framing error: frame length 16777217 exceeds cap 16777216"},
      {std::string("\x00\x00\x00\x02zz", 6), "tunnel framing error: malformed frame: short wsproto frame"},
      {std::string("\x00\x00\x00\x09", 4), "peer closed the connection mid-handshake"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Client client(socket());
    client.send_raw(c.bytes);
    client.shutdown_write();
    EXPECT_EQ(client.drain(), "");
    EXPECT_TRUE(logged({"local data connection ended with an error", c.error}));
  }
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  EXPECT_TRUE(logged({"ht\\ntp\\u{1}"}));
  // Still serving.
  Client c(socket());
  c.open(workspace_id(1), "health");
  EXPECT_EQ(c.rest().size(), 2u);
}

// An open frame whose body is exactly `size` bytes: a health open with its JSON padded by spaces.
std::string open_frame_of(std::size_t size) {
  std::string json = R"({"workspace":")" + workspace_id(1).to_string() + R"(",)";
  std::string tail = R"("channel":"health"})";
  std::size_t bare = proto::encode_stream_frame(WsprotoKind::Open, "").size() - 4;
  return proto::encode_stream_frame(WsprotoKind::Open,
                                    json + std::string(size - bare - json.size() - tail.size(), ' ') + tail);
}

// The limit is checked against the announced length before any body arrives: "\x01\x00\x00\x00"
// announces 16777216 bytes and sends none, yet it is refused at once. The final check shows that
// no case reached the open-frame deadline.
TEST_F(LocalSocketTest, OpenFramesAreBoundedAt64KiBOnTheirAnnouncedLength) {
  start();
  struct Case {
    const char* name;
    std::string bytes;  // sent without ending the client's side: a refusal comes at once or not at all
    std::size_t frames;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"64 KiB exactly", open_frame_of(65536), 2, ""},
      {"one byte more", open_frame_of(65537), 0, "bad open frame: 65537 bytes announced, more than the 65536-byte limit"},
      {"16 MiB announced, nothing sent", std::string("\x01\x00\x00\x00", 4), 0,
       "bad open frame: 16777216 bytes announced, more than the 65536-byte limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(socket());
    client.send_raw(c.bytes);
    // Only served cases read frames; a refused one only drains, which must yield nothing.
    auto frames = c.frames > 0 ? client.rest() : std::vector<Frame>{};
    if (c.frames > 0) {
      ASSERT_EQ(frames.size(), c.frames);
      EXPECT_EQ(frames[0].kind, "data");
      EXPECT_EQ(frames[1].kind, "close");
    } else {
      EXPECT_EQ(client.drain(), "");
      EXPECT_TRUE(logged({"local data connection ended with an error", c.error}));
    }
    EXPECT_FALSE(client.timed_out());
  }
  EXPECT_EQ(logs.count({"no open frame within the deadline"}), 0u);
}

// The 64 held streams are spread over four workspaces, 16 each, which stays well under the
// 32-stream cap per workspace that the reclaim tests below rely on, so only the connection cap is
// reached.
TEST_F(LocalSocketTest, The65thConcurrentConnectionIsRefusedUntilOneEnds) {
  StandInWorkspace ws(rt, hold_open());
  for (int w = 1; w <= 4; ++w) dialer->route(workspace_id(w), ws.port());
  start();
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 64; ++i) {
    held.push_back(std::make_unique<Client>(socket()));
    held.back()->open(workspace_id(1 + i % 4), "http");
  }
  // Waits up to 30 s (3000 × 10 ms) until all 64 streams have reached the workspace, which means
  // each holds a permit.
  for (int i = 0; i < 3000 && ws.accepted() < 64; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(ws.accepted(), 64);

  Client refused(socket());
  EXPECT_EQ(refused.drain(), "");
  EXPECT_FALSE(refused.timed_out());
  EXPECT_TRUE(logged({"refusing a local connection: at the concurrent-connection cap", "cap=64"}));

  held.front()->send(WsprotoKind::Close, {});  // that stream's workspace sees end of input ...
  held.erase(held.begin());                    // ... and the client goes
  // Once the ended connection has given its permit back, a new one is served.
  bool served = false;
  // The permit comes back asynchronously after the client goes, so a new health stream is tried up
  // to 300 times, 10 ms apart.
  for (int attempt = 0; attempt < 300 && !served; ++attempt) {
    Client next(socket());
    next.open(workspace_id(1), "health");
    served = next.rest().size() == 2;
    if (!served) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(served);
}

// hang() keeps dialling workspace 7 from ever finishing. The first stream and 32 more make 33
// streams, one over the per-workspace cap, so the stalest one, still dialling, is reclaimed.
TEST_F(LocalSocketTest, AStreamReclaimedWhileDiallingEndsAtOnce) {
  dialer->hang(workspace_id(7));
  start();
  Client first(socket());
  first.open(workspace_id(7), "http");
  // Waits until the first stream is admitted, so its admission time comes before those of the
  // later ones.
  ASSERT_TRUE(logged({"data substream opened", workspace_id(7).to_string()}));
  std::this_thread::sleep_for(20ms);  // admission times count in milliseconds: make the first one the stalest
  std::vector<std::unique_ptr<Client>> more;
  for (int i = 0; i < 32; ++i) {
    more.push_back(std::make_unique<Client>(socket()));
    more.back()->open(workspace_id(7), "http");
  }
  // The 33rd stream of the workspace displaces the stalest one, which is still dialling.
  EXPECT_EQ(first.drain(), "");
  EXPECT_FALSE(first.timed_out());
  EXPECT_TRUE(logged({"workspace at its stream cap; reclaiming its stalest stream to admit a new one"}));
  EXPECT_TRUE(logged({"data-plane stream reclaimed under pool pressure"}));
}

// The workspace writes "bye" and closes. The client's later data is never answered, and the stream
// still ends with exactly one data frame and one close frame.
TEST_F(LocalSocketTest, AWorkspaceThatClosesFirstEndsTheStreamWithOneCloseFrame) {
  StandInWorkspace ws(rt, greet_and_close("bye"));
  dialer->route(workspace_id(1), ws.port());
  start();
  Client c(socket());
  c.open(workspace_id(1), "http");
  c.send(WsprotoKind::Data, "still sending");
  auto frames = c.rest();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].kind, "data");
  EXPECT_EQ(frames[0].payload, "bye");
  EXPECT_EQ(frames[1].kind, "close");
  EXPECT_FALSE(c.timed_out());
}

// Unlike the dialling case above, the first stream is already connected to the workspace when it
// is displaced, and it must end with no frame at all.
TEST_F(LocalSocketTest, AStreamReclaimedMidSpliceIsClosedWithoutACloseFrame) {
  StandInWorkspace ws(rt, hold_open());
  dialer->route(workspace_id(3), ws.port());
  start();
  Client first(socket());
  first.open(workspace_id(3), "http");
  for (int i = 0; i < 3000 && ws.accepted() < 1; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(20ms);  // admission times count in milliseconds: make the first one the stalest
  std::vector<std::unique_ptr<Client>> more;
  for (int i = 0; i < 32; ++i) {
    more.push_back(std::make_unique<Client>(socket()));
    more.back()->open(workspace_id(3), "http");
  }
  EXPECT_EQ(first.drain(), "");
  EXPECT_FALSE(first.timed_out());
  EXPECT_TRUE(logged({"DEBUG", "data-plane stream reclaimed under pool pressure", workspace_id(3).to_string()}));
}

// The stalled stream: the workspace stays silent once it has input, and the client half-closes
// with a close frame, so after 300 ms the stream is torn down. The same fixture then restarts with
// only an idle cap of 200 ms, and a stream that carries no traffic is reset. Each log line gives
// its duration as text, for example "300ms".
TEST_F(LocalSocketTest, StallAndIdleLimitsEndAStream) {
  StandInWorkspace ws(rt, silent_after_input());
  dialer->route(workspace_id(1), ws.port());
  DataPlaneContext context;
  context.response_stall_timeout = 300ms;
  start(std::move(context));
  Client c(socket());
  c.open(workspace_id(1), "http");
  c.send(WsprotoKind::Data, "request");
  c.send(WsprotoKind::Close, {});
  EXPECT_EQ(c.rest().size(), 0u) << "a stalled stream is closed without a close frame";
  EXPECT_FALSE(c.timed_out());
  EXPECT_TRUE(logged({"INFO", "response stalled after the relay half-closed; tearing the stream down",
                      "response_stall_timeout=\"300ms\""}));

  // Stops the first socket before the second start binds the same path.
  guard.reset();
  DataPlaneContext idle;
  idle.idle_timeout = 200ms;
  start(std::move(idle));
  Client d(socket());
  d.open(workspace_id(1), "http");
  EXPECT_EQ(d.rest().size(), 0u);
  EXPECT_FALSE(d.timed_out());
  EXPECT_TRUE(logged({"data-plane stream reset after the idle cap", "idle_timeout=\"200ms\""}));
}

// 1 MiB (1048576 bytes) of a repeating a–z pattern goes out as 11 data frames: ten of 100000 bytes
// and one of 48576. They are written from a second thread while this one reads the echo, so
// neither side waits on the other with full buffers; every returned payload must be at most 16384
// bytes.
TEST_F(LocalSocketTest, WorkspaceBytesComeBackInFramesOfAtMost16KiB) {
  StandInWorkspace ws(rt, echo());
  dialer->route(workspace_id(1), ws.port());
  start();
  Client c(socket());
  c.open(workspace_id(1), "file");
  std::string big(1 << 20, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  std::thread writer([&] {
    for (std::size_t off = 0; off < big.size(); off += 100000) c.send(WsprotoKind::Data, big.substr(off, 100000));
    c.send(WsprotoKind::Close, {});
  });
  std::string back;
  std::size_t largest = 0;
  auto frames = c.rest();
  writer.join();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().kind, "close");
  for (auto& f : frames) {
    largest = std::max(largest, f.payload.size());
    back += f.payload;
  }
  EXPECT_TRUE(back == big);
  EXPECT_LE(largest, 16384u);
}

TEST_F(LocalSocketTest, SocketIsOwnerOnlyInAnOwnerOnlyDirectoryAndGoesWithTheGuard) {
  // A stale socket from an earlier run is replaced.
  std::filesystem::create_directories(dir.path() / "data");
  {
    // The listener is destroyed at the end of this scope, which leaves its socket file on disk for
    // start() to replace.
    auto stale = async::listen_on<boost::asio::local::stream_protocol>(
        rt.executor(), boost::asio::local::stream_protocol::endpoint(socket().native()), [](int) {});
  }
  start();
  struct stat st {};
  ASSERT_EQ(::stat(socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Masked to the permission bits: rw for the owner only on the socket, and rwx for the owner only
  // on its directory.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((dir.path() / "data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(local_socket_path("/srv/state"), "/srv/state/wardend.sock");

  guard.reset();
  // symlink_status makes even a dangling link count as still present.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socket())));
  Client after(socket());
  EXPECT_FALSE(after.connected());
}

// A regular file at the socket path makes start() throw TunnelError, and the file keeps its
// contents.
TEST_F(LocalSocketTest, AFileThatIsNotASocketIsNeverRemoved) {
  std::filesystem::create_directories(dir.path() / "data");
  std::ofstream(socket()) << "precious";
  EXPECT_THROW(start(), proto::TunnelError);
  EXPECT_TRUE(logged({"cannot remove the stale local socket", "not a socket"}));
  std::ifstream in(socket());
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "precious");
}

// Out of descriptors, every accept fails while a connection is queued: the loop pauses longer after each
// failure (up to its cap), says so once as the run of failures begins and once, with their count, when an
// accept works again; the queued client is then served.
TEST_F(LocalSocketTest, FailedAcceptsBackOffAndAreReportedOncePerRunWithTheirCount) {
  // The expected pauses double from 100 ms and stop at 2000: 100, 200, 400, 800, 1600, then 3200
  // capped to 2000.
  start();
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // Every descriptor below `spare` is taken; with the limit just above it, the client's socket takes `spare`
  // and the daemon's accept finds no number left.
  const int spare = ::dup(0);
  ASSERT_GE(spare, 0);
  rlimit lowered = before;
  lowered.rlim_cur = static_cast<rlim_t>(spare) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  ::close(spare);
  // Puts the limit back on every way out of the test, including a failed ASSERT.
  struct RestoreLimit {
    rlimit limit;
    ~RestoreLimit() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{before};
  Client queued(socket());
  ASSERT_TRUE(queued.connected());
  const std::vector<std::string> pauses{"100", "200", "400", "800", "1600", "2000"};
  ASSERT_TRUE(logged({"DEBUG", "local socket accept failed again", "failures=6", "retry_in_ms=2000"}));
  std::vector<std::string> seen;
  const std::regex pause(R"(retry_in_ms=(\d+))");
  for (const auto& line : logs.lines()) {
    std::smatch found;
    if (line.find("local socket accept failed again") != std::string::npos && std::regex_search(line, found, pause)) {
      seen.push_back(found[1]);
    }
  }
  // Only the first six pauses are compared, since later failures all repeat the cap.
  seen.resize(std::min(seen.size(), pauses.size()));
  EXPECT_EQ(seen, pauses);
  // The WARN is written once, at the start of the run of failures; the repeats are DEBUG.
  EXPECT_EQ(logs.count({"WARN", "local socket accept failed", "Too many open files"}), 1u);

  ::setrlimit(RLIMIT_NOFILE, &before);
  queued.open(workspace_id(1), "health");
  EXPECT_EQ(queued.rest().size(), 2u);
  ASSERT_TRUE(logged({"INFO", "local socket accepting again", "failed_accepts="}));
  const std::size_t failures = logs.count({"local socket accept failed again"});
  // The recovery line must report as failed_accepts the number of "failed again" lines logged.
  EXPECT_EQ(logs.count({"local socket accepting again", fmt::format("failed_accepts={}", failures)}), 1u);
  // This prefix matches only the single WARN, because the recovery line is logged at INFO.
  EXPECT_EQ(logs.count({"WARN", "local socket accept"}), 1u);
}

// A 120-character directory name pushes the socket path past the 108 bytes that sun_path holds on
// Linux, so bind fails and the error must be of the Io kind.
TEST_F(LocalSocketTest, APathTooLongForASocketFailsWithAnIoError) {
  auto deep = dir.path() / std::string(120, 'd');
  try {
    start_local_socket(rt.executor(), deep, DataPlaneContext{});
    FAIL() << "bind should fail";
  } catch (const proto::TunnelError& e) {
    EXPECT_EQ(e.kind(), proto::TunnelError::Kind::Io);
    EXPECT_EQ(std::string(e.what()).rfind("tunnel io error: ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace wardend::tunnel
