// `wardend run` as a new operator meets it: enrolled against the scripted control plane, connected to the Go relay
// peer on 127.0.0.1, with the process tier running a small HTTP server (tests/fixtures/http_workspace.py) as its
// workspace command. Everything is observed from outside: the relay's view of the control stream, the data
// streams through the relay and the local socket, the daemon's log lines, "audit.jsonl" and the processes.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/json/read.hpp"
#include "base/process.hpp"
#include "support/temp_dir.hpp"
#include "base/uuid.hpp"
#include "proto/control.hpp"
#include "proto/framing.hpp"
#include "proto/stream.hpp"
#include "support/fixture.hpp"
#include "support/program.hpp"
#include "support/relay_peer.hpp"

namespace wardend {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::RelayPeer;
using testing::TempDir;

const std::string bin = WARDEND_BINARY;
constexpr const char* daemon_id = "5b0e7d7c-3f0a-4c53-9a8e-1d2f3c4b5a69";  // what the control plane assigns
constexpr const char* enrolled_org = "org-e2e";                           // ... and the org it links to
constexpr const char* relay_org = "org-relay";                            // the org the relay's handshake carries

std::string python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

// Polls `done` every 50 ms until it holds or `limit` has passed.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Alive means running: a process that is gone or a zombie waiting for its reaper is not.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

// `n` consecutive loopback ports that nothing listens on now.
std::pair<int, int> free_port_range(int n) {
  std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 100; ++attempt) {
    int first = std::uniform_int_distribution<int>(20000, 40000)(rng);
    bool free = true;
    for (int port = first; port < first + n && free; ++port) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
    }
    if (free) return {first, first + n - 1};
  }
  throw std::runtime_error("no free loopback port range");
}

std::string hex(std::string_view bytes) {
  return testing::to_hex(std::as_bytes(std::span<const char>(bytes.data(), bytes.size())));
}

std::string unhex(std::string_view text) {
  auto bytes = testing::from_hex(text);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Seconds since the epoch of a log line's leading "2025-01-02T03:04:05.123456Z".
double log_time(const std::string& line) {
  std::tm tm{};
  int micros = 0;
  if (std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &micros) != 7) {
    throw std::runtime_error("no timestamp at the start of: " + line);
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<double>(::timegm(&tm)) + micros / 1e6;
}

// One `wardend run`, its standard output and error collected line by line as they come.
class Daemon {
 public:
  Daemon(std::vector<std::string> argv, const std::map<std::string, std::string>& env) {
    process::Command cmd;
    cmd.argv = std::move(argv);
    auto e = process::Environment::inherited();
    e.remove_prefixed("DEAMON_");
    e.remove("WARDEND_LOG");
    e.set("NO_COLOR", "1");
    e.set("WARDEND_LOG", "info,wardend::run=debug");
    for (const auto& [k, v] : env) e.set(k, v);
    cmd.env = e;
    cmd.in = process::Stdio::null;
    cmd.out = process::Stdio::pipe;
    cmd.err = process::Stdio::pipe;
    child_.emplace(process::spawn(cmd));
    reader_ = std::thread([this, out = child_->take_stdout(), err = child_->take_stderr()] { collect(out, err); });
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon() {
    if (!child_->status()) {
      child_->kill(SIGKILL);
      child_->wait();
    }
    reader_.join();
  }

  pid_t pid() const { return child_->pid(); }

  // The first line holding every one of `parts`, waiting up to `limit` for it; nullopt when none came (or the
  // daemon's output ended without one).
  std::optional<std::string> line(std::vector<std::string> parts, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex_);
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (const auto& l : lines_) {
        if (holds(l, parts)) return l;
      }
      if (ended_ || cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
        for (const auto& l : lines_) {
          if (holds(l, parts)) return l;
        }
        return std::nullopt;
      }
    }
  }
  // Every line so far holding all of `parts`.
  std::vector<std::string> lines(std::vector<std::string> parts) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (holds(l, parts)) out.push_back(l);
    }
    return out;
  }
  // Waits until at least `n` lines hold all of `parts`; returns them.
  std::vector<std::string> lines(std::vector<std::string> parts, std::size_t n, std::chrono::milliseconds limit) {
    std::vector<std::string> out;
    eventually([&] { return (out = lines(parts)).size() >= n; }, limit);
    return out;
  }
  std::string output() {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }

  // Whether it has exited by now (reaping it when it has).
  bool exited() { return child_->status() || child_->try_wait(); }

  // Sends `sig` and waits up to `limit` for the exit; nullopt (and the daemon killed) when it did not exit.
  std::optional<process::ExitStatus> stop(int sig = SIGTERM, std::chrono::milliseconds limit = 60s) {
    if (!child_->status()) child_->kill(sig);
    if (eventually([&] { return exited(); }, limit)) return child_->status();
    child_->kill(SIGKILL);
    child_->wait();
    return std::nullopt;
  }
  // Waits up to `limit` for it to exit by itself.
  std::optional<process::ExitStatus> wait_exit(std::chrono::milliseconds limit) {
    if (eventually([&] { return exited(); }, limit)) return child_->status();
    return std::nullopt;
  }

 private:
  static bool holds(const std::string& line, const std::vector<std::string>& parts) {
    for (const auto& p : parts) {
      if (line.find(p) == std::string::npos) return false;
    }
    return true;
  }

  void collect(int out, int err) {
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    std::string pending[2];
    int open = 2;
    while (open > 0) {
      if (::poll(fds, 2, -1) < 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[8192];
        auto n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open;
          if (!pending[i].empty()) pending[i] += '\n';
        } else {
          pending[i].append(buf, static_cast<std::size_t>(n));
        }
        std::lock_guard lock(mutex_);
        for (std::size_t pos; (pos = pending[i].find('\n')) != std::string::npos;) {
          lines_.push_back(pending[i].substr(0, pos));
          pending[i].erase(0, pos + 1);
        }
        cv_.notify_all();
      }
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    cv_.notify_all();
  }

  std::optional<process::Child> child_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool ended_ = false;
};

