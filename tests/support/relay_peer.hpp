// The Go relay test peer (tests/fixtures/relay) as a child process: built once per build directory, started
// per test, driven by one command per line on its standard input, observed through the event lines it
// prints on its standard output.
#pragma once

#include "base/process.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <span>
#include <thread>
#include <vector>

namespace wardend::testing {

class RelayPeer {
 public:
  // Builds the relay (offline, from Debian's Go sources) if needed and returns its path.
  static std::filesystem::path binary();

  // Starts the relay with `args` and waits for its "listening" line.
  explicit RelayPeer(std::vector<std::string> args = {});
  ~RelayPeer();
  RelayPeer(const RelayPeer&) = delete;
  RelayPeer& operator=(const RelayPeer&) = delete;

  const std::string& address() const { return address_; }  // "127.0.0.1:port"
  std::uint16_t port() const;

  // Sends one command and waits for its "ok" line; throws with the relay's text on "err".
  void command(std::string_view line, std::chrono::seconds timeout = std::chrono::seconds(20));
  // Sends one command without waiting for anything.
  void send(std::string_view line);

  // Waits for the first event line, old or new, that starts with `prefix`; takes it and returns it.
  // Throws after `timeout`, listing the lines seen.
  std::string expect(std::string_view prefix, std::chrono::seconds timeout = std::chrono::seconds(20));
  // Whether such a line has arrived by now (it is left in place).
  bool seen(std::string_view prefix);

  // Stops the relay process (SIGSTOP) and lets it go on (SIGCONT): its kernel still acknowledges TCP, but
  // nothing is read or answered. A frozen relay is thawed when the object goes.
  void freeze();
  void thaw();

 private:
  void read_lines();

  std::optional<process::Child> child_;
  int in_ = -1;
  int out_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  std::vector<std::string> history_;
  bool eof_ = false;
  bool frozen_ = false;
  std::string address_;
};

// The bytes written by the relay's write-pattern command, from `offset`.
std::vector<std::byte> relay_pattern(std::size_t n, std::size_t offset = 0);

// Hex helpers for the relay's event lines.
std::string to_hex(std::span<const std::byte> bytes);
std::vector<std::byte> from_hex(std::string_view hex);

}  // namespace wardend::testing
