/*
 * Starts a program in a forked child with its standard output and error sent to two pipes, then
 * reads both pipes to their end and reaps the child. The constructor forks and execs. finish
 * drains and waits, then leaves the object with no child. The destructor kills and finishes any
 * child that finish has not already handled.
 */
#include "wardend/support/run_binary.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace wardend::testing {

RunningBinary::RunningBinary(const std::vector<std::string>& argv, Started how) {
  int out[2], err[2];
  // Close-on-exec keeps these pipe ends out of the executed program; the copies dup2 puts on 1 and
  // 2 do not carry the flag.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // Opened without O_CLOEXEC, so this descriptor survives execv.
    if (how.leak_descriptor) ::open("/dev/null", O_RDONLY);  // deliberately inheritable
    // An ignored disposition and a blocked signal mask both carry across execv, so the program
    // starts with them.
    if (how.hostile_signal_state) {
      ::signal(SIGPIPE, SIG_IGN);
      sigset_t set;
      ::sigemptyset(&set);
      ::sigaddset(&set, SIGUSR1);
      ::sigaddset(&set, SIGTERM);
      ::sigprocmask(SIG_BLOCK, &set, nullptr);
    }
    ::execv(args[0], args.data());
    ::_exit(126);
  }
  ::close(out[1]);
  ::close(err[1]);
  out_ = out[0];
  err_ = err[0];
}

RunningBinary::~RunningBinary() {
  // A positive pid means finish has not yet run; the child is killed so that the drain in finish
  // ends.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    finish();
  }
}

Finished RunningBinary::finish() {
  Finished done;
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  std::string* sinks[2] = {&done.out, &done.err};
  int open_ends = 2;
  // Both pipes are polled until each has hit end of file or an error; a retired pipe gets fd -1,
  // which poll skips.
  while (open_ends > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_ends;
      }
    }
  }
  out_ = err_ = -1;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Cleared so the destructor neither kills nor waits again.
  pid_ = -1;
  // A child ended by a signal keeps exit_code at -1.
  if (WIFEXITED(status)) done.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) done.signal = WTERMSIG(status);
  return done;
}

}  // namespace wardend::testing
