/*
 * Drives write_bundle_config, mostly through the fixture's write(), which reads config.json back
 * as JSON. The tests check namespaces, cgroup path, resource limits, mounts, process args, env and
 * cwd, along with the log lines emitted and the BackendError refusals for input that cannot be
 * used. Table-driven tests loop over Row arrays under SCOPED_TRACE so a failing row is named. The
 * refusal helper turns an expected throw into an optional BackendError. Open-network claims land
 * in the fixture's open_net_ set and host binds in its staged_ record. The last three tests call
 * set_env_var, persistent_workspace_dir and workspace_id_string directly.
 */
#include "sandbox/oci/bundle_config.hpp"

#include <fstream>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sandbox/oci/bundle_config_support.hpp"
#include "sandbox/oci/persistent.hpp"
#include "support/log_capture.hpp"

namespace wardend::sandbox::oci::test {
namespace {

namespace fsys = std::filesystem;
using wardend::testing::LogCapture;
using Kind = proto::NetPolicy::Kind;

// The workspace id as text, used to build expected cgroup paths, env entries and log fields.
const std::string id_text = workspace_id.to_string();

// The BackendError `body` throws (a test failure when it throws nothing or something else).
template <class F>
std::optional<BackendError> refusal(F&& body) {
  // Exceptions that do not derive from std::exception are not caught here and propagate. A nullopt
  // return has already recorded a failure, so callers ASSERT_TRUE before dereferencing it.
  try {
    body();
  } catch (const BackendError& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "threw something else: " << e.what();
    return std::nullopt;
  }
  ADD_FAILURE() << "nothing was thrown";
  return std::nullopt;
}

using BundleConfig = BundleConfigFixture;

TEST_F(BundleConfig, WithoutPolicy) {
  LogCapture logs("debug");
  auto doc = write(std::nullopt);

  auto text = fs::read_file(bundle_ / "config.json");
  // The file starts with hostname, then linux, at two-space indentation and ends at '}' with no
  // trailing newline. It also matches config_json_text of the parsed document byte for byte.
  EXPECT_TRUE(text.starts_with("{\n  \"hostname\": \"workspace\",\n  \"linux\": {\n")) << text.substr(0, 60);
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(text, config_json_text(doc));

  std::vector<std::string> namespaces;
  for (const auto& ns : at(doc, {"linux", "namespaces"}).as_array()) namespaces.push_back(at(ns, {"type"}).as_string());
  EXPECT_EQ(namespaces, (std::vector<std::string>{"pid", "ipc", "uts", "mount", "network"}));
  // With no policy there is no cgroup id, so the path is named after the workspace id.
  EXPECT_EQ(at(doc, {"linux", "cgroupsPath"}).as_string(), "/tarnwick/" + id_text);
  const auto& resources = at(doc, {"linux", "resources"});
  EXPECT_EQ(resources.find("memory"), nullptr);
  EXPECT_EQ(resources.find("cpu"), nullptr);
  // Memory and cpu are absent, but the pids limit of 4096 is set even with no policy.
  EXPECT_EQ(at(resources, {"pids", "limit"}).as_unsigned(), 4096u);

  EXPECT_EQ(binds(doc), (std::vector<Bind>{
                            {"/workspace", persistent(), {"rbind", "rprivate", "nosuid", "nodev", "rnosuid", "rnodev"}},
                            {"/sbin/tarnwick-init", "/usr/local/bin/wardend",
                             {"rbind", "rprivate", "nosuid", "nodev", "ro", "rnosuid", "rnodev", "rro"}},
                        }));
  EXPECT_TRUE(fsys::is_directory(persistent()));
  // The init binary's mount point runs first with "init" and "--", then the configured command
  // follows unchanged.
  EXPECT_EQ(texts(at(doc, {"process", "args"})),
            (std::vector<std::string>{"/sbin/tarnwick-init", "init", "--", "/bin/sh", "-c", "exec sleep 300"}));
  EXPECT_EQ(texts(at(doc, {"process", "env"})),
            (std::vector<std::string>{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                      "TERM=xterm", "WORKSPACE_ID=" + id_text}));
  EXPECT_EQ(at(doc, {"process", "cwd"}).as_string(), "/");
  // The hard value of the first rlimit entry must equal nofile_hard_limit().
  EXPECT_EQ(at(doc, {"process", "rlimits"}).as_array()[0].find("hard")->as_unsigned(), nofile_hard_limit());

  EXPECT_EQ(logs.matching({"DEBUG", "exposing validated host mounts", "count=1"}).size(), 1u);
  EXPECT_EQ(logs.matching({"INFO", "workspace resource ceilings", "memory_bytes=\"None\"", "cpu_quota_us=\"None\"",
                           "enforced=true"})
                .size(),
            1u);
  EXPECT_TRUE(logs.matching({"WARN"}).empty());
}

// With cgroups unusable, both the cgroup path and the whole resources block are left out,
// including the pids limit. The ceilings are logged as not enforced.
TEST_F(BundleConfig, UnusableCgroupsLeaveNoPathAndCeilingsUnenforced) {
  settings_.cgroups_unusable = true;
  LogCapture logs;
  auto p = policy();
  p.resources = proto::ResourcePolicy{512, 2};
  auto doc = write(p);
  EXPECT_EQ(at(doc, {"linux"}).find("cgroupsPath"), nullptr);
  EXPECT_EQ(at(doc, {"linux"}).find("resources"), nullptr);
  EXPECT_TRUE(logs.saw("enforced=false"));
}

TEST_F(BundleConfig, NetworkModes) {
  const std::string no_open_net =
      "policy requests open network but this daemon was not started with                  --allow-open-net; the "
      "workspace gets NO network instead";
  const std::string no_egress =
      "this host cannot shape egress; the workspace gets NO network rather than the requested allowlist";
  struct Row {
    std::string name;
    Kind kind;
    bool allow_open_net;
    bool egress_tools_missing;
    bool own_netns;
    std::string warning;
  };
  // Deny and relay-only ignore both flags and never warn. Only an allowed open network drops the
  // network namespace. A disallowed open network, or an allowlist on a host without egress tools,
  // keeps its own namespace with no network and warns.
  const Row rows[] = {
      {"deny", Kind::Deny, true, true, true, ""},
      {"relay only", Kind::RelayOnly, true, true, true, ""},
      {"allowlist", Kind::Allowlist, false, false, true, ""},
      {"allowlist without egress tools", Kind::Allowlist, false, true, true, no_egress},
      {"open, not allowed", Kind::Open, false, false, true, no_open_net},
      {"open, allowed", Kind::Open, true, false, false, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Cleared per row so a claim left by an earlier row cannot refuse this one.
    open_net_.clear();
    settings_.allow_open_net = row.allow_open_net;
    settings_.egress_tools_missing = row.egress_tools_missing;
    auto p = policy();
    p.net.kind = row.kind;
    p.net.endpoints = {"api.example.com:443", "pypi.org:443"};
    LogCapture logs;
    auto doc = write(p);
    bool has_network = false;
    for (const auto& ns : at(doc, {"linux", "namespaces"}).as_array()) {
      has_network = has_network || at(ns, {"type"}).as_string() == "network";
    }
    EXPECT_EQ(has_network, row.own_netns);
    // The claim is taken exactly when the workspace shares the host network, that is, when no
    // network namespace is listed.
    EXPECT_EQ(open_net_.contains(workspace_id), !row.own_netns);
    auto warnings = logs.matching({"WARN"});
    if (row.warning.empty()) {
      EXPECT_TRUE(warnings.empty());
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_NE(warnings[0].find(row.warning), std::string::npos) << warnings[0];
      // Each warning names the workspace in its workspace field.
      EXPECT_NE(warnings[0].find("workspace=\"" + id_text + "\""), std::string::npos) << warnings[0];
    }
    if (row.warning == no_egress) {
      // The no-egress warning also lists the requested endpoints, quoted, in request order.
      EXPECT_NE(warnings[0].find(R"(endpoints="[\"api.example.com:443\", \"pypi.org:443\"]")"), std::string::npos)
          << warnings[0];
    }
  }
}

TEST_F(BundleConfig, OneOpenNetworkWorkspaceAtATime) {
  settings_.allow_open_net = true;
  auto p = policy();
  p.net.kind = Kind::Open;
  write(p);
  // claim() finds no id other than this workspace's own, so reopening it succeeds.
  write(p);  // the same workspace again: it already holds the set
  EXPECT_EQ(open_net_, std::set<Uuid>{workspace_id});

  // other_id asks while workspace_id holds the claim, so claim() returns workspace_id, and the
  // error names that holder.
  auto error = refusal([&] { write(p, {}, std::nullopt, other_id); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), BackendError::Kind::HostBusy);
  EXPECT_EQ(error->text(),
            "another open-network workspace (00000000-0000-4000-8000-000000000001) is already running on this "
            "machine; workspaces that use the host's network share its :8080, so only one can run at a time "
            "\u2014 stop that workspace first");
  // A refused open leaves the held set as it was.
  EXPECT_EQ(open_net_, std::set<Uuid>{workspace_id});
}

TEST_F(BundleConfig, CgroupIdMustBeASafeComponent) {
  const std::string warning = "policy cgroup id is not a safe path component; using the workspace id instead";
  struct Row {
    std::string cgroup_id;
    std::string path;
  };
  // Only the first two rows keep their id. Empty, a leading dot, slash, space, "..", non-ASCII
  // bytes and an embedded NUL each fall back to the workspace id with one warning.
  const Row rows[] = {
      {"team-a_1.x", "/tarnwick/team-a_1.x"}, {"A.b-9", "/tarnwick/A.b-9"}, {"", "/tarnwick/" + id_text},
      {".hidden", "/tarnwick/" + id_text},    {"a/b", "/tarnwick/" + id_text}, {"a b", "/tarnwick/" + id_text},
      {"..", "/tarnwick/" + id_text},         {"caf\xc3\xa9", "/tarnwick/" + id_text},
      {std::string("a\0b", 3), "/tarnwick/" + id_text},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.cgroup_id);
    auto p = policy();
    p.cgroup_id = row.cgroup_id;
    LogCapture logs;
    auto doc = write(p);
    EXPECT_EQ(at(doc, {"linux", "cgroupsPath"}).as_string(), row.path);
    // The fallback is detected by the expected path being the workspace-id path.
    bool fell_back = row.path == "/tarnwick/" + id_text;
    EXPECT_EQ(logs.matching({"WARN", warning, "workspace=\"" + id_text + "\""}).size(), fell_back ? 1u : 0u);
  }
}

TEST_F(BundleConfig, ResourceCeilings) {
  struct Row {
    std::optional<std::uint64_t> memory_mb;
    std::optional<std::uint32_t> cpus;
    std::optional<std::uint64_t> memory;  // absent: no "memory"
    std::optional<std::uint64_t> quota;   // absent: no "cpu"
    std::string refusal;                  // non-empty: refused with this text
  };
  const std::string max = std::to_string(std::numeric_limits<std::uint64_t>::max());
  // Memory is given in MiB, so 512 becomes 536870912 bytes. Each cpu is 100000 µs of quota per
  // 100000 µs period, so 2 becomes 200000. The uint64 maximum stays the uint64 maximum rather than
  // wrapping. A zero in either field is refused as a Process error that shows both fields as Some
  // or None.
  const Row rows[] = {
      {512, std::nullopt, 536870912, std::nullopt, ""},
      {std::nullopt, 2, std::nullopt, 200000, ""},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, ""},
      {std::numeric_limits<std::uint64_t>::max(), 1, std::numeric_limits<std::uint64_t>::max(), 100000, ""},
      {0, 2, std::nullopt, std::nullopt,
       "refusing a zero resource ceiling (memory_mb=Some(0), cpus=Some(2)); a size omits a field for no ceiling"},
      {std::nullopt, 0, std::nullopt, std::nullopt,
       "refusing a zero resource ceiling (memory_mb=None, cpus=Some(0)); a size omits a field for no ceiling"},
      {0, std::nullopt, std::nullopt, std::nullopt,
       "refusing a zero resource ceiling (memory_mb=Some(0), cpus=None); a size omits a field for no ceiling"},
  };
  for (const auto& row : rows) {
    // An absent field prints as all ones in the trace label.
    SCOPED_TRACE(::testing::Message() << "memory_mb=" << row.memory_mb.value_or(~0ull) << " cpus="
                                    << row.cpus.value_or(~0u));
    auto p = policy();
    p.resources = proto::ResourcePolicy{row.memory_mb, row.cpus};
    if (!row.refusal.empty()) {
      auto error = refusal([&] { write(p); });
      ASSERT_TRUE(error);
      EXPECT_EQ(error->kind(), BackendError::Kind::Process);
      EXPECT_EQ(error->text(), row.refusal);
      // Refused rows write no document, so the document checks are skipped.
      continue;
    }
    LogCapture logs;
    auto doc = write(p);
    const auto& resources = at(doc, {"linux", "resources"});
    // The pids limit of 4096 is present in every accepted row.
    EXPECT_EQ(at(resources, {"pids", "limit"}).as_unsigned(), 4096u);
    ASSERT_EQ(resources.find("memory") != nullptr, row.memory.has_value());
    if (row.memory) {
      EXPECT_EQ(at(resources, {"memory", "limit"}).as_unsigned(), *row.memory);
      EXPECT_TRUE(logs.saw("memory_bytes=\"Some(" + std::to_string(*row.memory) + ")\""));
    }
    ASSERT_EQ(resources.find("cpu") != nullptr, row.quota.has_value());
    if (row.quota) {
      EXPECT_EQ(at(resources, {"cpu", "quota"}).as_unsigned(), *row.quota);
      EXPECT_EQ(at(resources, {"cpu", "period"}).as_unsigned(), 100000u);
    }
  }
}

TEST_F(BundleConfig, EnvironmentOverridesInPlace) {
  struct Row {
    std::string name;
    std::optional<image::ImageConfig> image;
    std::map<std::string, std::string> env;
    std::vector<std::string> expected;
  };
  const std::string path = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  const std::string id_entry = "WORKSPACE_ID=" + id_text;
  // The order is PATH, TERM, the image's entries, then the request's new names. Request names are
  // taken in ascending order with WORKSPACE_ID in its sorted place, so in the fourth row C lands
  // before it and Z after. A name already present, such as B, is overwritten where it stands. An
  // image entry without "=" (NOEQ) is dropped, and X=a=b splits at its first "=".
  const std::vector<Row> rows = {
      {"image PATH replaces the default in first position",
       image::ImageConfig{{"LANG=C.UTF-8", "PATH=/opt/bin"}, std::nullopt, std::nullopt},
       {},
       {"PATH=/opt/bin", "TERM=xterm", "LANG=C.UTF-8", id_entry}},
      {"request TERM replaces xterm in second position", std::nullopt, {{"TERM", "dumb"}},
       {path, "TERM=dumb", id_entry}},
      {"request WORKSPACE_ID is replaced by the real id", std::nullopt, {{"WORKSPACE_ID", "spoofed"}},
       {path, "TERM=xterm", id_entry}},
      {"request overrides image, new names in ascending order",
       image::ImageConfig{{"B=image", "A=image", "NOEQ", "EMPTY=", "X=a=b"}, std::nullopt, std::nullopt},
       {{"Z", "1"}, {"B", "request"}, {"C", ""}},
       {path, "TERM=xterm", "B=request", "A=image", "EMPTY=", "X=a=b", "C=", id_entry, "Z=1"}},
      {"the first of two image entries keeps its place, the later value wins",
       image::ImageConfig{{"A=1", "B=2", "A=3"}, std::nullopt, std::nullopt},
       {},
       {path, "TERM=xterm", "A=3", "B=2", id_entry}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto doc = write(std::nullopt, row.env, row.image);
    EXPECT_EQ(texts(at(doc, {"process", "env"})), row.expected);
  }
}

// An entry that cannot be put into a new program's environment refuses the open, naming the entry and the limit,
// whether the request or the image brought it; else the container would die at its exec once started.
TEST_F(BundleConfig, AnEnvEntryThatCannotBePassedOnRefusesTheOpen) {
  struct Row {
    std::string name;
    std::string value;
    std::string problem;
  };
  // An entry takes name, "=", value and a closing NUL. "BIG" with env_string_limit - 4 bytes of
  // value is therefore one byte over, 131073 against 131072, while the env_string_limit - 5 used
  // below fits exactly.
  const Row rows[] = {
      {"", "x", R"(its name "" is empty or holds "=" or NUL)"},
      {"A=B", "x", R"(its name "A=B" is empty or holds "=" or NUL)"},
      {std::string("A\0B", 3), "x", R"(its name "A\0B" is empty or holds "=" or NUL)"},
      {"GOOD", std::string("a\0b", 3), R"(the value of "GOOD" holds NUL)"},
      {"BIG", std::string(env_string_limit - 4, 'x'),
       R"(the entry of "BIG" takes 131073 bytes, more than the kernel's limit of 131072 bytes for one environment )"
       "string"},
  };
  for (const bool from_image : {false, true}) {
    for (const auto& row : rows) {
      // An image entry is split at its first "=": a name holding one is a request's alone.
      if (from_image && row.name.find('=') != std::string::npos) continue;
      SCOPED_TRACE((from_image ? "image: " : "request: ") + row.problem);
      std::map<std::string, std::string> env;
      std::optional<image::ImageConfig> image;
      if (from_image) {
        image = image::ImageConfig{{row.name + "=" + row.value}, std::nullopt, std::nullopt};
      } else {
        env = {{row.name, row.value}};
      }
      auto error = refusal([&] { write(std::nullopt, env, image); });
      ASSERT_TRUE(error);
      EXPECT_EQ(error->kind(), BackendError::Kind::Process);
      EXPECT_EQ(error->text(), "refusing to open workspace " + id_text + ": an entry of the " +
                                   (from_image ? "image" : "request") + "'s env cannot be passed on: " + row.problem);
      // A refused open writes no config.json at all.
      EXPECT_FALSE(fsys::exists(bundle_ / "config.json"));
    }
  }
  // The longest entry the kernel takes is passed on, from either; an image's entry that the request replaces is
  // not passed on, nor held against the open.
  write(std::nullopt, {{"BIG", std::string(env_string_limit - 5, 'x')}});
  EXPECT_TRUE(fsys::exists(bundle_ / "config.json"));
  fsys::remove(bundle_ / "config.json");
  write(std::nullopt, {}, image::ImageConfig{{"BIG=" + std::string(env_string_limit - 5, 'x')}, std::nullopt, std::nullopt});
  EXPECT_TRUE(fsys::exists(bundle_ / "config.json"));
  fsys::remove(bundle_ / "config.json");
  auto doc = write(std::nullopt, {{"BIG", "small"}},
                   image::ImageConfig{{"BIG=" + std::string(env_string_limit, 'x')}, std::nullopt, std::nullopt});
  // Index 2 is the first entry after PATH and TERM, where the image's BIG stood.
  EXPECT_EQ(texts(at(doc, {"process", "env"}))[2], "BIG=small");
}

// Entries that each fit but together exceed what exec takes are refused at the open, whether they come from the
// request or from the image, instead of a container that dies as it starts.
TEST_F(BundleConfig, AnEnvironmentTooLargeToExecRefusesTheOpen) {
  const std::string value(127 * 1024, 'x');
  const std::size_t limit = exec_strings_limit();
  const std::size_t over = limit / value.size() + 1;  // 17 under the usual 8 MiB stack
  auto request = [&](std::size_t count) {
    std::map<std::string, std::string> env;
    // Two-digit names stay distinct and ascend in the same order as the entries were made.
    for (std::size_t i = 0; i < count; ++i) env[fmt::format("V{:02}", i)] = value;
    return env;
  };
  auto image_env = [&](std::size_t count) {
    image::ImageConfig config;
    for (std::size_t i = 0; i < count; ++i) config.env.push_back(fmt::format("I{:02}={}", i, value));
    return config;
  };
  struct Row {
    std::string name;
    std::map<std::string, std::string> env;
    std::optional<image::ImageConfig> image;
  };
  const Row rows[] = {
      {"from the request", request(over), std::nullopt},
      {"from the image", {}, image_env(over)},
      {"from both", request(over / 2), image_env(over - over / 2)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto error = refusal([&] { write(std::nullopt, row.env, row.image); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), BackendError::Kind::Process);
    EXPECT_TRUE(error->text().starts_with("refusing to open workspace " + id_text +
                                          ": the environment cannot be passed on: its "))
        << error->text();
    EXPECT_TRUE(error->text().ends_with(fmt::format(
        " bytes, more than the kernel's limit of {} bytes for a new program's arguments and environment together",
        limit)))
        << error->text();
    EXPECT_FALSE(fsys::exists(bundle_ / "config.json"));
    // No open-network claim is left behind by a refused open.
    EXPECT_TRUE(open_net_.empty());
  }
  // Well inside the limit, the same entries are written out.
  auto doc = write(std::nullopt, request(over - 4));
  // The three entries beyond the request's are PATH, TERM and WORKSPACE_ID.
  EXPECT_EQ(at(doc, {"process", "env"}).as_array().size(), over - 4 + 3);
}

TEST_F(BundleConfig, WorkingDirectory) {
  struct Row {
    std::optional<image::ImageConfig> image;
    std::string cwd;
  };
  // Only an absolute working_dir is used; a missing, empty or relative one leaves the cwd at "/".
  const Row rows[] = {
      {std::nullopt, "/"},
      {image::ImageConfig{{}, std::nullopt, std::nullopt}, "/"},
      {image::ImageConfig{{}, "/srv/app", std::nullopt}, "/srv/app"},
      {image::ImageConfig{{}, "app", std::nullopt}, "/"},
      {image::ImageConfig{{}, "", std::nullopt}, "/"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.image && row.image->working_dir ? *row.image->working_dir : "none");
    EXPECT_EQ(at(write(std::nullopt, {}, row.image), {"process", "cwd"}).as_string(), row.cwd);
  }
}

TEST_F(BundleConfig, HostBindsWithoutMountRootExposeNone) {
  auto p = policy();
  for (int i = 0; i < 4; ++i) p.ro_paths.push_back("/srv/ro" + std::to_string(i));
  for (int i = 0; i < 3; ++i) p.rw_paths.push_back("/srv/rw" + std::to_string(i));
  for (int i = 0; i < 3; ++i) p.mounts.push_back({"/srv/m" + std::to_string(i), "/m" + std::to_string(i), false});
  LogCapture logs("debug");
  auto doc = write(p);
  auto warnings = logs.matching({"WARN"});
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("this workspace requested host mounts but no --workspace-mount-root is configured; "
                             "exposing NONE"),
            std::string::npos);
  // 4 read-only, 3 read-write and 3 mount requests make 10, all dropped.
  EXPECT_NE(warnings[0].find("count=10"), std::string::npos) << warnings[0];
  EXPECT_EQ(destinations(doc), (std::vector<std::string>{"/workspace", "/sbin/tarnwick-init"}));
  EXPECT_TRUE(logs.saw("count=1"));  // the DEBUG event counts the one bind that is left
}

TEST_F(BundleConfig, HostBindsAreValidatedInRequestOrder) {
  fsys::create_directories(dir_ / "share/a");
  fsys::create_directories(dir_ / "share/b");
  fsys::create_directories(dir_ / "share/tools");
  settings_.mount_root = fsys::canonical(dir_ / "share");
  auto share = settings_.mount_root->native();
  auto p = policy();
  p.ro_paths = {share + "/a", share + "/missing"};
  p.rw_paths = {share + "/tools", "/etc"};
  p.mounts = {{share + "/b", "/proc/x", false}, {share + "/b", "/b", true}};
  // The tools directory, listed as an exec root, is the only host bind without noexec. The b mount
  // whose flag is true is bound read-only at /b.
  p.exec_roots = {share + "/tools", share + "/nonexistent"};
  LogCapture logs;
  auto doc = write(p);
  // The runtime is handed the staged entries, never a path under the mount root.
  const std::string staged = (bundle_ / "binds").native();
  // Staged slots are numbered in request order over accepted binds only, so the rejected missing
  // path, /etc and the mount onto /proc/x take no slot.
  EXPECT_EQ(staged_, (std::vector<std::pair<std::string, std::string>>{{share + "/a", staged + "/0"},
                                                                      {share + "/tools", staged + "/1"},
                                                                      {share + "/b", staged + "/2"}}));
  // Host binds come before /workspace and the init bind, and each takes its staged slot as the
  // source.
  EXPECT_EQ(binds(doc),
            (std::vector<Bind>{
                {share + "/a", staged + "/0",
                 {"rbind", "rprivate", "nosuid", "nodev", "ro", "noexec", "rnosuid", "rnodev", "rro", "rnoexec"}},
                {share + "/tools", staged + "/1", {"rbind", "rprivate", "nosuid", "nodev", "rnosuid", "rnodev"}},
                {"/b", staged + "/2",
                 {"rbind", "rprivate", "nosuid", "nodev", "ro", "noexec", "rnosuid", "rnodev", "rro", "rnoexec"}},
                {"/workspace", persistent(), {"rbind", "rprivate", "nosuid", "nodev", "rnosuid", "rnodev"}},
                {"/sbin/tarnwick-init", "/usr/local/bin/wardend",
                 {"rbind", "rprivate", "nosuid", "nodev", "ro", "rnosuid", "rnodev", "rro"}},
            }));
  // The three rejected requests each produce one warning under the mounts target.
  EXPECT_EQ(logs.matching({"WARN", "daemon_sandbox::mounts"}).size(), 3u);
}

TEST_F(BundleConfig, UserNamespaceModeWarnsAboutHostBinds) {
  settings_.userns_mode = UsernsMode::shared;
  LogCapture logs;
  write(std::nullopt);
  EXPECT_EQ(logs.matching({"WARN",
                           "user namespace is on: host bind mounts are not id-mapped, so the workspace sees them as "
                           "`nobody` and cannot write them",
                           "count=1"})
                .size(),
            1u);
}

TEST_F(BundleConfig, GpusWithoutDeviceNodesRunCpuOnly) {
  // Regular files are not device nodes; a count this large must not walk every possible name.
  for (const char* name : {"nvidia0", "nvidia1", "nvidiactl"}) std::ofstream(dir_ / "host/dev" / name) << "x";
  fsys::create_directories(dir_ / "host/usr/lib");
  std::ofstream(dir_ / "host/usr/lib/libcuda.so.1") << "x";
  // Plain files named like nodes grant nothing: no devices, no driver binds even though
  // libcuda.so.1 exists, no NVIDIA env, and one warning naming the count. The uint32 maximum must
  // finish too.
  for (std::uint32_t n : {1u, 2u, std::numeric_limits<std::uint32_t>::max()}) {
    SCOPED_TRACE(n);
    auto p = policy();
    p.devices = proto::DevicePolicy{n};
    LogCapture logs;
    auto doc = write(p);
    EXPECT_EQ(at(doc, {"linux"}).find("devices"), nullptr);
    EXPECT_EQ(destinations(doc), (std::vector<std::string>{"/workspace", "/sbin/tarnwick-init"}));
    EXPECT_EQ(texts(at(doc, {"process", "env"})).back(), "WORKSPACE_ID=" + id_text);
    EXPECT_EQ(logs.matching({"WARN",
                             "policy grants NVIDIA GPUs but this host exposes no /dev/nvidia*                      "
                             "nodes; the workspace runs CPU-only",
                             "requested=" + std::to_string(n)})
                  .size(),
              1u);
  }
  // No GPUs asked for: nothing is looked at and nothing said.
  LogCapture logs;
  auto p = policy();
  p.devices = proto::DevicePolicy{0};
  write(p);
  EXPECT_TRUE(logs.matching({"WARN"}).empty());
}

TEST_F(BundleConfig, PersistentDirectoryThatCannotBeMadeRefusesTheOpen) {
  // A regular file where data/workspaces should be a directory makes the persistent directory
  // impossible to create, and the OS error is reported with its number.
  std::ofstream(dir_ / "data/workspaces") << "not a directory";
  auto error = refusal([&] { write(std::nullopt); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), BackendError::Kind::Process);
  EXPECT_EQ(error->text(), "preparing the persistent workspace directory: Not a directory (os error 20)");
}

TEST_F(BundleConfig, ConfigThatCannotBeWrittenRefusesTheOpen) {
  // The bundle directory does not exist, so writing config.json fails with ENOENT.
  bundle_ = dir_ / "no-such-bundle";
  auto error = refusal([&] { write(std::nullopt); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), BackendError::Kind::Process);
  EXPECT_EQ(error->text(), "writing config.json: No such file or directory (os error 2)");
}

TEST_F(BundleConfig, ExistingConfigIsReplacedNotAppended) {
  // The old file is longer than the new text, so an equal read-back shows nothing of the old
  // content is left at the end.
  std::ofstream(bundle_ / "config.json") << std::string(100000, ' ');
  auto doc = write(std::nullopt);
  EXPECT_EQ(fs::read_file(bundle_ / "config.json"), config_json_text(doc));
}

TEST(SetEnvVar, ReplacesInPlaceOrAppends) {
  struct Row {
    EnvList before;
    std::string name;
    std::string value;
    EnvList after;
  };
  // set_env_var overwrites the pair at the index recorded for the name, or appends a pair.
  // try_emplace keeps the first index of a duplicate, which is why only the first A changes in the
  // third row.
  const Row rows[] = {
      {{}, "A", "1", {{"A", "1"}}},
      {{{"A", "1"}, {"B", "2"}}, "A", "3", {{"A", "3"}, {"B", "2"}}},
      {{{"A", "1"}, {"A", "2"}}, "A", "3", {{"A", "3"}, {"A", "2"}}},  // only the first of two
      {{{"A", "1"}}, "a", "2", {{"A", "1"}, {"a", "2"}}},              // byte for byte
      {{{"A", "1"}}, "B", "", {{"A", "1"}, {"B", ""}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto list = row.before;
    EnvIndex index;
    for (std::size_t i = 0; i < list.size(); ++i) index.try_emplace(list[i].first, i);
    set_env_var(list, index, row.name, row.value);
    EXPECT_EQ(list, row.after);
    // The index follows: a second value for the same name lands on the same pair.
    set_env_var(list, index, row.name, "again");
    EXPECT_EQ(list.size(), row.after.size());
    // For an appended name, this holds only if set_env_var recorded the new position in the index.
    EXPECT_EQ(list[index.at(row.name)], (std::pair<std::string, std::string>(row.name, "again")));
  }
}

TEST(PersistentWorkspaceDir, BesideTheBundlesDirectory) {
  struct Row {
    std::string bundles;
    std::string expected;
  };
  // The result sits in a workspaces directory beside the bundles directory. A trailing slash is
  // ignored, "/" gives /workspaces, and an empty path gives a relative one.
  const Row rows[] = {
      {"/var/lib/wardend/bundles", "/var/lib/wardend/workspaces/" + id_text},
      {"/var/lib/wardend/bundles/", "/var/lib/wardend/workspaces/" + id_text},
      {"/bundles", "/workspaces/" + id_text},
      {"bundles", "workspaces/" + id_text},
      {"/", "/workspaces/" + id_text},
      {"", "workspaces/" + id_text},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.bundles);
    EXPECT_EQ(persistent_workspace_dir(row.bundles, workspace_id).native(), row.expected);
  }
  // workspace_id_string puts the id's text directly under the given directory.
  EXPECT_EQ(workspace_id_string("/b", workspace_id).native(), "/b/" + id_text);
}

}  // namespace
}  // namespace wardend::sandbox::oci::test