// A heartbeat as the relay received it: the text, its members in order, and the decoded message.
struct Beat {
  std::string text;
  std::vector<std::string> keys;
  proto::Heartbeat hb;

  bool lists(const Uuid& id) const {
    return hb.running_workspace_ids && std::find(hb.running_workspace_ids->begin(), hb.running_workspace_ids->end(),
                                                 id) != hb.running_workspace_ids->end();
  }
};

constexpr std::string_view control_prefix = "control event ";
const std::string heartbeat_prefix = std::string(control_prefix) + R"({"op":"heartbeat")";

Beat next_heartbeat(RelayPeer& relay, std::chrono::seconds limit = 20s) {
  std::string text = relay.expect(heartbeat_prefix, limit).substr(control_prefix.size());
  std::vector<std::string> keys;
  json::Value tree = json::parse(text);
  for (const auto& m : tree.as_object()) keys.push_back(m.key);
  auto hb = std::get<proto::Heartbeat>(proto::decode_control_message(text));
  return Beat{std::move(text), std::move(keys), std::move(hb)};
}

// Takes the heartbeats that have already arrived.
void drop_heartbeats(RelayPeer& relay) {
  while (relay.seen(heartbeat_prefix)) relay.expect(heartbeat_prefix);
}

// The first heartbeat, from now on, that satisfies `want` (within `limit`).
Beat heartbeat_where(RelayPeer& relay, const std::function<bool(const Beat&)>& want,
                     std::chrono::seconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
    Beat b = next_heartbeat(relay, std::max(left, 1s));
    if (want(b)) return b;
  }
}

void send_control(RelayPeer& relay, const proto::ControlMessage& message) {
  relay.command("send-control " + proto::encode_control_message(message));
}

void open_workspace(RelayPeer& relay, const Uuid& id, std::optional<std::string> image = std::nullopt,
                    std::optional<std::map<std::string, std::string>> env = std::nullopt) {
  send_control(relay, proto::OpenWorkspace{id, std::move(image), std::nullopt, std::move(env)});
}

std::string reply_prefix(const Uuid& id) {
  return fmt::format(R"({}{{"op":"workspace_opened","workspace":"{}")", control_prefix, id);
}

// The workspace_opened reply for `id`, as the relay received it.
std::string opened_reply(RelayPeer& relay, const Uuid& id, std::chrono::seconds limit = 20s) {
  return relay.expect(reply_prefix(id), limit).substr(control_prefix.size());
}

std::string ok_reply(const Uuid& id) { return fmt::format(R"({{"op":"workspace_opened","workspace":"{}","ok":true}})", id); }

// An HTTP/1.0 exchange over a data stream the relay opens: the open frame, the request in one data frame, a
// close frame; then the daemon's data frames up to its close frame.
std::string fetch_via_relay(RelayPeer& relay, const Uuid& id, const std::string& name, std::string_view path) {
  relay.command(fmt::format("open-stream {} {} http", name, id));
  std::string request = fmt::format("GET {} HTTP/1.0\r\nHost: workspace\r\n\r\n", path);
  relay.command(fmt::format("write {} {}", name,
                            hex(proto::encode_stream_frame(proto::WsprotoKind::Data, request) +
                                proto::encode_stream_frame(proto::WsprotoKind::Close, ""))));
  std::string response;
  for (;;) {
    std::string line = relay.expect("frame " + name + " ");  // "frame <name> <kind> <hex>"
    std::string rest = line.substr(("frame " + name + " ").size());
    std::string kind = rest.substr(0, rest.find(' '));
    if (kind == "close") break;
    if (kind != "data") throw std::runtime_error("unexpected frame on the relay stream: " + line);
    response += unhex(rest.substr(kind.size() + 1));
  }
  return response;
}

// The same exchange over the local socket: what the daemon sent in data frames, and whether a close frame
// ended it. `request` empty sends no data frame (the health channel).
struct LocalAnswer {
  std::string data;
  bool closed = false;
};

