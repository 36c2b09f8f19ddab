// The layer unpack against `tar -xzf`, in one run: a gzip tarball of a real tree (by default
// /usr/lib/x86_64-linux-gnu) is made with tar at start, held in memory, and extracted alternately by
// `unpack_layer` and by GNU tar (which inflates in a separate gzip process) into fresh directories beside
// it. Prints the best time of each and the ratio of unpack_layer to tar. Nothing is synced to disk by either.
//
//   unpack_bench [--source DIR] [--rounds N]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "image/unpack.hpp"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using wardend::bench::run;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string source = "/usr/lib/x86_64-linux-gnu";
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--source") source = argv[i + 1];
    else if (flag == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  std::string pattern = (stdfs::temp_directory_path() / "wardend-unpack-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const stdfs::path work = pattern;
  const stdfs::path layer = work / "layer.tar.gz";
  stdfs::path src(source);
  fmt::print("making {} from {}\n", layer.string(), source);
  if (run({"tar", "-czf", layer.string(), "-C", src.parent_path().string(), src.filename().string()}) != 0) {
    fmt::print(stderr, "tar -czf failed\n");
    stdfs::remove_all(work);
    return 1;
  }
  std::ifstream in(layer, std::ios::binary);
  std::string blob((std::istreambuf_iterator<char>(in)), {});
  fmt::print("layer: {:.1f} MiB compressed\n", static_cast<double>(blob.size()) / (1 << 20));

  double best_unpack = 1e30, best_tar = 1e30;
  std::uint64_t bytes = 0, objects = 0;
  int status = 0;
  for (int round = 0; round < rounds && status == 0; ++round) {
    stdfs::path ours = work / fmt::format("ours-{}", round);
    stdfs::path theirs = work / fmt::format("tar-{}", round);
    stdfs::create_directory(ours);
    stdfs::create_directory(theirs);

    auto start = Clock::now();
    try {
      wardend::image::UnpackCounters counters;
      wardend::image::unpack_layer(ours, "application/vnd.oci.image.layer.v1.tar+gzip",
                                   std::as_bytes(std::span(blob.data(), blob.size())), counters);
      bytes = counters.bytes;
      objects = counters.objects;
    } catch (const std::exception& e) {
      fmt::print(stderr, "unpack_layer failed: {}\n", e.what());
      status = 1;
    }
    double t_ours = seconds_since(start);

    start = Clock::now();
    if (run({"tar", "-xzf", layer.string(), "-C", theirs.string()}) != 0) {
      fmt::print(stderr, "tar -xzf failed\n");
      status = 1;
    }
    double t_tar = seconds_since(start);
    fmt::print("round {}: unpack_layer {:.3f} s, tar -xzf {:.3f} s\n", round + 1, t_ours, t_tar);
    best_unpack = std::min(best_unpack, t_ours);
    best_tar = std::min(best_tar, t_tar);
    stdfs::remove_all(ours);
    stdfs::remove_all(theirs);
  }
  stdfs::remove_all(work);
  if (status != 0) return status;
  fmt::print("uncompressed {:.1f} MiB, {} objects\n", static_cast<double>(bytes) / (1 << 20), objects);
  fmt::print("best: unpack_layer {:.3f} s ({:.0f} MiB/s), tar -xzf {:.3f} s; ratio unpack_layer/tar = {:.2f}\n",
             best_unpack, static_cast<double>(bytes) / (1 << 20) / best_unpack, best_tar, best_unpack / best_tar);
  return 0;
}
