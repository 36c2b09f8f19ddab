// What an open costs the daemon in CPU for the environment a request brings: the open_workspace frame decoded,
// then the container's configuration built and written (the defaults, the image's entries and the request's
// merged, one value per name), for requests of many entries against a small one, in one run. Prints the CPU
// seconds of each size and its cost per entry as a ratio to the small request's: near 1 when the cost grows with
// the entries, near the size ratio when it grows with their square.
//
//   env_bench [--entries N,N,...] [--baseline N] [--rounds N] [--into DIR]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "proto/control.hpp"
#include "sandbox/oci/bundle_config.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace wardend;

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The frame of an open with `entries` request entries, as small as names can be (so that even the largest size
// stays inside what exec accepts), and an image configuration that brings as many again.
struct Open {
  std::string frame;
  image::ImageConfig image;
};

Open make_open(std::size_t entries) {
  proto::OpenWorkspace open;
  open.workspace = Uuid::parse("00000000-0000-4000-8000-000000000001");
  open.env.emplace();
  Open made;
  for (std::size_t i = 0; i < entries; ++i) {
    (*open.env)[fmt::format("R{:06}", i)] = "1";
    made.image.env.push_back(fmt::format("I{:06}=1", i));
  }
  made.frame = proto::encode_control_message(proto::ControlMessage{open});
  return made;
}

// CPU seconds of the best of `rounds` opens of `entries` entries.
double measure(const stdfs::path& work, std::size_t entries, int rounds) {
  const Open open = make_open(entries / 2);
  sandbox::oci::OciSettings settings;
  settings.bundles_dir = work / "bundles";
  settings.command = {"/bin/sh", "-c", "exec sleep 300"};
  sandbox::oci::BundleConfigState state{settings, [](Uuid) -> std::optional<Uuid> { return std::nullopt; }};
  const stdfs::path bundle = settings.bundles_dir / "00000000-0000-4000-8000-000000000001";
  stdfs::create_directories(bundle);
  double best = 1e30;
  for (int round = 0; round < rounds; ++round) {
    double start = cpu_seconds();
    auto message = proto::decode_control_message(open.frame);
    const auto& request = std::get<proto::OpenWorkspace>(message);
    sandbox::oci::write_bundle_config(state, bundle, request.workspace, request.policy, *request.env, open.image);
    best = std::min(best, cpu_seconds() - start);
  }
  return best;
}

std::vector<std::size_t> parse_sizes(const std::string& text) {
  std::vector<std::size_t> sizes;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) sizes.push_back(std::stoul(item));
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes = {50000, 100000};
  std::size_t baseline = 5000;
  int rounds = 3;
  std::string into = stdfs::temp_directory_path().string();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--entries") sizes = parse_sizes(argv[i + 1]);
    else if (flag == "--baseline") baseline = std::max<std::size_t>(2, std::stoul(argv[i + 1]));
    else if (flag == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (flag == "--into") into = argv[i + 1];
  }
  std::string pattern = (stdfs::path(into) / "wardend-env-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const stdfs::path work = pattern;
  int status = 0;
  try {
    const double base = measure(work, baseline, rounds);
    fmt::print("baseline: {} entries (half in the request, half in the image), {:.4f} s CPU per open\n", baseline,
               base);
    for (std::size_t entries : sizes) {
      const double t = measure(work, entries, rounds);
      const double per_entry_ratio = (t / static_cast<double>(entries)) / (base / static_cast<double>(baseline));
      fmt::print("{} entries: {:.3f} s CPU per open; per entry {:.1f}x the baseline's (size {:.0f}x)\n", entries, t,
                 per_entry_ratio, static_cast<double>(entries) / static_cast<double>(baseline));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "env_bench: %s\n", e.what());
    status = 1;
  }
  stdfs::remove_all(work);
  return status;
}
