#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/process.hpp"
#include "wardend/cli.hpp"
#include "wardend/init.hpp"
#include "wardend/start.hpp"

namespace {

// Descriptors 0, 1 and 2 must be valid before anything opens a file: a closed one would otherwise be
// handed out again and a log line could land in a socket or a state file.
void secure_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1) {
      int null = ::open("/dev/null", O_RDWR);
      if (null >= 0 && null != fd) {
        ::dup2(null, fd);
        ::close(null);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  secure_standard_descriptors();
  // A write to a closed pipe or socket must fail with EPIPE rather than end the daemon.
  ::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = wardend::cli::parse(args);
  if (!parsed.command) {
    std::fputs(parsed.text.c_str(), parsed.to_stderr ? stderr : stdout);
    return parsed.exit_status;
  }
  if (auto* init = std::get_if<wardend::cli::Init>(&*parsed.command)) {
    return wardend::run_init(std::move(init->command));
  }
  // Not for init above: a workspace's processes get the limits their configuration gives them.
  wardend::process::raise_open_file_limit();
  return wardend::run_main(std::move(*parsed.command));
}
