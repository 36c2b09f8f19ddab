// A real OCI registry for tests (tests/fixtures/registry/registry.py): Debian's docker-registry over TLS with
// bearer-token auth, in a network namespace of its own on 203.0.113.2, with the test image pushed and a
// misbehaving peer beside it. Needs root.
//
// Who owns what: `TestRegistry` owns the fixture process; stopping it (SIGTERM, then waiting) takes down the
// registry and the namespace with it. `NetnsScope` moves the calling thread into that namespace and back; create
// a Runtime inside the scope (its threads inherit the namespace) and destroy it before the scope ends.
// `RegistrySuite` is the base of a suite whose tests share one registry: the suite owns it, each test owns its
// scope and its runtime.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/json/read.hpp"
#include "base/process.hpp"
#include "support/env.hpp"
#include "support/fixture.hpp"
#include "support/require.hpp"
#include "support/temp_dir.hpp"

namespace wardend::testing {

class TestRegistry {
 public:
  // `with_busybox`: also push a runnable image (the host's static busybox and a web root) under tag "busybox";
  // `big_layer_mib`: also push tag "big", one layer of that many MiB of random bytes (for benches).
  explicit TestRegistry(bool with_busybox = false, unsigned big_layer_mib = 0) {
    process::Command command;
    command.argv = {python(), std::string(WARDEND_SOURCE_DIR) + "/tests/fixtures/registry/registry.py", "--workdir",
                    (work_.path() / "registry").string(), "--ca-dir", test_pki()};
    if (with_busybox) command.argv.push_back("--with-busybox");
    if (big_layer_mib > 0) {
      command.argv.push_back("--big-layer-mib");
      command.argv.push_back(std::to_string(big_layer_mib));
    }
    command.out = process::Stdio::pipe;
    child_.emplace(process::spawn(command));
    int fd = child_->take_stdout();
    std::string line;
    char c = 0;
    // Keys, certificates, the registry's start and the push take a few seconds, and a big layer about a second
    // per MiB on a loaded machine; never hang a test run.
    const int bound_ms = 120000 + static_cast<int>(big_layer_mib) * 1000;
    while (line.find('\n') == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, bound_ms) <= 0 || ::read(fd, &c, 1) != 1) break;
      line += c;
    }
    ::close(fd);
    if (!line.starts_with("READY ")) {
      stop();
      throw std::runtime_error("the test registry did not start: " + line);
    }
    info_ = json::parse(line.substr(6, line.size() - 7));
  }
  TestRegistry(const TestRegistry&) = delete;
  TestRegistry& operator=(const TestRegistry&) = delete;
  ~TestRegistry() { stop(); }

  // A text the fixture reported: "registry" and "rogue" (host:port), "token_realm", "service", "repository",
  // "netns", "token_log", "layer_digest", "index_digest", "amd64_manifest_digest", "arm64_manifest_digest",
  // "amd64_config_digest", "arm64_config_digest", "rogue_content" (a directory whose files the misbehaving peer
  // serves under /v2/), "rogue_log" (the /v2/ paths the peer was asked for, one a line).
  std::string get(std::string_view key) const {
    const json::Value* v = info_.find(key);
    if (v == nullptr) throw std::runtime_error("the test registry reported no " + std::string(key));
    return v->as_string();
  }
  std::uint64_t get_unsigned(std::string_view key) const {
    const json::Value* v = info_.find(key);
    if (v == nullptr) throw std::runtime_error("the test registry reported no " + std::string(key));
    return v->as_unsigned();
  }
  std::uint64_t layer_size() const { return get_unsigned("layer_size"); }
  std::string registry() const { return get("registry"); }
  std::string rogue() const { return get("rogue"); }
  std::string repository() const { return get("repository"); }
  std::string netns() const { return get("netns"); }

 private:
  void stop() {
    if (!child_) return;
    try {
      child_->kill(SIGTERM);
      child_->wait();
    } catch (...) {
    }
    child_.reset();
  }

  TempDir work_;
  std::optional<process::Child> child_;
  json::Value info_;
};

// The calling thread inside the network namespace at `path` (a /proc/<pid>/ns/net file) until destruction.
class NetnsScope {
 public:
  explicit NetnsScope(const std::string& path) {
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (original_ < 0) throw std::runtime_error("cannot open this thread's network namespace");
    int target = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
      if (target >= 0) ::close(target);
      ::close(original_);
      throw std::runtime_error("cannot enter the network namespace " + path);
    }
    ::close(target);
  }
  NetnsScope(const NetnsScope&) = delete;
  NetnsScope& operator=(const NetnsScope&) = delete;
  ~NetnsScope() {
    ::setns(original_, CLONE_NEWNET);
    ::close(original_);
  }

 private:
  int original_ = -1;
};

// One registry for the whole suite (root and docker-registry needed; without them every test skips), and for
// each test its thread inside the registry's namespace with a runtime of two threads started there.
class RegistrySuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (unmet(root, program("docker-registry")).empty()) registry_ = new TestRegistry();
  }
  static void TearDownTestSuite() {
    delete registry_;
    registry_ = nullptr;
  }

  void SetUp() override {
    if (!require(root, program("docker-registry"))) return;
    ASSERT_NE(registry_, nullptr) << "the test registry did not start";
    netns_.emplace(registry_->netns());
    runtime_ = std::make_unique<async::Runtime>(2);
  }
  void TearDown() override {
    runtime_.reset();  // its threads live in the namespace; they go before the thread leaves it
    netns_.reset();
  }

  std::string reg() const { return registry_->registry(); }
  std::string rogue() const { return registry_->rogue(); }
  std::string repo() const { return registry_->repository(); }

  inline static TestRegistry* registry_ = nullptr;
  // Proxies from the environment would take the requests out of the namespace.
  ScopedEnv no_proxies_{{{"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt}, {"all_proxy", std::nullopt},
                         {"ALL_PROXY", std::nullopt}, {"http_proxy", std::nullopt}, {"HTTP_PROXY", std::nullopt}}};
  std::optional<NetnsScope> netns_;
  std::unique_ptr<async::Runtime> runtime_;
};

}  // namespace wardend::testing
