// A container tier's settings, bundle and open-network set in a temp dir, for the bundle configuration tests.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/json/read.hpp"
#include "sandbox/oci/bundle_config.hpp"
#include "support/temp_dir.hpp"

namespace wardend::sandbox::oci::test {

// workspace_id is the default workspace for write() and policy(); other_id is a second workspace
// used where two must contend.
inline const Uuid workspace_id = Uuid::parse("00000000-0000-4000-8000-000000000001");
inline const Uuid other_id = Uuid::parse("00000000-0000-4000-8000-000000000002");

// Lays out a temp tree. data/bundles holds a bundle directory named after workspace_id. host/
// serves as both the GPU device root and the driver root, and host/dev is made up front for device
// nodes.
class BundleConfigFixture : public ::testing::Test {
 protected:
  BundleConfigFixture() {
    settings_.bundles_dir = dir_ / "data/bundles";
    settings_.command = {"/bin/sh", "-c", "exec sleep 300"};
    settings_.init_path = "/usr/local/bin/wardend";
    // Tests may repoint bundle_ before calling write(), for example at a directory that does not
    // exist.
    bundle_ = dir_ / "data/bundles" / workspace_id.to_string();
    std::filesystem::create_directories(bundle_);
    gpu_.dev_root = dir_ / "host";
    gpu_.driver_root = dir_ / "host";
    std::filesystem::create_directories(dir_ / "host/dev");
  }

  // Writes the configuration and reads it back.
  json::Value write(const std::optional<proto::WorkspacePolicy>& policy,
                    const std::map<std::string, std::string>& env = {},
                    const std::optional<image::ImageConfig>& image = std::nullopt, Uuid workspace = workspace_id) {
    BundleConfigState state{settings_, [this](Uuid id) { return claim(id); }};
    // Binding needs root: the stand-in notes where the handle it is given leads, and where it was to go.
    state.stage_host_bind = [this](int source, const std::filesystem::path& at) {
      // /proc/self/fd/N is a symlink to what the descriptor refers to, so this records the host
      // path behind the handle.
      auto leads_to = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(source));
      staged_.push_back({leads_to.native(), at.native()});
    };
    // Staging needs no privacy change in these tests, so this step does nothing.
    state.make_staging_private = [](const std::filesystem::path&) {};
    write_bundle_config(state, bundle_, workspace, policy, env, image, gpu_);
    // The document is read back from disk so that tests check exactly what was written.
    return json::parse(fs::read_file(bundle_ / "config.json"));
  }

  // Plays the open-network claim. It returns some other id that already holds the claim, which
  // refuses the caller, or records the id and returns nullopt. With {A} held, claim(A) finds no
  // other id and returns nullopt; claim(B) returns A and leaves the set as {A}.
  std::optional<Uuid> claim(Uuid id) {
    for (auto held : open_net_) {
      if (held != id) return held;
    }
    open_net_.insert(id);
    return std::nullopt;
  }

  // A minimal policy for workspace_id with cgroup id team-a; each test sets the other fields it
  // exercises.
  static proto::WorkspacePolicy policy() {
    proto::WorkspacePolicy p;
    p.workspace = workspace_id;
    p.cgroup_id = "team-a";
    return p;
  }

  // Walks nested object keys. A missing key throws runtime_error naming that key, so a test fails
  // with a message instead of dereferencing null.
  static const json::Value& at(const json::Value& v, std::initializer_list<std::string_view> keys) {
    const json::Value* cur = &v;
    for (auto key : keys) {
      cur = cur->find(key);
      if (cur == nullptr) throw std::runtime_error("missing key " + std::string(key));
    }
    return *cur;
  }

  static std::vector<std::string> texts(const json::Value& array) {
    std::vector<std::string> out;
    for (const auto& v : array.as_array()) out.push_back(v.as_string());
    return out;
  }

  // The bind mounts after the five fixed pseudo-filesystem mounts: {destination, source, options}.
  struct Bind {
    std::string destination;
    std::string source;
    std::vector<std::string> options;
    friend bool operator==(const Bind&, const Bind&) = default;
  };
  static std::vector<Bind> binds(const json::Value& doc) {
    std::vector<Bind> out;
    const auto& mounts = at(doc, {"mounts"}).as_array();
    // Starting at index 5 skips the fixed pseudo-filesystem mounts, so those must stay the first
    // five entries.
    for (std::size_t i = 5; i < mounts.size(); ++i) {
      out.push_back({at(mounts[i], {"destination"}).as_string(), at(mounts[i], {"source"}).as_string(),
                     texts(at(mounts[i], {"options"}))});
    }
    return out;
  }
  static std::vector<std::string> destinations(const json::Value& doc) {
    std::vector<std::string> out;
    for (const auto& b : binds(doc)) out.push_back(b.destination);
    return out;
  }

  // The expected persistent directory, data/workspaces/<id>, which sits beside data/bundles.
  std::string persistent() const { return (dir_ / "data/workspaces" / workspace_id.to_string()).native(); }

  testing::TempDir dir_;
  OciSettings settings_;
  std::filesystem::path bundle_;
  GpuHost gpu_;
  // Ids currently holding the open-network claim. claim() reads and fills this set, and tests
  // clear or inspect it.
  std::set<Uuid> open_net_;
  // Each host bind staged: {where its handle leads, where it was staged}.
  std::vector<std::pair<std::string, std::string>> staged_;
};

}  // namespace wardend::sandbox::oci::test
