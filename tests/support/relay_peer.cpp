/*
 * Runs the Go relay peer as a child process and talks to it in lines. `binary` builds the program
 * at most once per test process. The constructor spawns it with piped standard input and output,
 * then starts a reader thread that splits the output into lines under `mutex_`. Each line goes
 * into `lines_`, which `command` and `expect` take from, and into `history_`, which only error
 * texts use. Destruction kills and reaps the child before joining the reader, which stops at end
 * of output. Pattern and hex helpers for the relay's data follow.
 */
#include "support/relay_peer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace wardend::testing {

namespace fs = std::filesystem;

namespace {

fs::path build_root() { return fs::path(WARDEND_BUILD_DIR) / "fixtures" / "relay"; }

// Retries after EINTR and goes on after partial writes until every byte is out; any other error
// throws.
void write_fully(int fd, std::string_view data) {
  while (!data.empty()) {
    auto n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("writing to the relay: ") + std::strerror(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

fs::path RelayPeer::binary() {
  static std::once_flag once;
  static fs::path path = build_root() / "relay";
  // If the lambda throws, `call_once` leaves the flag unset, so a later call tries the build
  // again.
  std::call_once(once, [] {
    // Inside the user-mode Linux guest the build tree is read-only: the build made the relay beforehand.
    if (const char* guest = std::getenv("WARDEND_IN_GUEST"); guest != nullptr && std::string_view(guest) == "1") return;
    fs::create_directories(build_root());
    // Test processes run in parallel: one builds, the others wait for it. Go's own cache makes a
    // rebuild of unchanged sources cheap, so every process runs the build.
    int lock = ::open((build_root() / "build.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (lock < 0) throw std::runtime_error("cannot open the relay build lock");
    ::flock(lock, LOCK_EX);
    // The build is kept offline with the local toolchain. Its Go cache and GOPATH sit inside the
    // build tree, so parallel test processes share them.
    auto env = process::Environment::inherited();
    env.set("GOPROXY", "off");
    env.set("GOFLAGS", "-mod=mod");
    env.set("GO111MODULE", "on");
    env.set("GOTOOLCHAIN", "local");
    env.set("GOCACHE", (build_root() / "go-cache").string());
    env.set("GOPATH", (build_root() / "go-path").string());
    process::Command cmd;
    cmd.argv = {"go", "build", "-o", path.string(), "."};
    cmd.env = env;
    cmd.cwd = fs::path(WARDEND_SOURCE_DIR) / "tests" / "fixtures" / "relay";
    auto result = process::output(cmd);
    ::flock(lock, LOCK_UN);
    ::close(lock);
    if (!result.status.success()) {
      throw std::runtime_error("building the Go relay failed: " + result.err + result.out);
    }
  });
  return path;
}

RelayPeer::RelayPeer(std::vector<std::string> args) {
  process::Command cmd;
  cmd.argv = {binary().string()};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.in = process::Stdio::pipe;
  cmd.out = process::Stdio::pipe;
  child_.emplace(process::spawn(cmd));
  in_ = child_->take_stdin();
  out_ = child_->take_stdout();
  // The reader must run before `expect`, which only sees lines the reader has already queued.
  reader_ = std::thread([this] { read_lines(); });
  auto line = expect("listening ", std::chrono::seconds(30));
  address_ = line.substr(std::strlen("listening "));
}

void RelayPeer::freeze() {
  child_->kill(SIGSTOP);
  frozen_ = true;
}

void RelayPeer::thaw() {
  child_->kill(SIGCONT);
  frozen_ = false;
}

RelayPeer::~RelayPeer() {
  if (frozen_) thaw();
  if (in_ >= 0) ::close(in_);  // the relay exits when its input ends
  // Once `wait` reaps the child, the reader's `read` sees end of file, so the join below returns.
  child_->kill(SIGKILL);
  child_->wait();
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) ::close(out_);
}

std::uint16_t RelayPeer::port() const {
  return static_cast<std::uint16_t>(std::stoi(address_.substr(address_.rfind(':') + 1)));
}

void RelayPeer::read_lines() {
  std::string pending;
  char buf[65536];
  for (;;) {
    auto n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file or an error other than EINTR ends the loop and sets `eof_`. Waiters then throw
    // at once rather than wait out their timeout.
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t pos;
    // The lock is taken only after `read` returns, so waiters never block on the pipe. A partial
    // line stays in `pending` until its newline arrives.
    std::lock_guard lock(mutex_);
    while ((pos = pending.find('\n')) != std::string::npos) {
      lines_.push_back(pending.substr(0, pos));
      history_.push_back(lines_.back().substr(0, 200));
      pending.erase(0, pos + 1);
    }
    cv_.notify_all();
  }
  std::lock_guard lock(mutex_);
  eof_ = true;
  cv_.notify_all();
}

void RelayPeer::send(std::string_view line) {
  std::string text(line);
  text += '\n';
  write_fully(in_, text);
}

void RelayPeer::command(std::string_view line, std::chrono::seconds timeout) {
  send(line);
  // The verb is the text before the first space: for "close 3" the answers matched are "ok close"
  // or "err close …". The first such line in `lines_` wins, even one an earlier command with the
  // same verb left behind.
  auto verb = std::string(line.substr(0, line.find(' ')));
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  for (;;) {
    for (auto it = lines_.begin(); it != lines_.end(); ++it) {
      if (*it == "ok " + verb) {
        lines_.erase(it);
        return;
      }
      if (it->starts_with("err " + verb + " ")) {
        auto text = *it;
        lines_.erase(it);
        throw std::runtime_error("relay command failed: " + text);
      }
    }
    // Each wake-up rescans all of `lines_`. The deadline is fixed before the loop, so wake-ups do
    // not extend it.
    if (eof_ || cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      throw std::runtime_error("relay did not answer: " + std::string(line));
    }
  }
}

std::string RelayPeer::expect(std::string_view prefix, std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  for (;;) {
    for (auto it = lines_.begin(); it != lines_.end(); ++it) {
      if (it->starts_with(prefix)) {
        auto line = std::move(*it);
        lines_.erase(it);
        return line;
      }
    }
    if (eof_ || cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      std::string seen;
      // `history_` also holds lines already taken, each cut to 200 characters.
      for (const auto& l : history_) seen += "\n  " + l;
      throw std::runtime_error("no relay line starting with \"" + std::string(prefix) + "\"; seen:" + seen);
    }
  }
}

bool RelayPeer::seen(std::string_view prefix) {
  std::lock_guard lock(mutex_);
  for (const auto& l : lines_) {
    if (l.starts_with(prefix)) return true;
  }
  return false;
}

std::vector<std::byte> relay_pattern(std::size_t n, std::size_t offset) {
  std::vector<std::byte> out(n);
  // Byte i is (offset + i) mod 251, so an offset of 250 begins 250, 0, 1.
  for (std::size_t i = 0; i < n; ++i) out[i] = std::byte((offset + i) % 251);
  return out;
}

std::string to_hex(std::span<const std::byte> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    // Two lowercase digits per byte, high nibble first: 0x3c becomes "3c".
    out += digits[std::to_integer<unsigned>(b) >> 4];
    out += digits[std::to_integer<unsigned>(b) & 15];
  }
  return out;
}

std::vector<std::byte> from_hex(std::string_view hex) {
  auto nibble = [](char c) -> unsigned {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    throw std::runtime_error("bad hex digit");
  };
  std::vector<std::byte> out;
  // Uppercase digits throw, and a trailing odd digit is dropped: "abc" gives the single byte 0xab.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::byte((nibble(hex[i]) << 4) | nibble(hex[i + 1])));
  return out;
}

}  // namespace wardend::testing
