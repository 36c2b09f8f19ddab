#include "wardend/init.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include <fmt/format.h>

namespace wardend {

namespace {

// One line on stderr. A failed write is dropped: init must go on whatever happened to its stderr.
void say(std::string_view text) {
  std::string line = fmt::format("wardend init: {}\n", text);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string description(int errnum) {
  const char* desc = ::strerrordesc_np(errnum);
  return desc ? desc : fmt::format("Unknown error {}", errnum);
}

// "EPERM: Operation not permitted".
std::string symbolic_error(int errnum) {
  const char* name = ::strerrorname_np(errnum);
  return fmt::format("{}: {}", name ? name : fmt::format("E{}", errnum), description(errnum));
}

void say_start_failure(const std::string& program, int errnum) {
  say(fmt::format("could not start {}: {} (os error {})", program, description(errnum), errnum));
}

// Every signal is taken synchronously by the signal wait, except the ones that report a fault of init itself
// or stop it on terminal access.
sigset_t forwarded_signals() {
  sigset_t set;
  ::sigfillset(&set);
  for (int sig : {SIGFPE, SIGILL, SIGSEGV, SIGBUS, SIGABRT, SIGTRAP, SIGSYS, SIGTTIN, SIGTTOU}) {
    ::sigdelset(&set, sig);
  }
  return set;
}

// Starts the command; returns its process id, or -1 after writing the start message.
pid_t start_command(const std::vector<std::string>& words) {
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);

  // The child reports a failure to prepare or execute the command through this close-on-exec pipe: an
  // exec that succeeds closes it with nothing written.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    say_start_failure(words.front(), errno);
    return -1;
  }

  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    int err = 0;
    if (::signal(SIGPIPE, SIG_DFL) == SIG_ERR) err = errno;
    if (err == 0) err = clear_signal_mask();
    if (err == 0) {
      // Descriptors of init's own are not the command's business.
      ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      ::execvp(argv[0], argv.data());
      err = errno;
    }
    while (::write(report[1], &err, sizeof err) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  }

  int err = pid < 0 ? errno : 0;
  ::close(report[1]);
  if (pid > 0) {
    ssize_t n;
    do {
      n = ::read(report[0], &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof err)) err = 0;
    if (err != 0) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  ::close(report[0]);
  if (err != 0) {
    say_start_failure(words.front(), err);
    return -1;
  }
  return pid;
}

// The exit status a reaped child stands for, or -1 for a stop or continue report.
int status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

}  // namespace

int clear_signal_mask() noexcept {
  sigset_t empty;
  ::sigemptyset(&empty);
  return ::sigprocmask(SIG_SETMASK, &empty, nullptr) == 0 ? 0 : errno;
}

int run_init(std::vector<std::string> words) {
  if (words.empty()) {
    say("no command to run");
    return 127;
  }

  if (::getpid() != 1 && ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    say(fmt::format("could not become a child subreaper: {}", symbolic_error(errno)));
  }

  // An ignored SIGCHLD inherited from whoever started init would make the kernel reap the command behind
  // init's back, and its status would be lost.
  ::signal(SIGCHLD, SIG_DFL);

  // Blocked before the command starts, so that a signal arriving before the first wait stays pending for it.
  const sigset_t signals = forwarded_signals();
  if (::sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) {
    say(fmt::format("could not block signals: {}", symbolic_error(errno)));
    return 127;
  }

  const pid_t main_child = start_command(words);
  if (main_child < 0) return 127;

  for (;;) {
    bool main_gone = false;
    int result = 0;
    for (;;) {
      int wait_status = 0;
      pid_t pid = ::waitpid(-1, &wait_status, WNOHANG);
      if (pid > 0) {
        int status = status_of(wait_status);
        if (status >= 0 && pid == main_child) {
          result = status;
          main_gone = true;
        }
        continue;
      }
      if (pid == 0) break;
      if (errno == EINTR) continue;
      if (errno != ECHILD) say(fmt::format("waitpid failed: {}", symbolic_error(errno)));
      break;
    }
    if (main_gone) return result & 0xff;

    siginfo_t info;
    int sig = ::sigwaitinfo(&signals, &info);
    if (sig < 0) {
      if (errno != EINTR) say(fmt::format("waiting for signals failed: {}", symbolic_error(errno)));
      continue;
    }
    if (sig == SIGCHLD) continue;
    ::kill(main_child, sig);  // the command may have just ended: the next reaping pass finds it
  }
}

}  // namespace wardend
