#include "sandbox/oci/container_probe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <span>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "sandbox/oci/bundle.hpp"
#include "sandbox/oci/ocispec.hpp"
#include "sandbox/oci/userns.hpp"

namespace wardend::sandbox::oci {

namespace {

void make_dir(const std::filesystem::path& dir, mode_t mode) {
  if (::mkdir(dir.c_str(), mode) != 0) {
    const int err = errno;
    fs::throw_os_error(fmt::format("creating {}", fs::quote_path(dir)), err);
  }
}

void remove_quietly(const std::filesystem::path& dir) {
  try {
    fs::remove_tree(dir);
  } catch (const std::exception&) {
  }
}

// The bundle, as an open leaves it for the runtime's create: a root filesystem that holds nothing but the
// places of the configuration's mounts, which only the container's own root could otherwise make (with a user
// namespace, an ordinary host user that may not write here), read-only.
void prepare_probe_bundle(const OciSettings& settings, const std::filesystem::path& bundle,
                          const std::optional<UsernsMapping>& mapping) {
  make_dir(bundle, S_IRWXU);
  set_dir_access(bundle, mapping ? (S_IRWXU | S_IXGRP) : S_IRWXU,
                 mapping ? std::optional<gid_t>(mapping->gid_base) : std::nullopt);
  const auto rootfs = bundle / "rootfs";
  make_dir(rootfs, 0755);
  for (const char* dir : {"proc", "dev", "sys", "sbin"}) make_dir(rootfs / dir, 0755);
  fs::open_file(rootfs / std::filesystem::path(init_target).relative_path(), O_WRONLY | O_CREAT | O_EXCL, 0644);

  OciSpecInput input;
  input.args = {std::string(init_target), "--version"};
  input.cwd.assign(1, '/');  // (a literal assigned here trips g++ 12's -Wrestrict)
  input.arch = std::string(build_arch());
  input.init_path = settings.init_path->string();
  input.userns = mapping;
  input.readonly_root = true;
  input.nofile_limit = nofile_hard_limit();
  const std::string config = config_json_text(build_oci_spec(input));
  auto file = fs::open_file(bundle / "config.json", O_WRONLY | O_CREAT | O_EXCL, 0600);
  fs::write_all(file.get(), std::as_bytes(std::span(config)));
}

// What the runtime said, without the frame of its log line: runc writes `time="…" level=error msg="…"`.
std::string runtime_said(std::string_view err) {
  const std::string text = text::lossy_utf8(err);
  std::string_view said = text::trim_unicode_space(text);
  constexpr std::string_view head = "msg=\"";
  const auto from = said.find(head);
  const auto to = said.rfind('"');
  if (from != std::string_view::npos && to != std::string_view::npos && to >= from + head.size()) {
    said = said.substr(from + head.size(), to - from - head.size());
  }
  return std::string(said);
}

}  // namespace

std::optional<std::string> probe_container(const OciSettings& settings, bool userns) {
  if (!settings.init_path) return std::nullopt;
  const auto program = std::string(runtime_program(settings.runtime));
  const auto name = fmt::format("wardend-probe-{}", ::getpid());
  const auto bundle = settings.bundles_dir / ("." + name);
  std::optional<UsernsMapping> mapping;
  if (userns) mapping = UsernsMapping{userns_first_base, userns_first_base, userns_span};

  // What an earlier process of this id left (one killed during its probe).
  remove_quietly(bundle);
  struct Removed {
    std::filesystem::path dir;
    ~Removed() { remove_quietly(dir); }
  } removed{bundle};
  try {
    prepare_probe_bundle(settings, bundle, mapping);
  } catch (const std::exception&) {
    return error_chain_text(std::current_exception());
  }

  process::Command command;
  command.argv = {program, "run", "--no-new-keyring", "--bundle", bundle.string(), name};
  // Under a keeper: a stop during start-up may leave this wait behind, and the runtime then ends with the daemon.
  command.under_keeper = true;
  process::Output output;
  try {
    output = process::output(command, 64 << 10);
  } catch (const std::exception&) {
    return fmt::format("spawning {}: {}", program, error_chain_text(std::current_exception()));
  }
  if (output.status.success()) return std::nullopt;
  const std::string said = runtime_said(output.err);
  return fmt::format("{} run failed ({}){}{}", program, process::describe(output.status), said.empty() ? "" : ": ",
                     said);
}

}  // namespace wardend::sandbox::oci
