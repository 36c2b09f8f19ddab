// Test helpers for the data plane: a stand-in workspace (a loopback TCP server the test scripts), a dialer
// that reaches it, and a blocking client of the local socket that speaks the frame wire.
#pragma once

#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/uuid.hpp"
#include "proto/framing.hpp"
#include "tunnel/data.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string_view>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace wardend::testing {

// A workspace: each accepted connection is served by `serve` on the runtime.
class StandInWorkspace {
 public:
  using Serve = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;
  StandInWorkspace(async::Runtime& rt, Serve serve);
  ~StandInWorkspace();
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  async::Task accept_;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
};

// Reads until end of stream, records what arrived, then answers `reply` and closes.
StandInWorkspace::Serve request_response(std::shared_ptr<std::string> seen, std::string reply);
// Holds the connection open, reading and dropping what arrives, until the peer closes.
StandInWorkspace::Serve hold_open();
// Reads until end of stream, then stays silent with the connection open.
StandInWorkspace::Serve silent_after_input();
// Writes `greeting` at once and closes, whatever the peer sends.
StandInWorkspace::Serve greet_and_close(std::string greeting);
// Echoes every byte back until end of stream.
StandInWorkspace::Serve echo();

// Routes workspaces to stand-in ports; unknown workspaces are unreachable; `hang` ones never answer.
class StandInDialer final : public tunnel::WorkspaceDialer {
 public:
  void route(const Uuid& workspace, std::uint16_t port);
  void hang(const Uuid& workspace);
  boost::asio::awaitable<std::optional<boost::asio::ip::tcp::socket>> dial(const Uuid& workspace) override;

 private:
  std::mutex mutex_;
  std::map<Uuid, std::uint16_t> routes_;
  std::map<Uuid, bool> hung_;
};

struct Frame {
  std::string kind;
  std::string payload;
};

// A blocking client of a Unix socket.
class Client {
 public:
  explicit Client(const std::filesystem::path& socket);
  ~Client();
  Client(const Client&) = delete;
  bool connected() const { return fd_ >= 0; }

  void send_raw(std::string_view bytes);
  void send(proto::WsprotoKind kind, std::string_view payload);
  void open(const Uuid& workspace, std::string_view channel);
  void shutdown_write();
  // The next frame; nullopt at end of stream. Gives up (returns nullopt, timed_out() true) after `limit`.
  std::optional<Frame> next(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Every frame until end of stream.
  std::vector<Frame> rest(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Raw bytes until end of stream.
  std::string drain(std::chrono::milliseconds limit = std::chrono::seconds(30));
  bool timed_out() const { return timed_out_; }

 private:
  bool fill(std::chrono::milliseconds limit);
  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
  bool timed_out_ = false;
};

Uuid workspace_id(int n);

}  // namespace wardend::testing
