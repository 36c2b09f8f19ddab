// The local socket: "wardend.sock" in the data directory, the data-stream wire for clients of the daemon's
// own user on this machine. Three layers guard it: the directory is owner-only (0700), the socket file is
// owner-only (0600) from the moment it exists, and every connection's peer user must own the socket file.
#pragma once

#include "base/async/task.hpp"
#include "tunnel/data.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace wardend::tunnel {

inline constexpr std::size_t local_connection_cap = 64;
inline constexpr char local_socket_name[] = "wardend.sock";

// The socket's path as text (invalid bytes replaced by U+FFFD).
std::string local_socket_path(const std::filesystem::path& data_dir);

// Keeps the local socket served; releasing it stops accepting and removes the socket file. Connections
// already being served end on their own.
class LocalSocketGuard {
 public:
  LocalSocketGuard(std::filesystem::path socket_path, async::Task accept_task)
      : socket_path_(std::move(socket_path)), accept_task_(std::move(accept_task)) {}
  LocalSocketGuard(LocalSocketGuard&&) noexcept = default;
  LocalSocketGuard& operator=(LocalSocketGuard&&) noexcept = default;
  ~LocalSocketGuard();

  const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  std::filesystem::path socket_path_;
  async::Task accept_task_;
};

// Restricts the data directory, replaces a stale socket, binds, and starts the accept loop on `executor`'s
// runtime. Throws proto::TunnelError (Io) naming the step's I/O error.
LocalSocketGuard start_local_socket(const boost::asio::any_io_executor& executor,
                                    const std::filesystem::path& data_dir, DataPlaneContext context);

}  // namespace wardend::tunnel
