#include "sandbox/oci/mounts.hpp"

#include <errno.h>
#include <stdlib.h>

#include <memory>
#include <vector>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "sandbox/log_targets.hpp"

namespace wardend::sandbox::oci {

namespace {

constexpr std::string_view target = targets::mounts;

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(part);
    start = end + 1;
  }
  return out;
}

bool target_is_acceptable(std::string_view t) {
  if (t.empty() || t.front() != '/') return false;
  // A NUL would cut the path short where the runtime hands it to the kernel.
  if (t.find('\0') != std::string_view::npos) return false;
  for (auto part : components(t)) {
    if (part == "..") return false;
  }
  return true;
}

// realpath(3); the error number when the path does not resolve.
std::optional<std::filesystem::path> real_path(const std::string& path, int& error) {
  if (path.find('\0') != std::string::npos) {
    error = EINVAL;
    return std::nullopt;
  }
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) {
    error = errno;
    return std::nullopt;
  }
  return std::filesystem::path(resolved.get());
}

}  // namespace

bool path_is_within(std::string_view path, std::string_view root) {
  auto p = components(path);
  auto r = components(root);
  if (r.size() > p.size()) return false;
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (p[i] != r[i]) return false;
  }
  return true;
}

std::optional<BindMount> validate_host_mount(const RequestedMount& request,
                                             const std::filesystem::path& mount_root,
                                             std::span<const std::filesystem::path> exec_roots) {
  if (!target_is_acceptable(request.target)) {
    log::warn(target, "refusing a mount with a non-absolute or `..` target", {{"target", request.target}});
    return std::nullopt;
  }
  for (std::string_view pseudo : {"/proc", "/dev", "/sys"}) {
    if (path_is_within(request.target, pseudo)) {
      log::warn(target, "refusing a mount that would shadow a pseudo-filesystem", {{"target", request.target}});
      return std::nullopt;
    }
  }
  int error = 0;
  auto resolved = real_path(request.source, error);
  if (!resolved) {
    log::warn(target, "refusing a mount whose source does not resolve",
              {{"source", request.source}, {"error", fs::describe_os_error(error)}});
    return std::nullopt;
  }
  if (!path_is_within(resolved->native(), mount_root.native())) {
    log::warn(target, "refusing a mount whose real path is outside the operator's mount root",
              {{"source", request.source}, {"resolved", *resolved}, {"root", mount_root}});
    return std::nullopt;
  }
  // The runtime is handed the path as text: a lossy form of a name that is not UTF-8 would name another
  // entry of the tree (possibly a link leading out of it) than the one checked above.
  if (!text::is_valid_utf8(resolved->native())) {
    log::warn(target, "refusing a mount whose real path is not valid UTF-8",
              {{"source", request.source}, {"resolved", *resolved}});
    return std::nullopt;
  }
  bool allow_exec = false;
  for (const auto& root : exec_roots) {
    if (path_is_within(resolved->native(), root.native())) {
      allow_exec = true;
      break;
    }
  }
  return BindMount{
      .source = resolved->native(), .target = request.target, .read_only = request.read_only, .allow_exec = allow_exec};
}

}  // namespace wardend::sandbox::oci
