// The fixture of the `wardend run` black-box tests, shared by the process-tier file and the container-tier one
// (which needs root). `wardend run` as a new operator meets it: enrolled against the scripted control plane, connected to the Go relay
// peer on 127.0.0.1, with the process tier running a small HTTP server (tests/fixtures/http_workspace.py) as its
// workspace command. Everything is observed from outside: the relay's view of the control stream, the data
// streams through the relay and the local socket, the daemon's log lines, "audit.jsonl" and the processes.
#pragma once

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
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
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
#include "support/daemon.hpp"
#include "support/fixture.hpp"
#include "support/proc.hpp"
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
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testing::Daemon;
using testing::DaemonOptions;
using testing::eventually;
using testing::python;
using testing::RelayPeer;
using testing::TempDir;

const std::string bin = WARDEND_BINARY;
constexpr const char* daemon_id = "5b0e7d7c-3f0a-4c53-9a8e-1d2f3c4b5a69";  // what the control plane assigns
constexpr const char* enrolled_org = "org-e2e";                           // ... and the org it links to
constexpr const char* relay_org = "org-relay";                            // the org the relay's handshake carries

// Alive means running, in any of its threads: a process that is gone or a zombie waiting for its reaper is not.
inline bool alive(pid_t pid) { return testing::runs(pid); }

