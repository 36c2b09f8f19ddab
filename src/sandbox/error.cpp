/*
 * Builds each kind of BackendError with the message its factory formats, maps its kind to the
 * failure code and the fixed reason the control plane receives, and checks a workspace's
 * environment and command against the kernel's exec limits. The checks return a sentence that
 * names the problem, or nothing when there is none. The factories only format, so they need no
 * order of calls.
 */
#include "sandbox/error.hpp"

#include <sys/resource.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/log.hpp"

namespace wardend::sandbox {

// The message goes to the Error base; kind and text stay for the failure code, the reason and
// text(); the byte counts stay zero unless disk_floor sets them.
BackendError::BackendError(Kind kind, std::string message, std::string text, std::source_location where)
    : Error(std::move(message), where), kind_(kind), text_(std::move(text)) {}

BackendError BackendError::not_configured(std::source_location where) {
  // NotConfigured carries no text, so text() is empty for it.
  return BackendError(Kind::NotConfigured, "no workspace command is configured for this backend", {}, where);
}

BackendError BackendError::process(std::string text, std::source_location where) {
  auto message = fmt::format("workspace process error: {}", text);
  return BackendError(Kind::Process, std::move(message), std::move(text), where);
}

BackendError BackendError::unsupported(std::string text, std::source_location where) {
  auto message = fmt::format("unsupported on this backend: {}", text);
  return BackendError(Kind::Unsupported, std::move(message), std::move(text), where);
}

BackendError BackendError::disk_floor(std::string_view image, std::uint64_t free_bytes, std::uint64_t floor_bytes,
                                      std::uint64_t concurrent_pulls, std::source_location where) {
  // The image name becomes the text, so text() of a DiskFloor error is the image, not the message.
  BackendError error(Kind::DiskFloor,
                     fmt::format("workspace process error: refusing to pull {}: the cache filesystem has {} B free, "
                                 "below the {} B floor that guarantees this and up to {} concurrent pulls finish "
                                 "without ENOSPC; reschedule or free host disk",
                                 image, free_bytes, floor_bytes, concurrent_pulls),
                     std::string(image), where);
  // The constructor takes no byte counts, so they are set here; open_failure_reason prints them.
  error.free_bytes_ = free_bytes;
  error.floor_bytes_ = floor_bytes;
  return error;
}

BackendError BackendError::image_pull(std::string_view image, std::string_view error, std::source_location where) {
  return BackendError(Kind::ImagePull, fmt::format("workspace process error: cannot pull {}: {}", image, error),
                      std::string(error), where);
}

BackendError BackendError::host_busy(std::string text, std::source_location where) {
  auto message = fmt::format("workspace process error: {}", text);
  return BackendError(Kind::HostBusy, std::move(message), std::move(text), where);
}

proto::OpenFailureCode BackendError::open_failure_code() const noexcept {
  using Code = proto::OpenFailureCode;
  switch (kind_) {
    case Kind::NotConfigured: return Code::NotConfigured;
    case Kind::Process: return Code::RuntimeError;
    case Kind::Unsupported: return Code::Unsupported;
    case Kind::DiskFloor: return Code::DiskFloor;
    case Kind::ImagePull: return Code::ImagePull;
    case Kind::HostBusy: return Code::HostBusy;
  }
  // Reached only for a kind value outside the six enumerators, which the switch does not return
  // for.
  return Code::RuntimeError;
}

std::string BackendError::open_failure_reason() const {
  switch (kind_) {
    case Kind::NotConfigured: return "daemon has no workspace command configured";
    case Kind::Process: return "workspace could not be started";
    case Kind::Unsupported: return "workspace is unsupported on this host";
    // For example, 1000 free against a 5000 floor reads "(1000 B free < 5000 B)".
    case Kind::DiskFloor: return fmt::format("host disk under the image-pull floor ({} B free < {} B)", free_bytes_, floor_bytes_);
    case Kind::ImagePull: return "workspace image could not be pulled";
    case Kind::HostBusy:
      return "another workspace is already running on this machine; it shares the machine's network, so only one "
             "can run at a time — stop it first";
  }
  return "workspace could not be started";
}

std::optional<std::string> env_entry_problem(const std::string& name, const std::string& value) {
  // The name is checked first, so a bad name is reported even when the value also holds NUL.
  if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos) {
    return fmt::format("its name {} is empty or holds \"=\" or NUL", log::quote(name));
  }
  if (value.find('\0') != std::string::npos) return fmt::format("the value of {} holds NUL", log::quote(name));
  // For example, name "PATH" with a 10-byte value takes 4 + 1 + 10 + 1 = 16 bytes.
  const std::size_t length = name.size() + 1 + value.size() + 1;  // "NAME=value" and its NUL
  if (length > env_string_limit) {
    return fmt::format("the entry of {} takes {} bytes, more than the kernel's limit of {} bytes for one environment "
                       "string", log::quote(name), length, env_string_limit);
  }
  return std::nullopt;
}

std::size_t exec_strings_limit(std::uint64_t stack_limit) {
  constexpr std::uint64_t least = 32 * 4096;           // the 32 pages exec has always accepted
  constexpr std::uint64_t most = 8 * 1048576 / 4 * 3;  // three quarters of the default 8 MiB stack
  // Worked numbers: an 8 MiB stack gives a quarter of 2097152, inside the bounds; an unlimited
  // stack gives 6291456; a 256 KiB stack gives 65536, which is raised to 131072.
  const std::uint64_t quarter = stack_limit == RLIM_INFINITY ? most : stack_limit / 4;
  return static_cast<std::size_t>(std::max(least, std::min(most, quarter)));
}

std::size_t exec_strings_limit() {
  rlimit stack{};
  // When the limit cannot be read, the result is the one for an 8 MiB stack, 2097152 bytes.
  if (::getrlimit(RLIMIT_STACK, &stack) != 0) return exec_strings_limit(8 * 1048576);
  return exec_strings_limit(stack.rlim_cur);
}

std::optional<std::string> exec_total_problem(const std::vector<std::string>& argv,
                                              const std::vector<std::string>& env) {
  std::size_t total = exec_strings_reserve;
  for (const auto* strings : {&argv, &env}) {
    // Each string counts its bytes, its NUL and one pointer; with 8-byte pointers, argv {"sh"} and
    // env {"A=b"} come to 16384 + 11 + 12 = 16407.
    for (const auto& s : *strings) total += s.size() + 1 + sizeof(char*);
  }
  const std::size_t limit = exec_strings_limit();
  // A total exactly at the limit is accepted.
  if (total <= limit) return std::nullopt;
  return fmt::format("its {} entries and the command take {} bytes, more than the kernel's limit of {} bytes for a "
                     "new program's arguments and environment together",
                     env.size(), total, limit);
}

}  // namespace wardend::sandbox
