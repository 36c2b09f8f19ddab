#include "tunnel/local.hpp"

#include "base/async/semaphore.hpp"
#include "base/async/socket.hpp"
#include "base/async/time.hpp"
#include "tunnel/log_targets.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "proto/errors.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

namespace wardend::tunnel {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;
using proto::TunnelError;

namespace {


std::error_code last_error() { return {errno, std::system_category()}; }

std::string path_text(const std::filesystem::path& p) { return text::lossy_utf8(p.native()); }

// Creates the directory (and missing parents); the directory itself is made owner-only from the start.
void create_data_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) throw TunnelError::io(ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw TunnelError::io(last_error());
}

// Removes a socket left by an earlier run. Only a socket is ever removed: any other kind of file at the path
// stays, with a warning, and the bind that follows then fails.
void remove_stale_socket(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      log::warn(targets::local, "cannot remove the stale local socket",
                {{"error", last_error().message()}, {"path", path_text(path)}});
    }
    return;
  }
  if (!S_ISSOCK(st.st_mode)) {
    log::warn(targets::local, "cannot remove the stale local socket",
              {{"error", "not a socket; refusing to remove it"}, {"path", path_text(path)}});
    return;
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    log::warn(targets::local, "cannot remove the stale local socket",
              {{"error", last_error().message()}, {"path", path_text(path)}});
  }
}

// Pauses after failed accepts: the first is short, each further one twice the last, up to the cap. A daemon out
// of descriptors fails every accept while a connection is queued; retrying at a fixed short pause only burns
// CPU and floods the log until descriptors come back.
constexpr std::chrono::milliseconds first_accept_pause{100};
constexpr std::chrono::milliseconds max_accept_pause{2000};

// One run of failed accepts, said once as it begins and once, with its count, as accepting works again.
class AcceptFailures {
 public:
  // A failed accept: the pause before the next attempt.
  std::chrono::milliseconds failed(const boost::system::error_code& error) {
    if (count_ == 0) {
      log::warn(targets::local, "local socket accept failed; retrying with growing pauses until it works again",
                {{"error", error.message()}});
      pause_ = first_accept_pause;
    } else {
      pause_ = std::min(pause_ * 2, max_accept_pause);
    }
    ++count_;
    log::debug(targets::local, "local socket accept failed again",
               {{"error", error.message()}, {"failures", count_}, {"retry_in_ms", pause_.count()}});
    return pause_;
  }
  // An accept worked: the end of the run, if one was under way.
  void worked() {
    if (count_ == 0) return;
    log::info(targets::local, "local socket accepting again", {{"failed_accepts", count_}});
    count_ = 0;
  }

 private:
  std::uint64_t count_ = 0;
  std::chrono::milliseconds pause_{0};
};

awaitable<void> run_local_accept_loop(Local::acceptor acceptor, DataPlaneContext context, std::uint32_t owner_uid) {
  async::Semaphore limit(local_connection_cap);
  AcceptFailures failures;
  for (;;) {
    std::optional<Local::socket> connection;
    boost::system::error_code error;
    try {
      connection.emplace(co_await async::accept<Local>(acceptor));
    } catch (const boost::system::system_error& e) {
      if (async::is_cancellation(e)) throw;
      error = e.code();
    }
    if (!connection) {
      co_await async::sleep_for(failures.failed(error));
      continue;
    }
    failures.worked();

    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(connection->native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || len != sizeof peer) {
      std::string error = len != sizeof peer ? "unexpected credentials length" : last_error().message();
      log::warn(targets::local, "refusing a local connection with unreadable peer credentials", {{"error", error}});
      continue;
    }
    if (peer.uid != owner_uid) {
      log::warn(targets::local, "refusing a local connection from another user",
                {{"peer_uid", static_cast<std::uint32_t>(peer.uid)}, {"owner_uid", owner_uid}});
      continue;
    }
    auto permit = limit.try_acquire();
    if (!permit) {
      log::warn(targets::local, "refusing a local connection: at the concurrent-connection cap",
                {{"cap", local_connection_cap}});
      continue;
    }
    auto stream = std::make_unique<SocketStream<Local::socket>>(std::move(*connection));
    // Not owned: a connection outlives the accept loop and ends with its stream.
    async::Task::spawn(acceptor.get_executor(), serve_local_connection(std::move(stream), context, std::move(*permit)))
        .detach();
  }
}

}  // namespace

std::string local_socket_path(const std::filesystem::path& data_dir) { return path_text(data_dir / local_socket_name); }

LocalSocketGuard::~LocalSocketGuard() {
  if (!accept_task_) return;  // moved from
  accept_task_.abort();
  struct stat st {};
  if (::lstat(socket_path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(socket_path_.c_str());
}

LocalSocketGuard start_local_socket(const asio::any_io_executor& executor, const std::filesystem::path& data_dir,
                                    DataPlaneContext context) {
  create_data_dir(data_dir);
  if (::chmod(data_dir.c_str(), 0700) != 0) {
    log::warn(targets::local,
              "cannot restrict the daemon home to owner-only; the local socket's own 0600 mode and the per-connection "
              "peer-uid check still apply",
              {{"error", last_error().message()}, {"home", path_text(data_dir)}});
  }
  auto path = data_dir / local_socket_name;
  remove_stale_socket(path);

  std::optional<Local::acceptor> acceptor;
  try {
    // The socket's own mode is set before bind, so the file bind creates is 0600 from its first moment.
    acceptor.emplace(async::listen_on<Local>(executor, Local::endpoint(path.native()), [](int fd) {
      if (::fchmod(fd, 0600) != 0) async::detail::throw_errno("fchmod");
    }));
  } catch (const boost::system::system_error& e) {
    throw TunnelError::io(std::error_code(e.code()));
  }
  if (::chmod(path.c_str(), 0600) != 0) throw TunnelError::io(last_error());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw TunnelError::io(last_error());
  auto owner_uid = static_cast<std::uint32_t>(st.st_uid);

  log::info(targets::local, "serving the data plane on the local socket", {{"socket", path_text(path)}});
  auto task = async::Task::spawn(executor, run_local_accept_loop(std::move(*acceptor), std::move(context), owner_uid));
  return LocalSocketGuard(path, std::move(task));
}

}  // namespace wardend::tunnel