// `n` consecutive loopback ports that nothing listens on now.
inline std::pair<int, int> free_port_range(int n) {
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

inline std::string hex(std::string_view bytes) {
  return testing::to_hex(std::as_bytes(std::span<const char>(bytes.data(), bytes.size())));
}

inline std::string unhex(std::string_view text) {
  auto bytes = testing::from_hex(text);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Seconds since the epoch of a log line's leading "2025-01-02T03:04:05.123456Z".
inline double log_time(const std::string& line) {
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

inline Beat next_heartbeat(RelayPeer& relay, std::chrono::seconds limit = 20s) {
  std::string text = relay.expect(heartbeat_prefix, limit).substr(control_prefix.size());
  std::vector<std::string> keys;
  json::Value tree = json::parse(text);
  for (const auto& m : tree.as_object()) keys.push_back(m.key);
  auto hb = std::get<proto::Heartbeat>(proto::decode_control_message(text));
  return Beat{std::move(text), std::move(keys), std::move(hb)};
}

// Takes the heartbeats that have already arrived.
inline void drop_heartbeats(RelayPeer& relay) {
  while (relay.seen(heartbeat_prefix)) relay.expect(heartbeat_prefix);
}

// The first heartbeat, from now on, that satisfies `want` (within `limit`).
inline Beat heartbeat_where(RelayPeer& relay, const std::function<bool(const Beat&)>& want,
                     std::chrono::seconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
    Beat b = next_heartbeat(relay, std::max(left, 1s));
    if (want(b)) return b;
  }
}

inline void send_control(RelayPeer& relay, const proto::ControlMessage& message) {
  relay.command("send-control " + proto::encode_control_message(message));
}

inline void open_workspace(RelayPeer& relay, const Uuid& id, std::optional<std::string> image = std::nullopt,
                    std::optional<std::map<std::string, std::string>> env = std::nullopt) {
  send_control(relay, proto::OpenWorkspace{id, std::move(image), std::nullopt, std::move(env)});
}

inline std::string reply_prefix(const Uuid& id) {
  return fmt::format(R"({}{{"op":"workspace_opened","workspace":"{}")", control_prefix, id);
}

// The workspace_opened reply for `id`, as the relay received it.
inline std::string opened_reply(RelayPeer& relay, const Uuid& id, std::chrono::seconds limit = 20s) {
  return relay.expect(reply_prefix(id), limit).substr(control_prefix.size());
}

inline std::string ok_reply(const Uuid& id) { return fmt::format(R"({{"op":"workspace_opened","workspace":"{}","ok":true}})", id); }

// An HTTP/1.0 exchange over a data stream the relay opens: the open frame, the request in one data frame, a
// close frame; then the daemon's data frames up to its close frame.
inline std::string fetch_via_relay(RelayPeer& relay, const Uuid& id, const std::string& name, std::string_view path) {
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

// A container's open is answered once it runs, not once its server listens (on a busy machine that can take
// seconds more), and a stream dialled before that ends empty: fetches (streams `name`-0, -1, …) until the page
// holds `expected`, and returns the last page.
inline std::string fetch_when_served(RelayPeer& relay, const Uuid& id, const std::string& name, std::string_view path,
                                     std::string_view expected, std::chrono::milliseconds limit = 60s) {
  int fetches = 0;
  std::string page;
  eventually([&] {
    page = fetch_via_relay(relay, id, fmt::format("{}-{}", name, fetches++), path);
    return page.find(expected) != std::string::npos;
  }, limit);
  return page;
}

// The same exchange over the local socket: what the daemon sent in data frames, and whether a close frame
// ended it. `request` empty sends no data frame (the health channel).
struct LocalAnswer {
  std::string data;
  bool closed = false;
};

inline LocalAnswer local_exchange(const fs::path& socket_path, const Uuid& id, proto::StreamChannel channel,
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
inline json::Value page_of(const std::string& response) {
  EXPECT_THAT(response, StartsWith("HTTP/1.0 200"));
  auto body = response.find("\r\n\r\n");
  if (body == std::string::npos) throw std::runtime_error("no HTTP response: " + response);
  return json::parse(response.substr(body + 4));
}

// An audit line with its ts replaced by "T", so that its whole shape can be compared.
inline std::string audit_shape(const std::string& line) {
  static const std::regex ts(R"(^\{"ts":[0-9]+,)");
  EXPECT_TRUE(std::regex_search(line, ts)) << line;
  return std::regex_replace(line, ts, R"({"ts":T,)");
}

// The records of an audit file, raw.
inline std::vector<std::string> audit_lines(const fs::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  // A line not ended yet is one the daemon is still writing: left for the next read.
  const std::string all = text.str();
  for (std::size_t at = 0, end; (end = all.find('\n', at)) != std::string::npos; at = end + 1) {
    if (end > at) out.push_back(all.substr(at, end - at));
  }
  return out;
}

inline std::vector<std::string> audit_shapes(const fs::path& file) {
  std::vector<std::string> out;
  for (const auto& l : audit_lines(file)) out.push_back(audit_shape(l));
  return out;
}

// The records of `workspace` in an audit file, in order, each as its action's last word and its outcome:
// "open ok", "close failed", ...
inline std::vector<std::string> audit_outcomes(const fs::path& file, const Uuid& workspace) {
  std::vector<std::string> out;
  for (const auto& line : audit_lines(file)) {
    json::Value record = json::parse(line);
    const json::Value* id = record.find("workspace");
    if (!id || id->kind() != json::Kind::string || id->as_string() != workspace.to_string()) continue;
    const json::Value* action = record.find("action");
    const json::Value* ok = record.find("ok");
    if (!action || !ok) throw std::runtime_error("an audit record without its action or outcome: " + line);
    out.push_back(action->as_string().substr(action->as_string().find('.') + 1) + (ok->as_bool() ? " ok" : " failed"));
  }
  return out;
}

// A number that /proc/<pid>/status gives for `key` ("VmHWM" in kB, "Threads"); 0 when it cannot be read.
inline std::uint64_t proc_status_number(pid_t pid, std::string_view key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
      return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
    }
  }
  return 0;
}

// The CPU time a process has used so far, user and system, in seconds (from /proc/<pid>/stat).
inline double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  // Fields 3 to 13 come before utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) rest >> field;
  rest >> user >> system;
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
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
    // Whatever a failed test left running goes with it: what a workspace's pid file names, if it still carries
    // that workspace's id (a pid that ended during the test may name another process by now).
    testing::StartedProcesses left;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(pids_, ec)) {
      if (e.path().extension() != ".pids") continue;
      const std::string id_entry = "WORKSPACE_ID=" + e.path().stem().native();
      std::ifstream in(e.path());
      for (pid_t pid = 0; in >> pid;) {
        left.hold_if(pid, [&](pid_t p) { return testing::carries(p, id_entry); });
      }
    }
    left.kill_all();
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
    daemon_.emplace(argv, DaemonOptions{.env = std::move(env)});
    if (!daemon_->line({"daemon starting"}, 120s)) {
      if (daemon_->wait_exit(10s) && daemon_->output().find("is not implemented yet") != std::string::npos) {
        not_wired_ = "`wardend run` is not wired into the dispatcher yet";
        return false;
      }
      ADD_FAILURE() << "`wardend run` did not start:\n" << daemon_->output();
      return false;
    }
    return true;
  }

  // Opens every workspace of `ids`, as many at once as the daemon takes in flight, and waits until each is answered
  // ok. An open's task keeps its permit until it ends, a little after its answer, so an open refused at the
  // concurrency limit is sent again: the test waits for the permits, the daemon does not.
  void open_all(const std::vector<Uuid>& ids) {
    constexpr std::size_t in_flight = 8;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    std::deque<Uuid> waiting(ids.begin(), ids.end());
    while (!waiting.empty()) {
      std::vector<Uuid> sent;
      while (sent.size() < in_flight && !waiting.empty()) {
        sent.push_back(waiting.front());
        waiting.pop_front();
        open_workspace(*relay_, sent.back());
      }
      for (const Uuid& id : sent) {
        const std::string reply = opened_reply(*relay_, id, 60s);
        if (reply == ok_reply(id)) continue;
        if (reply.find(R"("code":"concurrency_limit")") == std::string::npos ||
            std::chrono::steady_clock::now() >= deadline) {
          ADD_FAILURE() << "the open of " << id.to_string() << " was answered " << reply << "\n" << daemon_->output();
          return;
        }
        waiting.push_back(id);
      }
    }
  }

  // The workspace command: the stand-in HTTP server, writing its pids under pids_.
  std::vector<std::string> workspace_args(std::pair<int, int> ports) const {
    return {"--workspace-command",
            fmt::format("{} {}/tests/fixtures/http_workspace.py {}", python(), WARDEND_SOURCE_DIR, pids_.native()),
            "--workspace-port-range", fmt::format("{}-{}", ports.first, ports.second)};
  }

  // workspace_args on a range of 8 ports, with a heartbeat a second.
  std::vector<std::string> beating_workspace_args() const {
    auto args = workspace_args(free_port_range(8));
    args.insert(args.end(), {"--heartbeat-secs", "1"});
    return args;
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

  // Stops the daemon with `signal` (SIGTERM or SIGHUP, named `name`) and checks the orderly stop: status 0, the
  // two stop lines, the socket gone.
  void stop_cleanly(int signal = SIGTERM, std::string_view name = "SIGTERM") {
    auto status = daemon_->stop(signal);
    ASSERT_TRUE(status) << "the daemon did not stop on " << name << ":\n" << daemon_->output();
    EXPECT_EQ(*status, (process::ExitStatus{0, 0})) << daemon_->output();
    EXPECT_TRUE(daemon_->line({"INFO", "stop requested; closing every workspace before exiting",
                               fmt::format("signal=\"{}\"", name)},
                              1s))
        << daemon_->output();
    EXPECT_TRUE(daemon_->line({"INFO", "every workspace closed; the daemon is stopping"}, 1s)) << daemon_->output();
    EXPECT_FALSE(fs::exists(fs::symlink_status(data_ / "wardend.sock"))) << "the socket file outlived the daemon";
  }

  // Requests on one workspace sent back to back, and whether it runs once they have all been carried out.
  struct BackToBack {
    bool live_first;                    // opened, and its answer awaited, before the requests
    std::vector<std::string> requests;  // "open" or "close", sent back to back
    bool running;

    std::string name(int round) const {
      return fmt::format("round {}, {}{}", round, live_first ? "live: " : "", ::testing::PrintToString(requests));
    }
  };

  // The sequences both tiers are tried with: a close with nothing to close, and one handed to an open under way.
  static std::vector<BackToBack> back_to_back_rows() {
    return {
        {false, {"open", "close", "open"}, true},
        {true, {"close", "open"}, true},
        {true, {"close", "open", "close"}, false},
        {false, {"open", "close", "open", "close"}, false},
        {false, {"open", "close"}, false},
        {false, {"close"}, false},
    };
  }

  // Three rounds of every row on a new workspace each: the requests sent, every open answered ok, and the audit
  // records of them all, one per request in the order they were sent; then `check` on where the workspace
  // stands, which leaves it closed.
  void try_back_to_back(const std::function<void(const BackToBack&, const Uuid&, int round)>& check) {
    for (int round = 0; round < 3; ++round) {
      for (const auto& row : back_to_back_rows()) {
        SCOPED_TRACE(row.name(round));
        auto sent = send_back_to_back(row);
        EXPECT_EQ(audit_outcomes(data_ / "audit.jsonl", sent.first), sent.second) << daemon_->output();
        check(row, sent.first, round);
      }
    }
  }

  // Sends `row`'s requests on a new workspace, then waits for every open's answer, each ok, and for the audit
  // records of them all. Returns the workspace and the records, as audit_outcomes gives them, that they must
  // leave, in the order they were sent.
  std::pair<Uuid, std::vector<std::string>> send_back_to_back(const BackToBack& row) {
    Uuid ws = Uuid::random_v4();
    std::vector<std::string> records;
    if (row.live_first) {
      open_workspace(*relay_, ws);
      EXPECT_EQ(opened_reply(*relay_, ws, 60s), ok_reply(ws)) << daemon_->output();
      records.push_back("open ok");
    }
    int opens = 0;
    for (const auto& request : row.requests) {
      if (request == "open") {
        open_workspace(*relay_, ws);
        ++opens;
      } else {
        send_control(*relay_, proto::CloseWorkspace{ws});
      }
      records.push_back(request + " ok");
    }
    for (int i = 0; i < opens; ++i) EXPECT_EQ(opened_reply(*relay_, ws, 60s), ok_reply(ws)) << daemon_->output();
    EXPECT_TRUE(eventually([&] { return audit_outcomes(data_ / "audit.jsonl", ws).size() >= records.size(); }, 60s))
        << daemon_->output();
    return {ws, records};
  }

  // Requests sent back to back on a workspace whose first open ("a") is still being built (sent with them) or
  // is live (answered first); each open carries its word as MARK in its env.
  struct MarkedRequests {
    bool live_first;
    std::vector<std::string> requests;  // "close", or the word of an open

    std::string name() const { return fmt::format("{}{}", live_first ? "live: " : "", ::testing::PrintToString(requests)); }
    std::string last_open() const { return requests.back(); }
  };

  static std::vector<MarkedRequests> marked_rows() {
    return {
        {false, {"close", "b"}},
        {false, {"close", "b", "close", "c"}},
        {true, {"close", "b"}},
        {true, {"close", "b", "close", "c"}},
    };
  }

  // Sends `row` on a new workspace, waits for every open's answer, each ok, and for the audit records: one per
  // request, each ok, in the order they were sent. Returns the workspace. When the first open is sent with the
  // requests, `first_sent` runs once it is sent and `all_sent` once they are (a test that holds that open under
  // way waits for it there, and lets it go).
  Uuid send_marked(const MarkedRequests& row, const std::function<void()>& first_sent = [] {},
                   const std::function<void()>& all_sent = [] {}) {
    Uuid ws = Uuid::random_v4();
    auto open = [&](const std::string& word) {
      open_workspace(*relay_, ws, std::nullopt, std::map<std::string, std::string>{{"MARK", word}});
    };
    open("a");
    std::vector<std::string> records{"open ok"};
    if (row.live_first) {
      EXPECT_EQ(opened_reply(*relay_, ws, 60s), ok_reply(ws)) << daemon_->output();
    } else {
      first_sent();
    }
    int opens = row.live_first ? 0 : 1;
    for (const auto& request : row.requests) {
      if (request == "close") {
        send_control(*relay_, proto::CloseWorkspace{ws});
      } else {
        open(request);
        ++opens;
      }
      records.push_back(request == "close" ? "close ok" : "open ok");
    }
    if (!row.live_first) all_sent();
    for (int i = 0; i < opens; ++i) EXPECT_EQ(opened_reply(*relay_, ws, 120s), ok_reply(ws)) << daemon_->output();
    EXPECT_TRUE(eventually([&] { return audit_outcomes(data_ / "audit.jsonl", ws).size() >= records.size(); }, 60s))
        << daemon_->output();
    EXPECT_EQ(audit_outcomes(data_ / "audit.jsonl", ws), records) << daemon_->output();
    return ws;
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

}  // namespace
}  // namespace wardend
