// The image pull against its baselines, in one run: a one-layer image with a large layer of random bytes is
// pushed to the test registry (Debian's docker-registry over TLS with bearer tokens, in a network namespace of
// its own), then fetched alternately by
//   - the daemon's pull (index and manifest, token, the layer bounded and digest-checked, stored as a file),
//   - curl of the same layer blob with a token from the same token server, into a file,
//   - `skopeo copy` of the same image into an OCI layout, when skopeo is installed (scripts/setup-bench-deps);
// then pulled and unpacked as the daemon does, against curl to a file + `tar -xzf`, and the unpack alone (from
// curl's file) against `tar -xzf` of it; and the small runnable image a cold open pulls, pulled and unpacked,
// against `skopeo copy` + `tar -xzf`. Prints the best time of each, the ratios, and this process's peak resident
// memory before and after the large image's pulls (the baselines run as other processes). Needs root.
//
//   image_pull_bench [--mib N] [--rounds N]
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/fs.hpp"
#include "bench_support.hpp"
#include "base/json/read.hpp"
#include "image/pull.hpp"
#include "image/unpack.hpp"
#include "support/program.hpp"
#include "support/registry.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace stdfs = std::filesystem;
using wardend::bench::timed;
using namespace wardend;

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

bool installed(const char* program) {
  return wardend::testing::run_capture({"sh", "-c", std::string("command -v ") + program}).status == 0;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned mib = 1024;
  int rounds = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--mib") mib = static_cast<unsigned>(std::max(1, std::atoi(argv[i + 1])));
    else if (flag == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  if (::geteuid() != 0) {
    fmt::print(stderr, "needs root (the registry runs in a network namespace of its own)\n");
    return 1;
  }
  fmt::print("pushing a one-layer image with {} MiB of random bytes to the test registry\n", mib);
  wardend::testing::TestRegistry registry(/*with_busybox=*/true, mib);
  wardend::testing::NetnsScope netns(registry.netns());
  wardend::testing::TempDir work;
  const std::string reference = registry.registry() + "/" + registry.repository() + ":big";
  const std::string digest = registry.get("big_layer_digest");
  const std::string ca = wardend::testing::test_pki() + "/ca.pem";
  const bool skopeo = installed("skopeo");
  fmt::print("layer {} ({} bytes){}\n", digest, registry.get_unsigned("big_layer_size"),
             skopeo ? "" : "; skopeo is not installed: scripts/setup-bench-deps");

  // A pull token from the same token server, as the daemon's pull gets one.
  auto token_reply = wardend::testing::run_capture(
      {"curl", "-sS", "--fail", "--cacert", ca,
       registry.get("token_realm") + "?service=" + registry.get("service") + "&scope=repository:" +
           registry.repository() + ":pull"});
  if (token_reply.status != 0) {
    fmt::print(stderr, "token request failed: {}\n", token_reply.err);
    return 1;
  }
  const std::string token = json::parse(token_reply.out).find("token")->as_string();
  // skopeo reads the CAs it trusts from a directory of *.crt files.
  const stdfs::path certs = work.path() / "certs";
  stdfs::create_directories(certs);
  stdfs::copy_file(ca, certs / "ca.crt");

  const long rss_before = peak_rss_kib();
  double best_pull = 1e30, best_curl = 1e30, best_skopeo = 1e30;
  {
    async::Runtime rt(2);  // its threads are made inside the registry's namespace
    for (int round = 0; round < rounds; ++round) {
      const stdfs::path pulled = work.path() / fmt::format("pull-{}", round);
      double t_pull = timed("pull", [&] {
        rt.block_on(image::pull_image(reference, pulled));
        return true;
      });
      const stdfs::path fetched = work.path() / fmt::format("curl-{}", round);
      double t_curl = timed("curl", [&] {
        return wardend::testing::run_capture({"curl", "-sS", "--fail", "-L", "--cacert", ca, "-H",
                                     "Authorization: Bearer " + token, "-o", fetched.string(),
                                     "https://" + registry.registry() + "/v2/" + registry.repository() +
                                         "/blobs/" + digest})
                   .status == 0;
      });
      fmt::print("round {}: pull {:.3f} s, curl {:.3f} s", round + 1, t_pull, t_curl);
      best_pull = std::min(best_pull, t_pull);
      best_curl = std::min(best_curl, t_curl);
      stdfs::remove_all(pulled);
      stdfs::remove(fetched);
      if (skopeo) {
        const stdfs::path layout = work.path() / fmt::format("skopeo-{}", round);
        double t_skopeo = timed("skopeo copy", [&] {
          auto r = wardend::testing::run_capture({"skopeo", "--insecure-policy", "copy", "--quiet", "--src-cert-dir",
                                         certs.string(), "docker://" + reference, "oci:" + layout.string() + ":big"});
          if (r.status != 0) fmt::print(stderr, "{}", r.err);
          return r.status == 0;
        });
        fmt::print(", skopeo copy {:.3f} s", t_skopeo);
        best_skopeo = std::min(best_skopeo, t_skopeo);
        stdfs::remove_all(layout);
      }
      fmt::print("\n");
    }
  }
  // The same image pulled and unpacked as the daemon does, against curl + tar; and the unpack alone.
  double best_pull_unpack = 1e30, best_curl_tar = 1e30, best_unpack = 1e30, best_tar = 1e30;
  {
    async::Runtime rt(2);
    for (int round = 0; round < rounds; ++round) {
      const stdfs::path root = work.path() / fmt::format("unpacked-big-{}", round);
      double t_ours = timed("pull and unpack", [&] {
        rt.block_on(image::pull_image(reference, root, image::unpack_layer_step));
        return true;
      });
      stdfs::remove_all(root);
      const stdfs::path fetched = work.path() / fmt::format("curl-big-{}", round);
      const stdfs::path extracted = work.path() / fmt::format("tar-big-{}", round);
      double t_theirs = timed("curl + tar -xzf", [&] {
        const std::string script =
            "curl -sS --fail -L --cacert \"$1\" -H \"Authorization: Bearer $2\" -o \"$3\" \"$4\" && mkdir \"$5\" && "
            "tar -xzf \"$3\" -C \"$5\"";
        return wardend::testing::run_capture({"sh", "-c", script, "sh", ca, token, fetched.string(),
                                     "https://" + registry.registry() + "/v2/" + registry.repository() +
                                         "/blobs/" + digest,
                                     extracted.string()})
                   .status == 0;
      });
      stdfs::remove_all(extracted);
      const stdfs::path ours = work.path() / fmt::format("unpack-big-{}", round);
      double t_unpack = timed("unpack_layer", [&] {
        stdfs::create_directory(ours);
        fs::UniqueFd blob = fs::open_file(fetched, O_RDONLY);
        image::UnpackCounters counters;
        image::unpack_layer(ours, "application/vnd.oci.image.layer.v1.tar+gzip", blob.get(),
                            stdfs::file_size(fetched), counters);
        return true;
      });
      stdfs::remove_all(ours);
      double t_tar = timed("tar -xzf", [&] {
        stdfs::create_directory(extracted);
        return wardend::testing::run_capture({"tar", "-xzf", fetched.string(), "-C", extracted.string()}).status == 0;
      });
      stdfs::remove_all(extracted);
      stdfs::remove(fetched);
      fmt::print("round {}: pull + unpack {:.3f} s, curl + tar -xzf {:.3f} s; unpack {:.3f} s, tar -xzf {:.3f} s\n",
                 round + 1, t_ours, t_theirs, t_unpack, t_tar);
      best_pull_unpack = std::min(best_pull_unpack, t_ours);
      best_curl_tar = std::min(best_curl_tar, t_theirs);
      best_unpack = std::min(best_unpack, t_unpack);
      best_tar = std::min(best_tar, t_tar);
    }
  }
  const long rss_after = peak_rss_kib();
  // What a cold open waits for: the small runnable image pulled and unpacked, against skopeo and tar doing the same.
  double best_unpacked = 1e30, best_skopeo_tar = 1e30;
  {
    async::Runtime rt(2);
    const std::string busybox = registry.registry() + "/" + registry.repository() + ":busybox";
    for (int round = 0; round < rounds; ++round) {
      const stdfs::path root = work.path() / fmt::format("unpacked-{}", round);
      double t_ours = timed("pull and unpack", [&] {
        rt.block_on(image::pull_image(busybox, root, image::unpack_layer_step));
        return true;
      });
      best_unpacked = std::min(best_unpacked, t_ours);
      stdfs::remove_all(root);
      if (!skopeo) continue;
      const stdfs::path copied = work.path() / fmt::format("skopeo-dir-{}", round);
      const stdfs::path extracted = work.path() / fmt::format("tar-root-{}", round);
      double t_theirs = timed("skopeo copy + tar -xzf", [&] {
        const std::string script =
            "skopeo --insecure-policy copy --quiet --src-cert-dir \"$1\" \"docker://$2\" \"dir:$3\" && "
            "mkdir \"$4\" && for f in \"$3\"/*; do if gzip -t \"$f\" 2>/dev/null; then "
            "tar -xzf \"$f\" -C \"$4\" || exit 1; fi; done";
        return wardend::testing::run_capture({"sh", "-c", script, "sh", certs.string(), busybox, copied.string(),
                                     extracted.string()})
                   .status == 0;
      });
      best_skopeo_tar = std::min(best_skopeo_tar, t_theirs);
      stdfs::remove_all(copied);
      stdfs::remove_all(extracted);
    }
  }
  fmt::print("busybox image: pull + unpack {:.3f} s", best_unpacked);
  if (skopeo) {
    fmt::print(", skopeo copy + tar -xzf {:.3f} s; ratio = {:.2f}", best_skopeo_tar, best_unpacked / best_skopeo_tar);
  }
  fmt::print("\n");

  const double layer_mib = static_cast<double>(registry.get_unsigned("big_layer_size")) / (1 << 20);
  fmt::print("best: pull {:.3f} s ({:.0f} MiB/s), curl {:.3f} s; ratio pull/curl = {:.2f}\n", best_pull,
             layer_mib / best_pull, best_curl, best_pull / best_curl);
  if (skopeo) fmt::print("best: skopeo copy {:.3f} s; ratio pull/skopeo = {:.2f}\n", best_skopeo, best_pull / best_skopeo);
  fmt::print("best: pull + unpack {:.3f} s, curl + tar -xzf {:.3f} s; ratio = {:.2f}\n", best_pull_unpack,
             best_curl_tar, best_pull_unpack / best_curl_tar);
  fmt::print("best: unpack {:.3f} s, tar -xzf {:.3f} s; ratio = {:.2f}\n", best_unpack, best_tar,
             best_unpack / best_tar);
  fmt::print("peak resident memory of this process: {:.0f} MiB before the pulls, {:.0f} MiB after the large image's\n",
             static_cast<double>(rss_before) / 1024, static_cast<double>(rss_after) / 1024);
  return 0;
}
