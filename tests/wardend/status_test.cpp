// The doctor report's text from gathered facts, and the free-space measurement it relies on.
#include "wardend/status.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sandbox/imagecache.hpp"
#include "support/temp_dir.hpp"

namespace wardend {
namespace {

using ::testing::HasSubstr;

// One binary gibibyte, 2^30 bytes; the byte counts below are built from it so the whole-GiB
// figures in the report are easy to predict.
constexpr std::uint64_t GiB = std::uint64_t{1} << 30;

// Facts for a host where every check passes: KVM and user namespaces, runc found, caps and quotas
// usable, 100 GiB free against a 40 GiB floor, egress tools, socket present and enrolled. Each
// test starts here and flips only what it probes.
DoctorFacts sample() {
  DoctorFacts f;
  f.data_dir = ReportDataDir{"/var/lib/wd", std::nullopt, std::nullopt};
  f.host.arch = enroll::HostArch::X86_64;
  f.host.kernel = "6.1.0-13-amd64";
  f.host.has_kvm = true;
  f.host.has_userns = true;
  f.runtime = sandbox::RuntimeKind::runc;
  f.limits_unenforced = false;
  f.quotas_unavailable = false;
  f.images_free_bytes = 100 * GiB;
  f.pull_floor_bytes = 40 * GiB;
  f.egress_tools_missing = false;
  f.local_socket = "/var/lib/wd/wardend.sock";
  f.local_socket_present = true;
  f.enrolled = EnrolledState{Uuid::parse("5b0e7d7c-3f0a-4c53-9a8e-1d2f3c4b5a69"), proto::OrgId::parse("org_\x1b[2Jacme")};
  return f;
}

// With every fact good the whole report is compared verbatim, so line order, the padding after
// each label and every wording are pinned here.
TEST(DoctorReport, AllGoodLines) {
  EXPECT_EQ(render_doctor(sample()),
            "arch:         X86_64\n"
            "kernel:       6.1.0-13-amd64\n"
            "has_kvm:      true (unused: this daemon serves containers; there is no micro-VM tier yet)\n"
            "has_userns:   true\n"
            "would serve:  container\n"
            "oci runtime:  runc\n"
            "resource caps: memory + pids enforced (CPU shared by the scheduler, not hard-capped)\n"
            "disk caps:    none by default (workspaces may use the whole data partition); this host CAN enforce a "
            "per-workspace cap — pass --workspace-disk-gb N to the run command\n"
            "image pulls:  100 GiB free (>= 40 GiB floor) — cold pulls OK\n"
            "egress:       available\n"
            "data dir:     /var/lib/wd\n"
            "local socket: /var/lib/wd/wardend.sock (present)\n"
            "enrolled:     yes (5b0e7d7c-3f0a-4c53-9a8e-1d2f3c4b5a69 for org_\\u{1b}[2Jacme)\n");
}

// Each degraded line is looked for on its own, so their order is not checked by this test.
TEST(DoctorReport, DegradedLines) {
  auto f = sample();
  f.host.has_kvm = false;
  f.host.has_userns = false;
  f.limits_unenforced = true;
  f.quotas_unavailable = true;
  f.egress_tools_missing = true;
  f.local_socket_present = false;
  // Without an enrolment the line points at the data dir and at the enroll command.
  f.enrolled.reset();
  // A note on the data dir is appended in parentheses after its path.
  f.data_dir.note = "the per-user home";
  auto text = render_doctor(f);
  for (std::string_view line : {
           "has_kvm:      false\n",
           "has_userns:   false\n",
           "would serve:  container (rootful with masked paths — this host cannot create user namespaces, so --userns "
           "is not honoured)\n",
           "resource caps: NOT ENFORCED — workspaces can exhaust this host. On systemd, run the daemon in a unit with "
           "`Delegate=yes`.\n",
           "disk caps:    none by default (workspaces may use the whole data partition); this host could NOT enforce "
           "one either — a cap needs the data_dir filesystem mounted with `prjquota` (ext4) / `pquota` (xfs) and the "
           "daemon run as root\n",
           "egress:       NOT available (install `ip` and `nft`) — allowlisted workspaces get no network\n",
           "data dir:     /var/lib/wd (the per-user home)\n",
           "local socket: /var/lib/wd/wardend.sock (absent — no daemon running, or --no-local-socket)\n",
           "enrolled:     no — nothing under /var/lib/wd; run `wardend enroll --token-file <path>`\n",
       }) {
    EXPECT_THAT(text, HasSubstr(line));
  }

  // Without a runtime both the serving line and the runtime line change, and they must appear next
  // to each other in this order.
  f.runtime.reset();
  text = render_doctor(f);
  EXPECT_THAT(text, HasSubstr("would serve:  process (no isolation — the container tier needs crun or runc on PATH; "
                              "none found)\noci runtime:  NONE found on PATH (install crun or runc) — would degrade "
                              "to bare processes\n"));
}

// Free space and the floor are compared in bytes but each is shown rounded down to whole GiB, so
// the report can read "0 GiB free, BELOW the 0".
TEST(DoctorReport, ImagePullHeadroomInBytes) {
  struct Case {
    std::uint64_t free;
    std::uint64_t floor;
    std::string want;
  };
  const std::string below = " GiB floor — cold image pulls will be REFUSED (fail-safe, not a crash) until disk is "
                            "freed; give the cache partition more space\n";
  // 42949672960 is 40 GiB in bytes. 40 GiB less a tenth shows as 39 and is below; exactly 40 GiB
  // passes; one byte under fails; GiB-2 against GiB-1 fails though both show 0; the largest 64-bit
  // value shows 17179869183 (2^34 - 1) on both sides.
  const Case cases[] = {
      {40 * GiB - GiB / 10, 42949672960ULL, "39 GiB free, BELOW the 40" + below},
      {40 * GiB, 42949672960ULL, "40 GiB free (>= 40 GiB floor) — cold pulls OK\n"},
      {40 * GiB - 1, 40 * GiB, "39 GiB free, BELOW the 40" + below},
      {GiB - 1, GiB - 1, "0 GiB free (>= 0 GiB floor) — cold pulls OK\n"},
      {GiB - 2, GiB - 1, "0 GiB free, BELOW the 0" + below},
      {0, 0, "0 GiB free (>= 0 GiB floor) — cold pulls OK\n"},
      {~std::uint64_t{0}, ~std::uint64_t{0}, "17179869183 GiB free (>= 17179869183 GiB floor) — cold pulls OK\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.free);
    auto f = sample();
    f.images_free_bytes = c.free;
    f.pull_floor_bytes = c.floor;
    EXPECT_THAT(render_doctor(f), HasSubstr("\nimage pulls:  " + c.want));
  }
}

// The lookup returns the path itself when it exists, otherwise its closest existing parent.
TEST(NearestExistingAncestor, WalksUp) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "a/b");
  EXPECT_EQ(sandbox::nearest_existing_ancestor(dir.path() / "a/b"), dir.path() / "a/b");
  // Only "a" exists below the temp dir, so the three missing levels are climbed.
  EXPECT_EQ(sandbox::nearest_existing_ancestor(dir.path() / "a/x/y/z"), dir.path() / "a");
  std::filesystem::create_symlink(dir.path() / "gone", dir.path() / "dangling");
  // A symlink whose target is gone counts as missing, so the walk passes it and stops at the temp
  // dir.
  EXPECT_EQ(sandbox::nearest_existing_ancestor(dir.path() / "dangling/images"), dir.path());
  EXPECT_EQ(sandbox::nearest_existing_ancestor("/no-such-root-dir-wd/images"), "/");
  // A missing relative path also ends at "/", not at the current directory.
  EXPECT_EQ(sandbox::nearest_existing_ancestor("no-such-relative-wd/images"), "/");
}

}  // namespace
}  // namespace wardend