LocalAnswer local_exchange(const fs::path& socket_path, const Uuid& id, proto::StreamChannel channel,
                           std::string_view request) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket_path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot connect to " + socket_path.native() + ": " + std::strerror(errno));
  }
  std::string out = proto::encode_stream_frame(proto::WsprotoKind::Open, proto::encode_open_stream({id, channel}));
  if (!request.empty()) out += proto::encode_stream_frame(proto::WsprotoKind::Data, request);
  out += proto::encode_stream_frame(proto::WsprotoKind::Close, "");
  for (std::string_view left = out; !left.empty();) {
    auto n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  LocalAnswer answer;
  std::string buffer;
  for (;;) {
    while (auto body = proto::take_length_prefixed_frame(buffer)) {
      auto frame = proto::decode_wsproto_frame(*body);
      if (frame.kind == "close") {
        answer.closed = true;
        ::close(fd);
        return answer;
      }
      answer.data += frame.payload;
    }
    pollfd p{fd, POLLIN, 0};
    char buf[16384];
    if (::poll(&p, 1, 20000) <= 0) break;
    auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    buffer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// The page the stand-in workspace served, from a whole HTTP/1.0 response.
json::Value page_of(const std::string& response) {
  EXPECT_THAT(response, StartsWith("HTTP/1.0 200"));
  auto body = response.find("\r\n\r\n");
  if (body == std::string::npos) throw std::runtime_error("no HTTP response: " + response);
  return json::parse(response.substr(body + 4));
}

// An audit line with its ts replaced by "T", so that its whole shape can be compared.
std::string audit_shape(const std::string& line) {
  static const std::regex ts(R"(^\{"ts":[0-9]+,)");
  EXPECT_TRUE(std::regex_search(line, ts)) << line;
  return std::regex_replace(line, ts, R"({"ts":T,)");
}

// The records of an audit file, raw.
std::vector<std::string> audit_lines(const fs::path& file) {
  std::vector<std::string> out;
  for (const auto& l : testing::read_lines(file.native())) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

std::vector<std::string> audit_shapes(const fs::path& file) {
  std::vector<std::string> out;
  for (const auto& l : audit_lines(file)) out.push_back(audit_shape(l));
  return out;
}

// "audit.jsonl" as a FIFO the test holds both ends of: once `fill` has filled its buffer, every audit write of
// the daemon blocks until the test reads.
struct AuditFifo {
  explicit AuditFifo(const fs::path& path) {
    if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    filler = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (reader < 0 || filler < 0) throw std::runtime_error("cannot open the audit FIFO");
  }
  AuditFifo(const AuditFifo&) = delete;
  AuditFifo& operator=(const AuditFifo&) = delete;
  ~AuditFifo() {
    ::close(filler);
    ::close(reader);
  }
  void fill() const {
    std::string newlines(4096, '\n');
    while (::write(filler, newlines.data(), newlines.size()) > 0) {
    }
    while (::write(filler, "\n", 1) > 0) {
    }
  }
  int reader = -1;
  int filler = -1;
};

class RunE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_ / "data";
    pids_ = dir_ / "pids";
    fs::create_directories(pids_);
    std::ofstream(dir_ / "token") << "tw_enroll_RUN-E2E-4c1f\n";
    testing::Fixture cp("control_plane.py", {"--answer", "linked", "--org", enrolled_org, "--daemon-id", daemon_id});
    auto r = testing::run_capture({bin, "enroll", "--api-url", cp.base(), "--data-dir", data_.native(), "--token-file",
                                (dir_ / "token").native()},
                               {{"NO_COLOR", "1"}, {"DEAMON_ENROLL_TOKEN", std::nullopt}, {"http_proxy", std::nullopt},
                                {"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt}});
    if (r.err.find("is not implemented yet") != std::string::npos) {
      not_wired_ = "`wardend enroll` is not wired into the dispatcher yet";
      return;
    }
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    relay_.emplace(std::vector<std::string>{"-org", relay_org});
  }

  void TearDown() override {
    daemon_.reset();
    // Whatever a failed test left running goes with it.
    for (const auto& [pid, helper] : all_workspace_pids()) {
      if (alive(pid)) ::kill(pid, SIGKILL);
      if (alive(helper)) ::kill(helper, SIGKILL);
    }
    relay_.reset();
  }

  std::string relay_url() const { return "ws://" + relay_->address(); }

  // Starts `wardend run` with the relay, the data directory and `extra`; false when `run` is not wired yet
  // (the test then skips) or did not start.
  bool start(std::vector<std::string> extra, std::map<std::string, std::string> env = {},
             std::optional<std::string> relay = std::nullopt) {
    if (not_wired_) return false;
    std::vector<std::string> argv{bin, "run", "--relay-url", relay.value_or(relay_url()), "--data-dir", data_.native()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    daemon_.emplace(argv, env);
    if (!daemon_->line({"daemon starting"}, 30s)) {
      if (daemon_->wait_exit(10s) && daemon_->output().find("is not implemented yet") != std::string::npos) {
        not_wired_ = "`wardend run` is not wired into the dispatcher yet";
        return false;
      }
      ADD_FAILURE() << "`wardend run` did not start:\n" << daemon_->output();
      return false;
    }
    return true;
  }

  // The workspace command: the stand-in HTTP server, writing its pids under pids_.
  std::vector<std::string> workspace_args(std::pair<int, int> ports) const {
    return {"--workspace-command",
            fmt::format("{} {}/tests/fixtures/http_workspace.py {}", python(), WARDEND_SOURCE_DIR, pids_.native()),
            "--workspace-port-range", fmt::format("{}-{}", ports.first, ports.second)};
  }

  // The pids a workspace wrote once it served (its own and its helper child's), waiting for them.
  std::optional<std::pair<pid_t, pid_t>> workspace_pids(const Uuid& id, std::chrono::milliseconds limit = 20s) {
    fs::path file = pids_ / (id.to_string() + ".pids");
    if (!eventually([&] { return fs::exists(file); }, limit)) return std::nullopt;
    std::ifstream in(file);
    pid_t a = 0, b = 0;
    in >> a >> b;
    return std::pair{a, b};
  }

  std::vector<std::pair<pid_t, pid_t>> all_workspace_pids() {
    std::vector<std::pair<pid_t, pid_t>> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(pids_, ec)) {
      if (e.path().extension() != ".pids") continue;
      std::ifstream in(e.path());
      pid_t a = 0, b = 0;
      if (in >> a >> b) out.emplace_back(a, b);
    }
    return out;
  }

  // Stops the daemon with SIGTERM and checks the orderly stop: status 0, the two stop lines, the socket gone.
  void stop_cleanly() {
    auto status = daemon_->stop(SIGTERM);
    ASSERT_TRUE(status) << "the daemon did not stop on SIGTERM:\n" << daemon_->output();
    EXPECT_EQ(*status, (process::ExitStatus{0, 0})) << daemon_->output();
    EXPECT_TRUE(daemon_->line({"INFO", "stop requested; closing every workspace before exiting", "signal=\"SIGTERM\""}, 1s))
        << daemon_->output();
    EXPECT_TRUE(daemon_->line({"INFO", "every workspace closed; the daemon is stopping"}, 1s)) << daemon_->output();
    EXPECT_FALSE(fs::exists(fs::symlink_status(data_ / "wardend.sock"))) << "the socket file outlived the daemon";
  }

  // The log lines that end a relay connection or a connection attempt, in order.
  std::vector<std::string> session_ends() {
    std::vector<std::string> out;
    for (const auto& l : daemon_->lines({"; reconnecting"})) {
      if (l.find("tunnel closed by the relay; reconnecting") != std::string::npos ||
          l.find("tunnel failed; reconnecting") != std::string::npos) {
        out.push_back(l);
      }
    }
    return out;
  }
  // The end line after the first `seen` ones, waiting for it; empty when none came.
  std::string session_end(std::size_t seen) {
    std::vector<std::string> ends;
    if (!eventually([&] { return (ends = session_ends()).size() > seen; }, 30s)) return "";
    return ends[seen];
  }

  TempDir dir_;
  fs::path data_;
  fs::path pids_;
  std::optional<RelayPeer> relay_;
  std::optional<Daemon> daemon_;
  const char* not_wired_ = nullptr;
};

#define START_OR_SKIP(...)                              \
  do {                                                  \
    if (!start(__VA_ARGS__)) {                          \
      if (not_wired_) GTEST_SKIP() << not_wired_;       \
      return;                                           \
    }                                                   \
  } while (0)

// The main road: heartbeats, an open, HTTP through the relay and the local socket, the close, the audit trail
// and an orderly stop with a workspace still running.
TEST_F(RunE2e, ServesAWorkspaceThroughTheRelayAndTheLocalSocket) {
  auto ports = free_port_range(4);
  auto args = workspace_args(ports);
  args.insert(args.end(), {"--heartbeat-secs", "1"});
  // The daemon's own DEAMON_ variables must not reach the workspace.
  START_OR_SKIP(args, {{"DEAMON_DATA_IDLE_SECS", "0"}});

  relay_->expect("session 1", 20s);
  Beat first = next_heartbeat(*relay_);
  EXPECT_THAT(first.keys, ElementsAre("op", "daemon", "org", "status", "tier", "version", "ts", "metrics",
                                      "running_workspace_ids"))
      << first.text;
  EXPECT_THAT(first.text, HasSubstr(R"("status":{"state":"online"},"tier":"process","version":"0.1.7",)"));
  EXPECT_EQ(first.hb.daemon.to_string(), daemon_id);
  EXPECT_EQ(first.hb.org.str(), enrolled_org);
  EXPECT_TRUE(first.hb.metrics.pull_floor_bytes.has_value()) << first.text;
  EXPECT_GT(first.hb.metrics.mem_total_bytes, 0u);
  EXPECT_GT(first.hb.metrics.disk_free_bytes, 0u);
  EXPECT_EQ(first.hb.metrics.running_workspaces, 0u);
  EXPECT_EQ(first.hb.running_workspace_ids, std::vector<Uuid>{});
  EXPECT_TRUE(first.hb.reports.empty());
  EXPECT_GT(first.hb.ts, 1700000000);
  EXPECT_EQ(proto::encode_control_message(first.hb), first.text) << "not the daemon's exact compact form";
  EXPECT_TRUE(daemon_->line({"INFO", "tunnel up", relay_org}, 1s)) << daemon_->output();
  EXPECT_TRUE(daemon_->line({"INFO", "serving the data plane on the local socket", (data_ / "wardend.sock").native()}, 1s));
  EXPECT_FALSE(daemon_->line({"heartbeat cadence below the floor"}, 0ms));

  // About one a second: three more arrive within a generous bound.
  for (int i = 0; i < 3; ++i) next_heartbeat(*relay_, 10s);

  Uuid ws = Uuid::random_v4();
  auto asked = std::chrono::steady_clock::now();
  open_workspace(*relay_, ws, "demo/web:1", std::map<std::string, std::string>{{"GREETING", "hello"}, {"PORT", "1"}});
  EXPECT_EQ(opened_reply(*relay_, ws), ok_reply(ws));
  RecordProperty("open_to_opened_us", std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                                                         std::chrono::steady_clock::now() - asked)
                                                         .count()));
  auto pids = workspace_pids(ws);
  ASSERT_TRUE(pids) << "the workspace command never served:\n" << daemon_->output();
  EXPECT_TRUE(daemon_->line({"starting workspace (process backend", ws.to_string()}, 1s)) << daemon_->output();

  // HTTP through a relay data stream reaches the workspace's server, which got its id, its port (the request's
  // PORT loses to the assigned one), the request's env and none of the daemon's own DEAMON_ variables.
  json::Value page = page_of(fetch_via_relay(*relay_, ws, "via-relay", "/through/the/relay"));
  EXPECT_EQ(page.find("workspace")->as_string(), ws.to_string());
  EXPECT_EQ(page.find("path")->as_string(), "/through/the/relay");
  EXPECT_EQ(page.find("port")->as_unsigned(), static_cast<std::uint64_t>(ports.first));
  EXPECT_EQ(page.find("greeting")->as_string(), "hello");
  EXPECT_TRUE(page.find("deamon_vars")->as_array().empty()) << "DEAMON_ variables leaked into the workspace";

  // The same over the local socket, and its health channel.
  auto local = local_exchange(data_ / "wardend.sock", ws, proto::StreamChannel::Http,
                              "GET /through/the/socket HTTP/1.0\r\nHost: workspace\r\n\r\n");
  EXPECT_TRUE(local.closed);
  EXPECT_EQ(page_of(local.data).find("path")->as_string(), "/through/the/socket");
  auto health = local_exchange(data_ / "wardend.sock", ws, proto::StreamChannel::Health, "");
  EXPECT_TRUE(health.closed);
  EXPECT_THAT(health.data, ::testing::MatchesRegex(R"(\{"ok":true,"version":"0\.1\.7","uptime_secs":[0-9]+\})"));

  // The heartbeat lists it.
  Beat listing = heartbeat_where(*relay_, [&](const Beat& b) { return b.lists(ws); });
  EXPECT_EQ(listing.hb.metrics.running_workspaces, 1u);

  // A close ends the workspace's whole process group, its helper child too, and no reply is sent.
  send_control(*relay_, proto::CloseWorkspace{ws});
  EXPECT_TRUE(eventually([&] { return !alive(pids->first) && !alive(pids->second); }))
      << "workspace processes outlived the close";
  heartbeat_where(*relay_, [&](const Beat& b) { return !b.lists(ws) && b.hb.metrics.running_workspaces == 0; });
  EXPECT_FALSE(relay_->seen(reply_prefix(ws)));

  // The audit trail, in the exact shape of its lines, created owner-only.
  fs::path audit = data_ / "audit.jsonl";
  const std::vector<std::string> want = {
      fmt::format(R"({{"ts":T,"action":"tunnel.auth","workspace":null,"ok":true,"detail":{{"org":"{}"}}}})", relay_org),
      fmt::format(R"({{"ts":T,"action":"workspace.open","workspace":"{}","ok":true,"detail":{{"image":"demo/web:1"}}}})", ws),
      fmt::format(R"({{"ts":T,"action":"workspace.close","workspace":"{}","ok":true,"detail":{{}}}})", ws)};
  EXPECT_TRUE(eventually([&] { return audit_lines(audit).size() >= want.size(); }));
  EXPECT_EQ(audit_shapes(audit), want);
  struct stat st {};
  ASSERT_EQ(::stat(audit.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // SIGTERM mid-session with a workspace running: it is closed, the daemon exits 0, the socket goes away.
  Uuid second = Uuid::random_v4();
  open_workspace(*relay_, second);
  EXPECT_EQ(opened_reply(*relay_, second), ok_reply(second));
  auto second_pids = workspace_pids(second);
  ASSERT_TRUE(second_pids);
  stop_cleanly();
  EXPECT_FALSE(alive(second_pids->first));
  EXPECT_FALSE(alive(second_pids->second));
  relay_->expect("session-closed", 20s);
}

// Without a workspace command every open is refused as not configured, reported in the next heartbeat and
// audited; --heartbeat-secs 0 runs at the 1 s floor with a warning; pings and unknown closes are ignored.
TEST_F(RunE2e, WithoutACommandOpensAreRefusedAndReported) {
  START_OR_SKIP({"--heartbeat-secs", "0"});

  next_heartbeat(*relay_);
  EXPECT_TRUE(daemon_->line({"WARN", "heartbeat cadence below the floor; clamping up", "configured_secs=0",
                             "floor_secs=1"},
                            5s))
      << daemon_->output();
  for (int i = 0; i < 3; ++i) next_heartbeat(*relay_, 10s);

  send_control(*relay_, proto::Ping{-5});
  send_control(*relay_, proto::CloseWorkspace{Uuid::random_v4()});
  EXPECT_TRUE(daemon_->line({"DEBUG", "ignoring an inbound control message", "op=\"ping\""}, 10s)) << daemon_->output();

  drop_heartbeats(*relay_);
  Uuid ws = Uuid::random_v4();
  open_workspace(*relay_, ws);
  EXPECT_EQ(opened_reply(*relay_, ws),
            fmt::format(R"({{"op":"workspace_opened","workspace":"{}","ok":false,)"
                        R"("reason":"daemon has no workspace command configured","code":"not_configured"}})",
                        ws));
  EXPECT_TRUE(daemon_->line({"ERROR", "failed to open workspace", ws.to_string(), "NotConfigured"}, 1s))
      << daemon_->output();

  // The failure travels in the first heartbeat that carries reports, once.
  Beat carrying = heartbeat_where(*relay_, [](const Beat& b) { return !b.hb.reports.empty(); });
  ASSERT_EQ(carrying.hb.reports.size(), 1u) << carrying.text;
  // (the report's fields are the report layer's unit tests' business; here: the right one reached the relay)
  const proto::RuntimeReport& report = carrying.hb.reports[0];
  EXPECT_EQ(report.name, "daemon.workspace_open_failed");
  EXPECT_EQ(report.identifiers.value_or(proto::RuntimeReportIdentifiers{}).workspace_id, ws.to_string());
  EXPECT_THAT(carrying.keys, ElementsAre("op", "daemon", "org", "status", "tier", "version", "ts", "metrics",
                                         "reports", "running_workspace_ids"));
  EXPECT_TRUE(next_heartbeat(*relay_, 10s).hb.reports.empty()) << "a report was sent twice";

  EXPECT_TRUE(eventually([&] { return audit_lines(data_ / "audit.jsonl").size() >= 2; }));
  EXPECT_THAT(audit_shapes(data_ / "audit.jsonl"),
              ElementsAre(fmt::format(R"({{"ts":T,"action":"tunnel.auth","workspace":null,"ok":true,"detail":{{"org":"{}"}}}})",
                                      relay_org),
                          fmt::format(R"({{"ts":T,"action":"workspace.open","workspace":"{}","ok":false,"detail":{{"image":null}}}})",
                                      ws)));

  // A stop with no workspace: only the two stop lines.
  stop_cleanly();
  EXPECT_FALSE(daemon_->line({"could not stop a workspace"}, 0ms));
}

// Error events pile up between heartbeats; each heartbeat carries at most the 50 oldest. Heartbeats are one an
// hour here, so the only ones are the initial heartbeats of connections the relay closes one after another.
TEST_F(RunE2e, PendingReportsGoOutFiftyAtATime) {
  START_OR_SKIP({"--heartbeat-secs", "3600"});
  EXPECT_TRUE(next_heartbeat(*relay_).hb.reports.empty());

  std::vector<std::string> ids;
  for (int i = 0; i < 120; ++i) {  // one at a time, so that the open limit never refuses one
    Uuid ws = Uuid::random_v4();
    open_workspace(*relay_, ws);
    EXPECT_THAT(opened_reply(*relay_, ws), HasSubstr(R"("code":"not_configured")"));
    ids.push_back(ws.to_string());
  }

  std::vector<std::string> carried;
  std::vector<std::size_t> sizes;
  for (int session = 2; session <= 5; ++session) {
    relay_->command("close-session");
    relay_->expect(fmt::format("session {}", session), 30s);
    Beat b = next_heartbeat(*relay_, 30s);
    sizes.push_back(b.hb.reports.size());
    for (const auto& r : b.hb.reports) {
      EXPECT_EQ(r.name, "daemon.workspace_open_failed");
      carried.push_back(r.identifiers.value_or(proto::RuntimeReportIdentifiers{}).workspace_id.value_or(""));
    }
  }
  EXPECT_THAT(sizes, ElementsAre(50u, 50u, 20u, 0u)) << daemon_->output();
  EXPECT_EQ(carried, ids) << "reports went out out of order, or twice, or not at all";
  EXPECT_TRUE(daemon_->line({"WARN", "tunnel closed by the relay; reconnecting"}, 1s)) << daemon_->output();
  stop_cleanly();
}

// Nine opens while eight are in flight: the ninth is refused at once. The eight are held in flight by the
// audit log: "audit.jsonl" is made a FIFO whose buffer the test fills, so each open task blocks on its audit
// write (with its permit) until the test drains it.
TEST_F(RunE2e, TheNinthConcurrentOpenIsRefused) {
  if (not_wired_) GTEST_SKIP() << not_wired_;
  AuditFifo fifo(data_ / "audit.jsonl");
  const int reader = fifo.reader;
  std::string drained;
  std::mutex drained_mutex;
  auto drain_now = [&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) {
      std::lock_guard lock(drained_mutex);
      drained.append(buf, static_cast<std::size_t>(n));
    }
  };
  std::atomic<bool> draining = false, done = false;
  std::thread drainer([&] {
    while (!done) {
      if (draining) drain_now();
      std::this_thread::sleep_for(10ms);
    }
    drain_now();
  });
  struct Cleanup {
    std::function<void()> f;
    ~Cleanup() { f(); }
  } cleanup{[&] {
    done = true;
    drainer.join();
  }};

  auto args = workspace_args(free_port_range(10));
  args.insert(args.end(), {"--heartbeat-secs", "1"});
  START_OR_SKIP(args);
  next_heartbeat(*relay_);
  drain_now();  // the tunnel.auth line

  fifo.fill();  // every audit write now blocks

  std::vector<Uuid> ids;
  for (int i = 0; i < 9; ++i) {
    ids.push_back(Uuid::random_v4());
    open_workspace(*relay_, ids.back());
  }
  EXPECT_EQ(opened_reply(*relay_, ids[8]),
            fmt::format(R"({{"op":"workspace_opened","workspace":"{}","ok":false,)"
                        R"("reason":"daemon is at its open concurrency limit","code":"concurrency_limit"}})",
                        ids[8]));
  EXPECT_TRUE(daemon_->line({"WARN", "at the open concurrency limit; refusing this open", ids[8].to_string()}, 1s));
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(relay_->seen(reply_prefix(ids[i]))) << "open " << i << " was not in flight";

  draining = true;
  for (int i = 0; i < 8; ++i) EXPECT_EQ(opened_reply(*relay_, ids[i]), ok_reply(ids[i]));
  heartbeat_where(*relay_, [&](const Beat& b) {
    return std::all_of(ids.begin(), ids.begin() + 8, [&](const Uuid& id) { return b.lists(id); });
  });
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(workspace_pids(ids[i])) << daemon_->output();

  stop_cleanly();
  for (const auto& [pid, helper] : all_workspace_pids()) {
    EXPECT_FALSE(alive(pid));
    EXPECT_FALSE(alive(helper));
  }
  done = true;
  std::vector<std::string> opens;
  {
    std::lock_guard lock(drained_mutex);
    std::istringstream in(drained);
    for (std::string l; std::getline(in, l);) {
      if (!l.empty()) opens.push_back(audit_shape(l));
    }
  }
  ASSERT_FALSE(opens.empty());
  EXPECT_THAT(opens[0], HasSubstr(R"("action":"tunnel.auth")"));
  opens.erase(opens.begin());
  std::vector<std::string> want;
  for (int i = 0; i < 8; ++i) {
    want.push_back(fmt::format(R"({{"ts":T,"action":"workspace.open","workspace":"{}","ok":true,"detail":{{"image":null}}}})",
                               ids[i]));
  }
  std::sort(opens.begin(), opens.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(opens, want) << "the refused open must not be audited";
}

// The relay goes away: the daemon says so, retries with a doubling back-off, comes back when a relay listens on
// the same port again, and stops at once on SIGTERM while it waits between attempts.
TEST_F(RunE2e, ReconnectsWhenTheRelayReturnsAndStopsDuringTheBackOff) {
  START_OR_SKIP({"--heartbeat-secs", "1"});
  next_heartbeat(*relay_);
  std::string address = relay_->address();

  relay_.reset();  // killed
  std::string closed = session_end(0);
  ASSERT_FALSE(closed.empty()) << daemon_->output();
  auto failures = daemon_->lines({"ERROR", "tunnel failed; reconnecting", "failed to connect to the relay at"}, 3, 30s);
  ASSERT_GE(failures.size(), 3u) << daemon_->output();
  EXPECT_THAT(failures[0], HasSubstr("report_name=\"daemon.tunnel_failed\""));
  // The waits between attempts are at least 500 ms, 1 s and 2 s (each plus up to 499 ms of jitter).
  std::vector<double> gaps = {log_time(failures[0]) - log_time(closed), log_time(failures[1]) - log_time(failures[0]),
                              log_time(failures[2]) - log_time(failures[1])};
  RecordProperty("reconnect_gaps", fmt::format("{:.3f} {:.3f} {:.3f}", gaps[0], gaps[1], gaps[2]));
  EXPECT_GE(gaps[0], 0.5);
  EXPECT_GE(gaps[1], 1.0);
  EXPECT_GE(gaps[2], 2.0);

  relay_.emplace(std::vector<std::string>{"-addr", address, "-org", relay_org});
  relay_->expect("session ", 60s);
  next_heartbeat(*relay_);
  EXPECT_EQ(daemon_->lines({"INFO", "tunnel up"}).size(), 2u);
  EXPECT_TRUE(eventually([&] { return audit_lines(data_ / "audit.jsonl").size() >= 2; }));
  auto auth = fmt::format(R"({{"ts":T,"action":"tunnel.auth","workspace":null,"ok":true,"detail":{{"org":"{}"}}}})",
                          relay_org);
  EXPECT_THAT(audit_shapes(data_ / "audit.jsonl"), ElementsAre(auth, auth));

  // Gone again; SIGTERM lands in the back-off wait that follows the end of the session.
  std::size_t ends = session_ends().size();
  relay_.reset();
  ASSERT_FALSE(session_end(ends).empty()) << daemon_->output();
  stop_cleanly();
}

// An audit log that has reached 64 MiB is rotated before the next record: the record starts a new file.
TEST_F(RunE2e, AFullAuditLogRotatesBeforeTheNextRecord) {
  if (not_wired_) GTEST_SKIP() << not_wired_;
  fs::path audit = data_ / "audit.jsonl";
  { std::ofstream(audit) << "old\n"; }
  fs::resize_file(audit, 67108864);
  { std::ofstream(data_ / "audit.jsonl.1") << "older\n"; }
  START_OR_SKIP({"--heartbeat-secs", "1"});
  next_heartbeat(*relay_);
  EXPECT_TRUE(eventually([&] { return fs::file_size(audit) < 67108864u && !audit_lines(audit).empty(); }));
  EXPECT_EQ(fs::file_size(data_ / "audit.jsonl.1"), 67108864u);
  EXPECT_THAT(audit_shapes(audit),
              ElementsAre(fmt::format(R"({{"ts":T,"action":"tunnel.auth","workspace":null,"ok":true,"detail":{{"org":"{}"}}}})",
                                      relay_org)));
  stop_cleanly();
}

// A second SIGTERM while the first one's stop is still under way is not acted on, and a blocking job that never
// returns (an audit append into a FIFO nobody reads) does not keep the daemon alive: the stop ends with status
// 0, no workspace process and no socket file.
TEST_F(RunE2e, ASecondSignalAndAHungAuditWriteDoNotSpoilTheStop) {
  if (not_wired_) GTEST_SKIP() << not_wired_;
  AuditFifo fifo(data_ / "audit.jsonl");
  START_OR_SKIP(workspace_args(free_port_range(2)));
  next_heartbeat(*relay_);
  fifo.fill();  // and never read again: every audit write blocks for good
  Uuid ws = Uuid::random_v4();
  open_workspace(*relay_, ws);
  auto pids = workspace_pids(ws);
  ASSERT_TRUE(pids) << daemon_->output();
  ASSERT_FALSE(relay_->seen(reply_prefix(ws))) << "the open was not held in its audit write";

  ::kill(daemon_->pid(), SIGTERM);
  ASSERT_TRUE(daemon_->line({"stop requested; closing every workspace before exiting"}, 10s)) << daemon_->output();
  std::this_thread::sleep_for(2s);
  auto status = daemon_->stop(SIGTERM, 90s);
  ASSERT_TRUE(status) << "the daemon did not exit:\n" << daemon_->output();
  EXPECT_EQ(*status, (process::ExitStatus{0, 0})) << daemon_->output();
  EXPECT_TRUE(daemon_->line({"INFO", "every workspace closed; the daemon is stopping"}, 1s)) << daemon_->output();
  EXPECT_TRUE(daemon_->line({"WARN", "blocking work still running at exit; abandoning it"}, 1s)) << daemon_->output();
  EXPECT_FALSE(alive(pids->first));
  EXPECT_FALSE(alive(pids->second));
  EXPECT_FALSE(fs::exists(fs::symlink_status(data_ / "wardend.sock")));
}

// A password in the relay URL appears nowhere: not in the log, not in the failure report the relay receives.
TEST_F(RunE2e, TheRelayUrlPasswordIsNeverShown) {
  if (not_wired_) GTEST_SKIP() << not_wired_;
  std::string address = relay_->address();
  START_OR_SKIP({"--heartbeat-secs", "1"}, {}, "ws://user:secret@" + address);
  next_heartbeat(*relay_);
  EXPECT_TRUE(daemon_->line({"INFO", "daemon starting", "relay=\"ws://" + address + "\""}, 1s)) << daemon_->output();

  relay_.reset();
  auto failed = daemon_->lines({"ERROR", "tunnel failed; reconnecting", "failed to connect to the relay at"}, 1, 30s);
  ASSERT_FALSE(failed.empty()) << daemon_->output();
  EXPECT_THAT(failed[0], HasSubstr("failed to connect to the relay at ws://" + address));

  relay_.emplace(std::vector<std::string>{"-addr", address, "-org", relay_org});
  Beat reported = heartbeat_where(*relay_, [](const Beat& b) { return !b.hb.reports.empty(); }, 60s);
  EXPECT_THAT(reported.text, HasSubstr("daemon.tunnel_failed"));
  EXPECT_THAT(reported.text, Not(HasSubstr("secret"))) << reported.text;
  stop_cleanly();
  EXPECT_THAT(daemon_->output(), Not(HasSubstr("secret")));
}

// A relay that stops answering without closing anything (its process frozen): the keep-alive notices within
// about a minute, the daemon says why and reconnects once the relay answers again.
TEST_F(RunE2e, SlowAFrozenRelayIsNoticedByTheKeepAliveAndTheDaemonReconnects) {
  START_OR_SKIP({"--heartbeat-secs", "1"});
  next_heartbeat(*relay_);
  relay_->freeze();
  auto frozen = std::chrono::steady_clock::now();
  auto failed = daemon_->lines({"ERROR", "tunnel failed; reconnecting", "the relay stopped answering keep-alive pings"},
                               1, 120s);
  auto noticed = std::chrono::steady_clock::now() - frozen;
  relay_->thaw();
  ASSERT_FALSE(failed.empty()) << daemon_->output();
  EXPECT_THAT(failed[0], HasSubstr("report_name=\"daemon.tunnel_failed\""));
  auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(noticed).count() / 1000.0;
  RecordProperty("freeze_to_reconnect_attempt_s", fmt::format("{:.1f}", seconds));
  std::cout << fmt::format("frozen relay: reconnect attempt after {:.1f} s\n", seconds);
  EXPECT_FALSE(daemon_->lines({"INFO", "tunnel up"}, 2, 60s).size() < 2) << daemon_->output();
  stop_cleanly();
}

}  // namespace
}  // namespace wardend
