// A test peer written in Python (tests/fixtures/*.py): started on 127.0.0.1, its port read from the "PORT <n>"
// line it prints, stopped with SIGTERM when the test is done.
#pragma once

#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json/read.hpp"
#include "base/process.hpp"

namespace wardend::testing {

// Debian's interpreter (scripts/setup-deps installs it) starts in a fraction of the time a version manager's
// shim takes.
inline std::string python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

class Fixture {
 public:
  Fixture(const std::string& script, std::vector<std::string> args) {
    process::Command command;
    command.argv = {python(), std::string(WARDEND_SOURCE_DIR) + "/tests/fixtures/" + script};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    command.out = process::Stdio::pipe;
    child_.emplace(process::spawn(command));
    int fd = child_->take_stdout();
    std::string line;
    char c = 0;
    // Certificates are made at start, and in an emulated guest (scripts/guest-test without KVM) on a loaded
    // host the interpreter alone was seen to take over a minute to start: give it plenty of time, but never hang
    // a test run.
    while (line.find('\n') == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 300000) <= 0 || ::read(fd, &c, 1) != 1) break;
      line += c;
    }
    ::close(fd);
    if (!line.starts_with("PORT ")) throw std::runtime_error(script + " did not start: " + line);
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
  }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;
  // A peer that has not ended a minute after its SIGTERM (one was seen to run on, its handler never having
  // ended it) is killed, so that it never holds a test run up.
  ~Fixture() {
    try {
      child_->kill(SIGTERM);
      if (int ended = child_->exit_descriptor(); ended >= 0) {
        pollfd p{ended, POLLIN, 0};
        while (::poll(&p, 1, 60000) < 0 && errno == EINTR) {
        }
        ::close(ended);
        if (p.revents == 0) child_->kill(SIGKILL);
      }
      child_->wait();
    } catch (...) {
    }
  }

  std::uint16_t port() const { return port_; }
  std::string base(std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
  }

 private:
  std::optional<process::Child> child_;
  std::uint16_t port_ = 0;
};

// The lines of a record file (empty when the file does not exist).
inline std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One request as the control-plane fixture recorded it.
struct Recorded {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
    }
    return std::nullopt;
  }
};

inline std::vector<Recorded> recorded_requests(const std::string& path) {
  std::vector<Recorded> out;
  for (const auto& line : read_lines(path)) {
    json::Value v = json::parse(line);
    Recorded r{v.find("method")->as_string(), v.find("path")->as_string(), {}, {}};
    for (const auto& h : v.find("headers")->as_array()) {
      r.headers.emplace_back(h.as_array()[0].as_string(), h.as_array()[1].as_string());
    }
    const std::string& hex = v.find("body_hex")->as_string();
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      r.body += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    out.push_back(std::move(r));
  }
  return out;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The directory of the test CA that test builds compile in as an extra trust root.
inline std::string test_pki() { return std::string(WARDEND_BUILD_DIR) + "/test-pki"; }

}  // namespace wardend::testing
