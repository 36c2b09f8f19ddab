#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/process.hpp"
#include "wardend/cli.hpp"
#include "wardend/init.hpp"
#include "wardend/run.hpp"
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

// SIGTERM, SIGINT and SIGHUP wait, blocked, from before the program's own first step (ahead of every constructor)
// until what handles them is in place: as the init of a PID namespace (a container's entrypoint) the daemon would
// otherwise lose one that comes first, since the kernel drops a signal that an init neither handles nor blocks.
void block_stop_signals_first(int /*argc*/, char** /*argv*/, char** /*envp*/) { wardend::block_stop_signals(); }
[[gnu::used, gnu::section(".preinit_array")]] void (*const block_stop_signals_at_start)(int, char**, char**) =
    block_stop_signals_first;

}  // namespace

int main(int argc, char** argv) {
  secure_standard_descriptors();
  // A write to a closed pipe or socket must fail with EPIPE rather than end the daemon.
  ::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = wardend::cli::parse(args);
  // `run` unblocks them once its handlers are in, and `init` waits for them with everything else it passes on;
  // every other command ends on them as any program does.
  if (!parsed.command || !(std::holds_alternative<wardend::cli::Run>(*parsed.command) ||
                           std::holds_alternative<wardend::cli::Init>(*parsed.command))) {
    wardend::unblock_stop_signals();
  }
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
