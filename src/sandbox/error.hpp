// The words the sandbox speaks in, below the tier face: what the relay asked an open for (`OpenRequest`, with the
// check of its env entries) and the error every tier operation fails with (`BackendError`). Every file of the
// tiers includes this header, never the face that chooses between them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "proto/control.hpp"
#include "proto/policy.hpp"

namespace wardend::sandbox {

// Why an open or a close failed. The message is the text that the failure event logs; the control plane
// is told only the fixed reason of the variant (`open_failure_reason`).
class BackendError : public Error {
 public:
  enum class Kind : std::uint8_t { NotConfigured, Process, Unsupported, DiskFloor, ImagePull, HostBusy };

  // "no workspace command is configured for this backend"
  static BackendError not_configured(std::source_location where = std::source_location::current());
  // "workspace process error: {text}"
  static BackendError process(std::string text, std::source_location where = std::source_location::current());
  // "unsupported on this backend: {text}"
  static BackendError unsupported(std::string text, std::source_location where = std::source_location::current());
  // "workspace process error: refusing to pull {image}: the cache filesystem has {free} B free, below the ..."
  static BackendError disk_floor(std::string_view image, std::uint64_t free_bytes, std::uint64_t floor_bytes,
                                 std::uint64_t concurrent_pulls,
                                 std::source_location where = std::source_location::current());
  // "workspace process error: cannot pull {image}: {error}"
  static BackendError image_pull(std::string_view image, std::string_view error,
                                 std::source_location where = std::source_location::current());
  // "workspace process error: {text}", the words of `process`, with its own failure code
  static BackendError host_busy(std::string text, std::source_location where = std::source_location::current());

  Kind kind() const noexcept { return kind_; }
  // What the variant carries: the text of Process, Unsupported and HostBusy, the error of ImagePull.
  const std::string& text() const noexcept { return text_; }
  std::uint64_t free_bytes() const noexcept { return free_bytes_; }    // DiskFloor only
  std::uint64_t floor_bytes() const noexcept { return floor_bytes_; }  // DiskFloor only

  proto::OpenFailureCode open_failure_code() const noexcept;
  // The fixed reason sent to the control plane with a refused open.
  std::string open_failure_reason() const;

 private:
  BackendError(Kind kind, std::string message, std::string text, std::source_location where);

  Kind kind_;
  std::string text_;
  std::uint64_t free_bytes_ = 0;
  std::uint64_t floor_bytes_ = 0;
};

// What the relay asked for in an `open_workspace`.
struct OpenRequest {
  Uuid workspace;
  std::optional<std::string> image;
  std::optional<proto::WorkspacePolicy> policy;
  std::map<std::string, std::string> env;
};

// The kernel's limit on one string of a new program's environment, its terminating NUL included: a longer
// "NAME=value" makes the exec fail, and the workspace dies as it starts.
inline constexpr std::size_t env_string_limit = 131072;

// Why one entry of a request's env cannot be passed on to a workspace (a name that is empty or holds "=" or NUL,
// a value that holds NUL, an entry longer than `env_string_limit`), or nothing when it can.
std::optional<std::string> env_entry_problem(const std::string& name, const std::string& value);

// What exec accepts for a new program's strings together (its arguments and environment, each with its NUL,
// the program's path, and a pointer for each argument and entry), as the kernel computes it from the stack
// limit: a quarter of `stack_limit` (bytes, RLIM_INFINITY for none), at most 6 MiB and at least 128 KiB.
std::size_t exec_strings_limit(std::uint64_t stack_limit);
// The same under this process's soft RLIMIT_STACK, which workspaces inherit (neither tier sets its own).
std::size_t exec_strings_limit();

// Room kept below `exec_strings_limit()` for what is exec'd beside a workspace's command and environment and
// is not known at the open: the program's path as exec copies it, a keeper's or an init's own arguments, the
// entry a GPU grant adds.
inline constexpr std::size_t exec_strings_reserve = 16384;

// Why a workspace's command and environment ("NAME=value" entries) cannot be exec'd together (what they take,
// with `exec_strings_reserve`, is over `exec_strings_limit()`), or nothing when they can.
std::optional<std::string> exec_total_problem(const std::vector<std::string>& argv,
                                              const std::vector<std::string>& env);

}  // namespace wardend::sandbox
