// The local socket's peer check with a real second user: needs root to run the daemon side as "nobody".
#include "tunnel/local.hpp"

#include "base/async/runtime.hpp"
#include "base/log.hpp"
#include "support/data_client.hpp"
#include "support/temp_dir.hpp"
#include "support/require.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wardend::tunnel {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// The daemon side runs as an unprivileged user in a child process; this process (root) is "another user".
TEST(LocalSocketPeerCheck, AClientOfAnotherUserIsRefused) {
  // Returns without running anything when require reports that this process is not root.
  if (!testing::require(testing::root)) return;
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "TSan cannot follow a fork that starts threads";
#endif
  TempDir dir;
  auto data = dir.path() / "data";
  std::filesystem::create_directories(data);
  // 65534 serves as nobody's uid and gid; both directories are handed to it so that the child,
  // once it has dropped to that user, can create the socket in `data`.
  const uid_t nobody = 65534;
  ASSERT_EQ(::chown(dir.path().c_str(), nobody, nobody), 0);
  ASSERT_EQ(::chown(data.c_str(), nobody, nobody), 0);
  // ready: child to parent, once the socket is listening. done: parent to child, when the child
  // may stop. report: child to parent, carrying the refusal's log line.
  int ready[2], done[2], report[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  ASSERT_EQ(::pipe(report), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The gid is dropped before the uid, because once the process has become nobody it can no
    // longer change its gid; exit status 2 fails the check at the end.
    if (::setresgid(nobody, nobody, nobody) != 0 || ::setresuid(nobody, nobody, nobody) != 0) ::_exit(2);
    std::vector<std::string> lines;
    std::mutex m;
    wardend::log::Config config;
    config.colour = false;
    // Only lines that mention "another user" go down the report pipe, under a mutex because the
    // runtime below runs two threads.
    config.writer = [&](std::string_view line) {
      std::lock_guard lock(m);
      if (line.find("another user") != std::string_view::npos) {
        std::string out = std::string(line) + "\n";
        (void)!::write(report[1], out.data(), out.size());
      }
    };
    wardend::log::install(std::move(config));
    {
      async::Runtime rt(2);
      auto guard = start_local_socket(rt.executor(), data, DataPlaneContext{});
      (void)!::write(ready[1], "r", 1);
      char c;
      (void)!::read(done[0], &c, 1);  // the parent writes when it is done
      std::this_thread::sleep_for(200ms);
    }
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  {
    // This process stays root, so it is a peer of another user: the daemon side must close the
    // connection without writing a byte.
    Client root(data / "wardend.sock");
    ASSERT_TRUE(root.connected());
    root.open(workspace_id(1), "health");
    EXPECT_EQ(root.drain(), "") << "refused without a byte";
  }
  ::close(report[1]);
  std::string line;
  char buf[512];
  pollfd p{report[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, 20000) > 0) {
    ssize_t n = ::read(report[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  (void)!::write(done[1], "x", 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_NE(line.find("refusing a local connection from another user"), std::string::npos) << line;
  EXPECT_NE(line.find("peer_uid=0"), std::string::npos) << line;
  EXPECT_NE(line.find("owner_uid=65534"), std::string::npos) << line;
  // Exit status 0 means the child dropped its privileges and reached _exit(0) after its runtime
  // ended.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {ready[0], ready[1], done[0], done[1], report[0]}) ::close(fd);
}

}  // namespace
}  // namespace wardend::tunnel
