// The drain of the containers' output, over plain pipes standing in for containers: what each log keeps, that
// the writers never stall, that the drain lets go of each pipe and log once its writers are gone, and that
// it is one thread however many containers there are.
#include "sandbox/oci/runtime_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace wardend::sandbox::oci {
namespace {

using testing::TempDir;

std::size_t entries(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// Whether any descriptor of this process is `what` (as /proc/self/fd names it).
bool holds_descriptor(const std::string& what) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    if (std::filesystem::read_symlink(entry.path(), ec).string() == what) return true;
  }
  return false;
}

// Polls `done` until it holds, for a generous while.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 6000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A stand-in container: the write end of a pipe whose read end and log went to the drain.
struct Container {
  int writer = -1;
  std::string pipe;  // "pipe:[inode]"
  std::filesystem::path log;

  Container(const std::filesystem::path& log_path, std::size_t cap) : log(log_path) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    struct stat st {};
    ::fstat(fds[1], &st);
    pipe = "pipe:[" + std::to_string(st.st_ino) + "]";
    writer = fds[1];
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    drain_output(fds[0], std::make_unique<RuntimeLog>(fd, cap));
  }
  Container(const Container&) = delete;
  ~Container() { end(); }

  bool write(const std::string& bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(writer, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  void end() {
    if (writer >= 0) ::close(writer);
    writer = -1;
  }
  // The drain has closed the pipe's read end and the log: nothing of this container is held any more.
  bool let_go() const { return !holds_descriptor(pipe) && !holds_descriptor(log.string()); }
};

// Past its cap the log ends with one note, and a writer of far more than the cap (more than a pipe holds)
// runs to its end: the rest is drained and dropped.
TEST(RuntimeLog, KeepsTheCapThenDropsTheRest) {
  constexpr std::size_t cap = 4096;
  const std::string note = "\n[output beyond 4096 bytes dropped]\n";
  struct Case {
    std::size_t written;
    std::size_t kept;
    bool noted;
  } cases[] = {{0, 0, false}, {100, 100, false}, {cap, cap, false}, {cap + 1, cap, true}, {64 * cap, cap, true},
               {4096 * cap, cap, true}};
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    std::string bytes(c.written, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
    Container container(dir / ("log-" + std::to_string(c.written)), cap);
    ASSERT_TRUE(container.write(bytes));
    container.end();
    ASSERT_TRUE(eventually([&] { return container.let_go(); }));
    EXPECT_EQ(file_text(container.log), bytes.substr(0, c.kept) + (c.noted ? note : ""));
  }
}

// The drain is one thread: as many with 256 containers as with one, and each container's output still reaches
// its own log.
TEST(RuntimeLog, OneThreadDrainsEveryContainer) {
  TempDir dir;
  std::vector<std::unique_ptr<Container>> containers;
  containers.push_back(std::make_unique<Container>(dir / "log-0", 1024));
  const std::size_t threads_with_one = entries("/proc/self/task");
  for (int i = 1; i < 256; ++i) containers.push_back(std::make_unique<Container>(dir / ("log-" + std::to_string(i)), 1024));
  EXPECT_EQ(entries("/proc/self/task"), threads_with_one);

  for (std::size_t i = 0; i < containers.size(); ++i) {
    ASSERT_TRUE(containers[i]->write("container " + std::to_string(i) + "\n"));
    containers[i]->end();
  }
  for (std::size_t i = 0; i < containers.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(eventually([&] { return containers[i]->let_go(); }));
    EXPECT_EQ(file_text(containers[i]->log), "container " + std::to_string(i) + "\n");
  }
}

}  // namespace
}  // namespace wardend::sandbox::oci
