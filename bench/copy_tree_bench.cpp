// A workspace's root filesystem copy against cp, in one run: `copy_tree` against `cp -a`, and (as root)
// `shift_copy_tree` into a user-namespace range against `cp -a` followed by `chown -R` onto that range, each
// from the same source tree (by default /usr/lib/x86_64-linux-gnu) into fresh directories on one filesystem,
// alternating. Prints the best time of each and the ratios. `cp -a` also keeps times and extended attributes,
// which the copy does not; nothing is synced to disk by either.
//
//   copy_tree_bench [--source DIR] [--into DIR] [--rounds N]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "sandbox/oci/rootfs.hpp"
#include "sandbox/oci/userns.hpp"

namespace {

namespace stdfs = std::filesystem;
using wardend::bench::run;
using wardend::bench::timed;

}  // namespace

int main(int argc, char** argv) {
  std::string source = "/usr/lib/x86_64-linux-gnu";
  std::string into = stdfs::temp_directory_path().string();
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--source") source = argv[i + 1];
    else if (flag == "--into") into = argv[i + 1];
    else if (flag == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  std::string pattern = (stdfs::path(into) / "wardend-copy-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const stdfs::path work = pattern;
  const bool root = ::geteuid() == 0;
  const wardend::sandbox::oci::UsernsMapping mapping{1000000, 1000000, 65536};
  const std::string owner = "1000000:1000000";
  fmt::print("source {}, into {}, {} rounds{}\n", source, work.string(), rounds,
             root ? "" : " (not root: the shifted copy is skipped)");

  double best_copy = 1e30, best_cp = 1e30, best_shift = 1e30, best_cp_chown = 1e30;
  for (int round = 0; round < rounds; ++round) {
    auto fresh = [&](const char* name) {
      stdfs::path dir = work / fmt::format("{}-{}", name, round);
      stdfs::create_directory(dir);
      return dir;
    };
    stdfs::path ours = fresh("copy_tree");
    double t_copy = timed("copy_tree", [&] {
      wardend::sandbox::oci::copy_tree(source, ours);
      return true;
    });
    stdfs::path theirs = fresh("cp");
    double t_cp = timed("cp -a", [&] { return run({"cp", "-a", source + "/.", theirs.string()}) == 0; });
    fmt::print("round {}: copy_tree {:.3f} s, cp -a {:.3f} s", round + 1, t_copy, t_cp);
    best_copy = std::min(best_copy, t_copy);
    best_cp = std::min(best_cp, t_cp);
    stdfs::remove_all(ours);
    stdfs::remove_all(theirs);
    if (root) {
      stdfs::path shifted = fresh("shift");
      double t_shift = timed("shift_copy_tree", [&] {
        wardend::sandbox::oci::shift_copy_tree(source, shifted, mapping);
        return true;
      });
      stdfs::path chowned = fresh("cp-chown");
      double t_cp_chown = timed("cp -a + chown -R", [&] {
        return run({"cp", "-a", source + "/.", chowned.string()}) == 0 &&
               run({"chown", "-R", "-h", owner, chowned.string()}) == 0;
      });
      fmt::print(", shift_copy_tree {:.3f} s, cp -a + chown -R {:.3f} s", t_shift, t_cp_chown);
      best_shift = std::min(best_shift, t_shift);
      best_cp_chown = std::min(best_cp_chown, t_cp_chown);
      stdfs::remove_all(shifted);
      stdfs::remove_all(chowned);
    }
    fmt::print("\n");
  }
  stdfs::remove_all(work);
  fmt::print("best: copy_tree {:.3f} s, cp -a {:.3f} s; ratio copy_tree/cp = {:.2f}\n", best_copy, best_cp,
             best_copy / best_cp);
  if (root) {
    fmt::print("best: shift_copy_tree {:.3f} s, cp -a + chown -R {:.3f} s; ratio = {:.2f}\n", best_shift,
               best_cp_chown, best_shift / best_cp_chown);
  }
  return 0;
}
