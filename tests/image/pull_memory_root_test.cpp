// A pull's memory does not grow with the layer: a one-layer image of 1 GiB is pulled and unpacked from the test
// registry by a process of its own inside a 256 MiB memory cgroup. Needs root and docker-registry; pushing the
// layer takes a minute or more.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/program.hpp"
#include "support/registry.hpp"
#include "support/temp_dir.hpp"

namespace wardend::image {
namespace {

constexpr unsigned layer_mib = 1024;
constexpr std::uint64_t memory_limit = 256ULL << 20;

// A memory cgroup of its own with a hard limit, removed at the end (its processes have exited by then): cgroup v2
// `memory.max` where the unified hierarchy holds the memory controller, else v1 `memory.limit_in_bytes` (and the
// swap limit beside it when there is one, so that the limit cannot be met by swapping).
class MemoryCgroup {
 public:
  explicit MemoryCgroup(std::uint64_t limit) {
    const std::string name = "wardend-test-pull-" + std::to_string(::getpid());
    if (std::filesystem::exists("/sys/fs/cgroup/cgroup.controllers")) {
      path_ = std::filesystem::path("/sys/fs/cgroup") / name;
      std::filesystem::create_directory(path_);
      ok_ = write("memory.max", limit) && write("memory.swap.max", 0, true);
    } else if (std::filesystem::exists("/sys/fs/cgroup/memory/memory.limit_in_bytes")) {
      path_ = std::filesystem::path("/sys/fs/cgroup/memory") / name;
      std::filesystem::create_directory(path_);
      ok_ = write("memory.limit_in_bytes", limit) && write("memory.memsw.limit_in_bytes", limit, true);
    }
  }
  MemoryCgroup(const MemoryCgroup&) = delete;
  MemoryCgroup& operator=(const MemoryCgroup&) = delete;
  ~MemoryCgroup() {
    if (!path_.empty()) ::rmdir(path_.c_str());
  }

  bool ok() const { return ok_; }
  std::filesystem::path procs() const { return path_ / "cgroup.procs"; }
  std::string read(const std::string& file) const {
    std::ifstream in(path_ / file);
    std::string text;
    std::getline(in, text);
    return text;
  }

 private:
  bool write(const std::string& file, std::uint64_t value, bool optional = false) {
    if (optional && !std::filesystem::exists(path_ / file)) return true;
    std::ofstream out(path_ / file);
    out << value << std::flush;
    return static_cast<bool>(out);
  }

  std::filesystem::path path_;
  bool ok_ = false;
};

TEST(PullMemory, SlowAOneGibLayerIsPulledAndUnpackedWithin256Mib) {
  if (!testing::require(testing::root, testing::program("docker-registry"))) return;
  MemoryCgroup cgroup(memory_limit);
  if (!cgroup.ok()) GTEST_SKIP() << "no memory cgroup can be made here";
  testing::TestRegistry registry(/*with_busybox=*/false, layer_mib);
  testing::TempDir dir;
  const std::filesystem::path dest = dir / "rootfs";
  testing::RunResult result;
  {
    testing::NetnsScope netns(registry.netns());  // the probe is forked from this thread and starts inside
    result = testing::run_capture({IMAGE_PULL_PROBE_BINARY, registry.registry() + "/" + registry.repository() + ":big",
                                   dest.string(), cgroup.procs().string()});
  }
  // An OOM kill shows as 137 (128 + SIGKILL).
  ASSERT_EQ(result.status, 0) << result.err << "\nmemory.failcnt " << cgroup.read("memory.failcnt")
                              << ", oom_control " << cgroup.read("memory.oom_control");
  EXPECT_NE(result.out.find("pulled peak_rss_kib="), std::string::npos) << result.out;
  EXPECT_EQ(std::filesystem::file_size(dest / "random.bin"), std::uint64_t{layer_mib} << 20);
  // Only the unpacked file: the blob's own file left nothing behind in the tree.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dest), {}), 1);
  std::printf("%s", result.out.substr(result.out.rfind("pulled ")).c_str());
}

}  // namespace
}  // namespace wardend::image
