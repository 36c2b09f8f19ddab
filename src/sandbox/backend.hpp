// The workspace tier chosen once at start, the error every tier operation fails with, and the one dial
// operation the data plane needs from the sandbox.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "proto/control.hpp"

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

class ProcessBackend;

// The tier chosen once at start. Callers branch on `tier`; the container tier joins as a second alternative.
struct WorkspaceBackend {
  std::variant<std::shared_ptr<ProcessBackend>> tier;

  proto::IsolationTier isolation_tier() const;
  ProcessBackend* process() const;  // the process tier, else null
};

// A connected stream to the workspace's service port, or nothing when it cannot be reached (the reason,
// where there is one worth telling, has been logged). Runs on the calling coroutine's executor.
boost::asio::awaitable<std::optional<boost::asio::ip::tcp::socket>> dial_workspace(
    std::shared_ptr<const WorkspaceBackend> backend, Uuid workspace);

}  // namespace wardend::sandbox
