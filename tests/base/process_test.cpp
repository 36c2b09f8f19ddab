#include "base/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>

#include <sys/wait.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/async/time.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "support/proc.hpp"
#include "support/coroutine.hpp"
#include "support/temp_dir.hpp"

namespace wardend::process {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::becomes_dead;
using testing::is_dead;
using testing::TempDir;

Command cmd(std::vector<std::string> argv) {
  Command command;
  command.argv = std::move(argv);
  return command;
}

Command sh(std::string script) { return cmd({"/bin/sh", "-c", std::move(script)}); }

void write_script(const std::filesystem::path& path, const std::string& body, mode_t mode) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
}

TEST(Process, TheSoftDescriptorLimitIsRaisedToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  int status = testing::in_child([&] {
    rlimit low{64, before.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return 2;
    if (process::raise_open_file_limit() != before.rlim_max) return 3;
    rlimit after{};
    ::getrlimit(RLIMIT_NOFILE, &after);
    return after.rlim_cur == before.rlim_max && after.rlim_max == before.rlim_max ? 0 : 4;
  });
  EXPECT_EQ(status, 0);
}

// A command under a keeper (a workspace) gets the soft limit this process started with, not the raised one; a
// process that never raised its limit passes its own on.
TEST(Process, AKeptCommandGetsTheDescriptorLimitThisProcessStartedWith) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_GT(before.rlim_max, 64u);
  int status = testing::in_child([&] {
    rlimit low{64, before.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return 2;
    Command command = sh("ulimit -Sn; ulimit -Hn");
    command.under_keeper = true;
    const std::string hard = before.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(before.rlim_max);
    if (output(command).out != "64\n" + hard + "\n") return 3;  // never raised: its own
    if (process::raise_open_file_limit() != before.rlim_max) return 4;
    std::string kept = output(command).out;
    if (kept != "64\n" + hard + "\n") {
      std::fprintf(stderr, "kept command's limits: %s\n", kept.c_str());
      return 5;
    }
    return 0;
  });
  EXPECT_EQ(status, 0);
}

// ps and top show a keeper by its own name, not by the path it was started from (/proc/self/exe).
TEST(Process, AKeeperGoesByItsOwnName) {
  Command command = sh("exec sleep 300");
  command.under_keeper = true;
  Child child = spawn(command);
  std::ifstream comm("/proc/" + std::to_string(child.pid()) + "/comm");
  std::string name;
  std::getline(comm, name);
  EXPECT_EQ(name, "wardend-keeper");
}

TEST(Process, ExplicitArgvEnvAndWorkingDirectory) {
  TempDir dir;
  Environment env;
  env.set("GREETING", "hello world");
  env.set("EMPTY", "");
  Command command = sh(R"sh(printf '%s|%s|%s|%s' "$GREETING" "${EMPTY-unset}" "${HOME-unset}" "$(pwd)"; echo oops >&2)sh");
  command.env = env;
  command.cwd = dir.path();
  Output result = output(command);
  EXPECT_TRUE(result.status.success());
  EXPECT_EQ(result.out, "hello world||unset|" + dir.path().string());
  EXPECT_EQ(result.err, "oops\n");
}

TEST(Process, InheritsTheEnvironmentWhenNoneIsGiven) {
  ::setenv("WARDEND_PROCESS_TEST_VAR", "inherited", 1);
  Output result = output(sh("printf %s \"$WARDEND_PROCESS_TEST_VAR\""));
  ::unsetenv("WARDEND_PROCESS_TEST_VAR");
  EXPECT_EQ(result.out, "inherited");
}

TEST(Process, ExitStatusesAndSignals) {
  struct Case {
    std::string script;
    ExitStatus expected;
    std::string described;
  } cases[] = {
      {"exit 0", {0, 0}, "exit status 0"},
      {"exit 3", {3, 0}, "exit status 3"},
      {"kill -TERM $$", {0, SIGTERM}, "killed by signal 15"},
  };
  for (bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "under a keeper" : "plain");
    for (const auto& c : cases) {
      Command command = sh(c.script);
      command.under_keeper = kept;
      ExitStatus status = spawn(command).wait();
      EXPECT_EQ(status, c.expected) << c.script;
      EXPECT_EQ(describe(status), c.described);
    }
  }
}

// Whatever the daemon did to its own signal state and descriptors, a child starts clean.
TEST(Process, ChildStartsWithDefaultSignalsEmptyMaskAndOnlyStdio) {
  sigset_t block, saved;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &saved), 0);
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  auto old_hup = ::signal(SIGHUP, SIG_IGN);
  TempDir dir;
  int leaked = ::open((dir / "leaked").c_str(), O_RDWR | O_CREAT, 0600);  // deliberately not close-on-exec

  Child child = spawn(cmd({"sleep", "300"}));

  ::signal(SIGPIPE, old_pipe);
  ::signal(SIGHUP, old_hup);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ::close(leaked);

  std::ifstream status("/proc/" + std::to_string(child.pid()) + "/status");
  std::string line, blocked, ignored;
  while (std::getline(status, line)) {
    if (line.starts_with("SigBlk:")) blocked = line.substr(7);
    if (line.starts_with("SigIgn:")) ignored = line.substr(7);
  }
  EXPECT_EQ(blocked, "\t0000000000000000");
  // The standard signals; glibc's posix_spawn keeps its two internal ones (32 and 33) ignored.
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & 0x7fffffffULL, 0u) << ignored;

  // The program may open files of its own; none of them is ours.
  std::set<std::string> targets;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(child.pid()) + "/fd")) {
    std::error_code ec;
    targets.insert(std::filesystem::read_symlink(entry.path(), ec).string());
  }
  EXPECT_FALSE(targets.contains((dir / "leaked").string()));
  child.kill(SIGKILL);
  EXPECT_EQ(child.wait().signal, SIGKILL);
}

TEST(Process, ProgramIsFoundOnTheSearchPathNeverOnTheChildsPath) {
  TempDir dir;
  write_script(dir / "hello-prog", "echo found", 0755);
  Environment env;
  env.set("PATH", dir.path().string());

  Command via_child_path = cmd({"hello-prog"});
  via_child_path.env = env;
  try {
    spawn(via_child_path);
    FAIL() << "the child's PATH chose the program";
  } catch (const fs::OsError& e) {
    EXPECT_EQ(e.errnum(), ENOENT);
  }

  Command via_search_path = via_child_path;
  via_search_path.search_path = "/nonexistent:" + dir.path().string();
  EXPECT_EQ(output(via_search_path).out, "found\n");
}

TEST(Process, FindProgram) {
  TempDir dir;
  std::filesystem::create_directories(dir / "a" / "tool");  // a directory of that name is skipped
  std::filesystem::create_directories(dir / "b");
  std::filesystem::create_directories(dir / "c");
  write_script(dir / "b" / "tool", "", 0644);  // not executable: skipped
  write_script(dir / "c" / "tool", "", 0755);
  std::string a = (dir / "a").string(), b = (dir / "b").string(), c = (dir / "c").string();

  struct Case {
    std::string name;
    std::string search;
    std::optional<std::filesystem::path> expected;
  } cases[] = {
      {"tool", a + ":" + b + ":" + c, dir / "c" / "tool"},
      {"tool", a + ":" + b, std::nullopt},
      {"tool", "", std::nullopt},
      {"tool", "relative/dir:" + c, dir / "c" / "tool"},
      {"./relative/x", "", std::filesystem::path("./relative/x")},
      {"/abs/never/checked", a, std::filesystem::path("/abs/never/checked")},
      {"", c, std::nullopt},
  };
  for (const auto& k : cases) EXPECT_EQ(find_program(k.name, k.search), k.expected) << k.name << " in " << k.search;

  // The working directory is never searched, not even through an empty or a "." entry.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir / "c");
  EXPECT_EQ(find_program("tool", ":.:" + a + ":"), std::nullopt);
  std::filesystem::current_path(cwd);
}

TEST(Process, SpawnFailuresCarryTheOsError) {
  Command elsewhere = cmd({"/bin/true"});
  elsewhere.cwd = "/nonexistent/dir";
  struct Case {
    Command command;
    int errnum;
  } cases[] = {
      {cmd({"no-such-program-anywhere"}), ENOENT},
      {elsewhere, ENOENT},
      {cmd({}), EINVAL},
  };
  for (const auto& c : cases) {
    try {
      spawn(c.command);
      ADD_FAILURE() << "spawned";
    } catch (const fs::OsError& e) {
      EXPECT_EQ(e.errnum(), c.errnum) << e.what();
    }
  }
}

// A child in its own group, with a grandchild; returns the grandchild's pid.
pid_t start_tree(Child& child) {
  int out = child.take_stdout();
  std::string text;
  char c;
  while (::read(out, &c, 1) == 1 && c != '\n') text += c;
  ::close(out);
  return static_cast<pid_t>(std::stol(text));
}

Command tree_command() {
  Command command = sh("sleep 300 & echo $!; wait");
  command.new_process_group = true;
  command.out = Stdio::pipe;
  return command;
}

TEST(Process, KillGroupReachesTheWholeTree) {
  Child child = spawn(tree_command());
  EXPECT_EQ(::getpgid(child.pid()), child.pid());
  pid_t grandchild = start_tree(child);
  EXPECT_FALSE(is_dead(grandchild));
  child.kill_group(SIGKILL);
  EXPECT_EQ(child.wait().signal, SIGKILL);
  EXPECT_TRUE(becomes_dead(grandchild));
  child.kill_group(SIGKILL);  // reaped: nothing is signalled, nothing fails
}

TEST(Process, DroppingAHandleKillsTheTree) {
  pid_t leader, grandchild;
  {
    Child child = spawn(tree_command());
    leader = child.pid();
    grandchild = start_tree(child);
  }
  EXPECT_TRUE(becomes_dead(grandchild));
  EXPECT_TRUE(becomes_dead(leader));
}

// The pids a kept tree printed, one a line, `n` of them.
std::vector<pid_t> printed_pids(Child& child, std::size_t n) {
  int out = child.take_stdout();
  std::vector<pid_t> pids;
  std::string text;
  char c;
  while (pids.size() < n && ::read(out, &c, 1) == 1) {
    if (c != '\n') {
      text += c;
      continue;
    }
    pids.push_back(static_cast<pid_t>(std::stol(text)));
    text.clear();
  }
  ::close(out);
  return pids;
}

// A command under a keeper that forks a helper in its own group and one that leaves group and session.
Command kept_tree_command(const std::string& then = "wait") {
  Command command = sh("sleep 300 & echo $!; setsid sleep 300 & echo $!; " + then);
  command.under_keeper = true;
  command.out = Stdio::pipe;
  return command;
}

// Whatever group or session its parts moved to, a kept tree ends with its handle: killed or dropped.
TEST(Process, AKeptTreeEndsWithItsHandle) {
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "the handle dropped" : "SIGKILL through the handle");
    std::vector<pid_t> pids;
    pid_t keeper = 0;
    {
      Child child = spawn(kept_tree_command());
      keeper = child.pid();
      pids = printed_pids(child, 2);
      ASSERT_EQ(pids.size(), 2u);
      for (int i = 0; i < 1000 && ::getsid(pids[1]) == ::getsid(pids[0]); ++i) std::this_thread::sleep_for(10ms);
      EXPECT_NE(::getsid(pids[1]), ::getsid(pids[0])) << "the second helper did not leave the session";
      for (pid_t pid : pids) EXPECT_FALSE(is_dead(pid));
      if (!drop) {
        child.kill(SIGKILL);
        EXPECT_EQ(child.wait().signal, SIGKILL);
      }
    }
    for (pid_t pid : pids) EXPECT_TRUE(becomes_dead(pid)) << pid;
    EXPECT_TRUE(becomes_dead(keeper));
  }
}

// A command that ended by itself while something it started runs on: the keeper stays, as that process's
// parent, until it ends too, and then ends with the command's status.
TEST(Process, AKeeperOutlivesItsCommandUntilNothingIsLeftBelowIt) {
  Command command = sh("sleep 300 & echo $!; exit 4");
  command.under_keeper = true;
  command.out = Stdio::pipe;
  Child child = spawn(command);
  auto pids = printed_pids(child, 1);
  ASSERT_EQ(pids.size(), 1u);
  pid_t parent = 0;
  for (int i = 0; i < 1000 && parent != child.pid(); ++i) {  // handed to the keeper once the shell has ended
    std::ifstream stat("/proc/" + std::to_string(pids[0]) + "/stat");
    std::string line;
    std::getline(stat, line);
    char state = 0;
    std::sscanf(line.c_str() + line.rfind(')') + 1, " %c %d", &state, &parent);
    if (parent != child.pid()) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(parent, child.pid());
  EXPECT_FALSE(child.try_wait());
  ::kill(pids[0], SIGKILL);
  EXPECT_EQ(child.wait(), (ExitStatus{4, 0}));
}

// The numbers listed one a line in `file` so far, and whether a line "ready" came after them.
std::pair<std::vector<pid_t>, bool> listed_pids(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<pid_t> pids;
  bool ready = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "ready") {
      ready = true;
    } else if (!line.empty()) {
      pids.push_back(static_cast<pid_t>(std::stol(line)));
    }
  }
  return {pids, ready};
}

// A tree whose command has ended by itself is still ended whole with its handle, however deep it is and however
// busy it keeps the keeper with ends of its own: the keeper must neither wait for a quiet moment before it kills
// what it holds nor take the tree a level at a time. Each level of a chain is the parent of the next; the last
// sleeps, or keeps orphaning short-lived processes, whose ends reach the keeper all the time.
TEST(Process, AKeptTreeWhoseCommandHasEndedEndsWholeWithItsHandle) {
  struct Case {
    const char* name;
    int depth;
    const char* mode;
  } cases[] = {
      {"200 deep in the command's group", 200, "quiet"},
      {"20 deep in the command's group, busy", 20, "busy"},
      {"20 deep, each level in a session of its own, busy", 20, "apart-busy"},
  };
  TempDir dir;
  const auto chain = dir / "chain";
  write_script(chain, R"sh(echo $$ >> "$1"
if [ "$2" -gt 0 ]; then
  case "$3" in
    apart*) setsid "$0" "$1" $(($2 - 1)) "$3" & ;;
    *) "$0" "$1" $(($2 - 1)) "$3" & ;;
  esac
  wait
  exit
fi
echo ready >> "$1"
case "$3" in
  *busy) while :; do (: &); done ;;
  *) exec sleep 300 ;;
esac)sh",
               0755);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto list = dir / (std::string(c.mode) + ".pids");
    // The command lists itself first, starts the chain and ends.
    Command command = sh(fmt::format("echo $$ >> {0}; {1} {0} {2} {3} &", list.native(), chain.native(), c.depth, c.mode));
    command.under_keeper = true;
    Child child = spawn(command);
    auto [pids, ready] = listed_pids(list);
    for (int i = 0; i < 6000 && !ready; ++i) {
      std::this_thread::sleep_for(10ms);
      std::tie(pids, ready) = listed_pids(list);
    }
    ASSERT_TRUE(ready) << "the chain was not built";
    ASSERT_EQ(pids.size(), static_cast<std::size_t>(c.depth) + 2);
    const pid_t leader = pids.front();
    EXPECT_TRUE(becomes_dead(leader)) << "the command did not end";
    if (std::string_view(c.mode).starts_with("apart")) {
      EXPECT_NE(::getsid(pids.back()), leader);
    } else {
      EXPECT_EQ(::getpgid(pids.back()), leader) << "the chain's last level is not in the command's group";
    }
    EXPECT_FALSE(child.try_wait()) << "the keeper ended while the chain runs";

    child.kill(SIGKILL);
    std::optional<ExitStatus> ended;
    for (int i = 0; i < 6000 && !(ended = child.try_wait()); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ended) << "the keeper is still ending the tree";
    if (!ended) {
      for (pid_t pid : pids) ::kill(pid, SIGKILL);
      ended = child.wait();
    }
    for (std::size_t i = 1; i < pids.size(); ++i) EXPECT_TRUE(is_dead(pids[i])) << "level " << i - 1;
  }
}

// A keeper's handle tells a keeper killed from outside (by its own command here) from one that ended on its own
// terms, whether its command ended by itself or the handle ended it.
TEST(Process, AKeepersHandleTellsWhetherTheKeeperWasKilled) {
  struct Case {
    const char* name;
    const char* script;
    bool kill_through_handle;
    bool killed;
  } cases[] = {
      {"the command ends by itself", "exit 3", false, false},
      {"the handle ends it", "sleep 300", true, false},
      {"the command kills its keeper", "kill -9 $PPID", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Command command = sh(c.script);
    command.under_keeper = true;
    Child child = spawn(command);
    if (c.kill_through_handle) {
      EXPECT_EQ(child.keeper_killed(), std::nullopt) << "the keeper still runs";
      child.kill(SIGKILL);
    }
    child.wait();
    EXPECT_EQ(child.keeper_killed(), std::optional<bool>(c.killed));
    EXPECT_EQ(child.keeper_killed(), std::optional<bool>(c.killed)) << "asked again";
  }
}

// The pids a file holds once it is there.
std::vector<pid_t> pids_from(const std::filesystem::path& file) {
  std::vector<pid_t> out;
  for (int i = 0; i < 20000 && out.empty(); ++i) {
    std::ifstream in(file);
    for (pid_t pid = 0; in >> pid;) out.push_back(pid);
    if (out.empty()) std::this_thread::sleep_for(1ms);
  }
  return out;
}

// What a subreaper was handed is found by what it carries, by every holder at once: a look that another holder
// holds the process through is never read as "not carried", a process below an unspawned child is in the whole
// tree (and taken and killed from there, though it is no child), while a process with an empty environment, one
// without the entry and a spawned child with it are not taken, and what that child started is not in the tree.
TEST(Process, HandedOverProcessesAreTakenByWhatTheyCarryWhoeverElseHoldsThem) {
  ASSERT_TRUE(become_child_subreaper());
  TempDir dir;
  const std::string mark = "WARDEND_TEST_MARK=m";
  const auto file = [&](const char* name) { return dir.path() / name; };
  // Hands over P (carrying the mark, with a child C that carries it too), E (an empty environment) and L (no mark).
  Command handing = sh(fmt::format(
      "{0} sh -c 'sleep 300 & echo $! > {1}; exec sleep 300' & echo $! > {2}; "
      "env -i /bin/sleep 300 & echo $! > {3}; sleep 300 & echo $! > {4}",
      mark, file("c").native(), file("p").native(), file("e").native(), file("l").native()));
  Command spawned = sh("sleep 300 & echo $! > " + file("s").native() + "; wait");
  spawned.env = Environment::inherited();
  spawned.env->set("WARDEND_TEST_MARK", "m");
  Child kept = spawn(spawned);
  const pid_t below_spawned = pids_from(file("s")).at(0);
  spawn(handing).wait();
  const pid_t p = pids_from(file("p")).at(0), c = pids_from(file("c")).at(0), e = pids_from(file("e")).at(0),
              l = pids_from(file("l")).at(0);
  const std::set<pid_t> handed{p, e, l};
  for (pid_t pid : handed) EXPECT_EQ(stat_of(pid)->parent, ::getpid());

  auto children = unspawned_children();
  auto tree = unspawned_tree();
  EXPECT_EQ(std::set<pid_t>(children.begin(), children.end()), handed);
  EXPECT_EQ(std::set<pid_t>(tree.begin(), tree.end()), (std::set<pid_t>{p, c, e, l}));

  using Look = Adopted::Look;
  // Each of them may still be replacing its shell by sleep, which a look tells apart and leaves to the next one.
  const auto take = [&](pid_t pid) {
    auto taken = Adopted::take(pid, mark);
    for (int i = 0; i < 10000 && taken.first == Look::unsure; ++i) {
      std::this_thread::sleep_for(1ms);
      taken = Adopted::take(pid, mark);
    }
    return taken;
  };
  auto [first_look, first] = take(p);
  ASSERT_EQ(first_look, Look::carries);
  auto [second_look, second] = take(p);
  EXPECT_EQ(second_look, Look::carries) << "a process another holder holds read as not carrying the mark";
  for (pid_t pid : {l, kept.pid()}) {
    SCOPED_TRACE(pid);
    auto [look, adopted] = take(pid);
    EXPECT_EQ(look, Look::lacks);
    EXPECT_FALSE(adopted.has_value());
  }
  // An empty environment reads as such, at one address look after look: what tells it from one being laid out.
  // (Until `env -i` has become sleep, the process is env, with the shell's environment.)
  unsigned long long empty_at = 0, again_at = 0;
  auto [empty_look, empty] = Adopted::take(e, mark, &empty_at);
  for (int i = 0; i < 10000 && empty_look != Look::empty; ++i) {
    std::this_thread::sleep_for(1ms);
    std::tie(empty_look, empty) = Adopted::take(e, mark, &empty_at);
  }
  EXPECT_EQ(empty_look, Look::empty);
  EXPECT_FALSE(empty.has_value());
  EXPECT_EQ(Adopted::take(e, mark, &again_at).first, Look::empty);
  EXPECT_NE(empty_at, 0u);
  EXPECT_EQ(again_at, empty_at);
  auto [below_look, below] = take(c);
  ASSERT_EQ(below_look, Look::carries);
  below->kill();
  first->kill();
  const auto ends = [](Adopted& adopted) {
    for (int i = 0; i < 10000; ++i) {
      if (adopted.ended()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  EXPECT_TRUE(ends(*below));
  EXPECT_TRUE(ends(*first));
  EXPECT_TRUE(second->ended()) << "reaped by the first holder";

  for (pid_t pid : {e, l}) ::kill(pid, SIGKILL);
  for (pid_t pid : {c, e, l}) ::waitpid(pid, nullptr, 0);
  ::kill(below_spawned, SIGKILL);
}

// A handed-over process whose main thread has ended runs on in its other thread: its leader reads as a zombie
// with no environment of its own, yet it is taken by what that thread's environment carries (and one without the
// mark is not), the kill ends the whole process, and it has ended only once its last thread has.
TEST(Process, AProcessWhoseMainThreadEndedIsJudgedByTheThreadThatRuns) {
  ASSERT_TRUE(become_child_subreaper());
  TempDir dir;
  const std::string mark = "WARDEND_TEST_MARK=t";
  const auto marked = dir.path() / "marked", unmarked = dir.path() / "unmarked";
  spawn(sh(fmt::format("exec </dev/null >/dev/null 2>&1; {0} {1} & echo $! > {2}; {1} & echo $! > {3}", mark,
                       MAIN_THREAD_EXITS_BINARY,
                       marked.native(), unmarked.native())))
      .wait();
  const pid_t with = pids_from(marked).at(0), without = pids_from(unmarked).at(0);
  for (pid_t pid : {with, without}) {
    const auto leader_ended = [&] {
      auto stat = stat_of(pid);
      return stat && stat->state == 'Z';
    };
    for (int i = 0; i < 10000 && !leader_ended(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(leader_ended()) << pid;
    ASSERT_TRUE(testing::runs(pid)) << "its other thread has ended too";
  }
  auto [look, adopted] = Adopted::take(with, mark);
  ASSERT_EQ(look, Adopted::Look::carries) << "a process read by its ended main thread alone";
  auto [other_look, other] = Adopted::take(without, mark);
  EXPECT_EQ(other_look, Adopted::Look::lacks);
  EXPECT_FALSE(adopted->ended()) << "a process whose main thread ended taken as ended";
  adopted->kill();
  bool ended = false;
  for (int i = 0; i < 10000 && !(ended = adopted->ended()); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(ended);
  EXPECT_FALSE(stat_of(with)) << "not reaped";
  EXPECT_TRUE(testing::runs(without)) << "the kill reached a process it was not sent to";
  // An unreaped child of this process, so its pid still names it while the pidfd is taken.
  EXPECT_TRUE(testing::Pidfd(without).signal(SIGKILL));
  ::waitpid(without, nullptr, 0);
}

// A process that keeps replacing its program, with a wide environment (which an exec takes a while to lay out)
// whose mark comes last, is read in every state an exec passes through, looked at back to back: never as lacking
// the mark: between two programs it is unsure, and while its new environment is laid out it is empty. Once
// killed it has ended.
TEST(Process, AProcessReplacingItsProgramIsNeverReadAsLackingTheMark) {
  ASSERT_TRUE(become_child_subreaper());
  TempDir dir;
  const std::string mark = "WARDEND_TEST_MARK=x";
  const auto file = dir.path() / "looper";
  spawn(sh(fmt::format("exec </dev/null >/dev/null 2>&1; {} {} 20000 & echo $! > {}", mark, EXEC_LOOP_BINARY,
                       file.native())))
      .wait();
  const pid_t looper = pids_from(file).at(0);
  testing::StartedProcesses started;  // however the test ends, the looper does too
  started.hold(looper);
  // Counted from the first look that finds the mark: until the shell's fork has become the looper, it rightly
  // lacks it.
  std::optional<Adopted> taken;
  for (int i = 0; i < 10000 && !taken; ++i) {
    taken = Adopted::take(looper, mark).second;
    if (!taken) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(taken.has_value()) << "the looper never carried the mark";
  std::map<Adopted::Look, int> looks;
  for (int i = 0; i < 3000; ++i) {
    ++looks[Adopted::take(looper, mark).first];
  }
  EXPECT_EQ(looks[Adopted::Look::lacks], 0) << "carries " << looks[Adopted::Look::carries] << ", unsure "
                                            << looks[Adopted::Look::unsure] << ", empty "
                                            << looks[Adopted::Look::empty];
  EXPECT_GT(looks[Adopted::Look::carries], 0);
  EXPECT_GT(looks[Adopted::Look::empty] + looks[Adopted::Look::unsure], 0) << "never caught mid-exec";
  taken->kill();
  bool ended = false;
  for (int i = 0; i < 10000 && !(ended = taken->ended()); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(ended);
}

// An exec sets where the new program's environment starts and ends to one address, where it has already copied the
// environment's strings, and only then moves the end past them: a look in between finds the environment empty,
// at the same address look after look when programs are laid out at the same addresses (address-space
// randomisation off). The strings there tell the two apart. Staged with programs run with no environment: one
// started under a name that is the mark itself (the kernel copies that name just past the environment, where an
// exec in progress has the environment's first entry) reads as carrying it, one started under another name as
// empty, at one address look after look.
TEST(Process, AnEmptyEnvironmentIsToldFromOneBeingLaidOutByWhatLiesWhereItStarts) {
  ASSERT_TRUE(become_child_subreaper());
  TempDir dir;
  const std::string mark = "WARDEND_TEST_MARK=laid";
  std::filesystem::create_symlink("/bin/sleep", dir.path() / mark);
  std::filesystem::create_symlink("/bin/sleep", dir.path() / "plain");
  const auto file = [&](const char* name) { return dir.path() / name; };
  // Python's execve takes the name as it is: relative, no search along PATH.
  spawn(sh(fmt::format("exec </dev/null >/dev/null 2>&1; cd {0}; "
                       "for name in {1} plain; do env -i /usr/bin/python3 -c "
                       "'import os, sys; os.execve(sys.argv[1], [\"sleep\", \"300\"], {{}})' \"$name\" & "
                       "echo $! >> {2}; done",
                       dir.path().native(), mark, file("pids").native())))
      .wait();
  const auto pids = pids_from(file("pids"));
  ASSERT_EQ(pids.size(), 2u);
  testing::StartedProcesses started;
  for (pid_t pid : pids) started.hold(pid);
  // Until python has become sleep it rightly lacks the mark: the look that counts is once it is sleep.
  const auto is_sleep = [](pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name == "WARDEND_TEST_MA" || name == "plain";
  };
  for (pid_t pid : pids) {
    bool became = false;
    for (int i = 0; i < 10000 && !(became = is_sleep(pid)); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(became) << pid;
  }
  // Its name is set before its exec is through: until it is, a look is unsure.
  unsigned long long empty_at = 0, again_at = 0;
  const auto take = [&](pid_t pid) {
    auto taken = Adopted::take(pid, mark, &empty_at);
    for (int i = 0; i < 10000 && taken.first == Adopted::Look::unsure; ++i) {
      std::this_thread::sleep_for(1ms);
      taken = Adopted::take(pid, mark, &empty_at);
    }
    return taken;
  };
  auto [named_look, named] = take(pids[0]);
  EXPECT_EQ(named_look, Adopted::Look::carries) << "an empty environment with the mark where it starts";
  auto [plain_look, plain] = take(pids[1]);
  EXPECT_EQ(plain_look, Adopted::Look::empty);
  EXPECT_EQ(Adopted::take(pids[1], mark, &again_at).first, Adopted::Look::empty);
  EXPECT_EQ(again_at, empty_at);
  EXPECT_NE(empty_at, 0u);
  named.reset();
  plain.reset();
  started.kill_all();
  for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
}

// Signals other than SIGKILL go to the command's group, and the command starts with nothing blocked even though
// its keeper blocks everything.
TEST(Process, AKeeperPassesSignalsOnAndItsCommandStartsClean) {
  for (bool group : {false, true}) {
    SCOPED_TRACE(group ? "kill_group" : "kill");
    // The mask is read from outside, off the command itself once it is sleep: a shell's own mask is not what
    // it was started with (dash blocks every signal around its waits for children).
    Command command = sh("echo $$; exec sleep 300");
    command.under_keeper = true;
    command.out = Stdio::pipe;
    Child child = spawn(command);
    auto pids = printed_pids(child, 1);
    ASSERT_EQ(pids.size(), 1u);
    const std::string proc = "/proc/" + std::to_string(pids[0]);
    std::string comm;
    for (int i = 0; i < 1000 && comm != "sleep"; ++i) {
      std::ifstream(proc + "/comm") >> comm;
      if (comm != "sleep") std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(comm, "sleep");
    std::ifstream status(proc + "/status");
    std::string line;
    while (std::getline(status, line) && !line.starts_with("SigBlk:")) {
    }
    EXPECT_EQ(line, "SigBlk:\t0000000000000000");
    if (group) {
      child.kill_group(SIGTERM);
    } else {
      child.kill(SIGTERM);
    }
    EXPECT_EQ(child.wait(), (ExitStatus{0, SIGTERM}));
  }
}

TEST(Process, AKeptCommandThatCannotBeExecutedFailsTheSpawn) {
  TempDir dir;
  std::ofstream(dir / "not-executable") << "#!/bin/sh\n";
  Command command = cmd({(dir / "not-executable").native()});
  command.under_keeper = true;
  try {
    spawn(command);
    ADD_FAILURE() << "spawned";
  } catch (const fs::OsError& e) {
    EXPECT_EQ(e.errnum(), EACCES) << e.what();
  }
}

TEST(Process, AsyncWaitReapsWithoutBlocking) {
  Child child = spawn(sh("exit 7"));
  ExitStatus status = testing::run_coroutine([&]() -> asio::awaitable<ExitStatus> { co_return co_await child.async_wait(); }());
  EXPECT_EQ(status.code, 7);
  EXPECT_EQ(child.status(), status);
}

TEST(Process, CancelledAsyncWaitLeavesTheChildRunning) {
  Child child = spawn(cmd({"sleep", "300"}));
  bool timer_won = testing::run_coroutine([&]() -> asio::awaitable<bool> {
    auto exited = co_await async::within(20ms, child.async_wait());
    co_return !exited;
  }());
  EXPECT_TRUE(timer_won);
  EXPECT_FALSE(child.try_wait());
  child.kill(SIGKILL);
  EXPECT_EQ(child.wait().signal, SIGKILL);
}

TEST(Process, AsyncOutputCollectsBothStreamsUpToTheCap) {
  Output result = testing::run_coroutine(async_output(sh("head -c 100000 /dev/zero; printf err >&2; exit 4"), 1000));
  EXPECT_EQ(result.out, std::string(1000, '\0'));
  EXPECT_EQ(result.err, "err");
  EXPECT_EQ(result.status.code, 4);
}

TEST(Process, CancellingAsyncOutputKillsTheChild) {
  TempDir dir;
  auto pidfile = dir / "pid";
  testing::run_coroutine([&]() -> asio::awaitable<void> {
    auto output = async_output(sh("echo $$ > " + pidfile.string() + "; exec sleep 300"));
    auto finished = co_await async::within(100ms, std::move(output));
    EXPECT_FALSE(finished);
  }());
  std::ifstream in(pidfile);
  pid_t pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(becomes_dead(pid));
}

Invocation invocation(std::vector<std::string> argv, std::optional<std::string> input = std::nullopt,
                      std::size_t cap = 1 << 20) {
  Invocation made;
  made.argv = std::move(argv);
  made.input = std::move(input);
  made.cap = cap;
  return made;
}

// The one runner of helper programs: every outcome but a cancellation is a value.
TEST(Process, RunGivesEveryOutcomeAsAValue) {
  const std::string big(300000, 'x');  // several pipe buffers: fed while the echo is read, or both sides stall
  struct Case {
    const char* name;
    Invocation invocation;
    std::optional<std::string> out;  // absent: the run comes to no end
    int code = 0;
    std::string err;
    RunStep step = RunStep::spawn;
    std::string failure;  // a part of the failure text
  };
  const Case cases[] = {
      {"status and both outputs", invocation({"/bin/sh", "-c", "printf out; printf ' err\n' >&2; exit 3"}), "out", 3,
       " err\n", RunStep::spawn, ""},
      {"input fed while the output is read", invocation({"cat"}, big), big, 0, "", RunStep::spawn, ""},
      {"without input, standard input is empty", invocation({"cat"}), "", 0, "", RunStep::spawn, ""},
      {"output past the cap is read and dropped",
       invocation({"/bin/sh", "-c", "head -c 100000 /dev/zero; head -c 5000 /dev/zero >&2"}, std::nullopt, 1000),
       std::string(1000, '\0'), 0, std::string(1000, '\0'), RunStep::spawn, ""},
      {"a missing program", invocation({"/nonexistent/wardend-helper"}), std::nullopt, 0, "", RunStep::spawn,
       "(os error 2)"},
      {"input the program never reads", invocation({"true"}, std::string(4 << 20, 'x')), std::nullopt, 0, "",
       RunStep::write, "(os error 32)"},
  };
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);  // as the daemon has it
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ran = testing::run_coroutine(async::within(60s, run(c.invocation)));
    ASSERT_TRUE(ran) << "the run did not end";
    if (!c.out) {
      EXPECT_FALSE(ran->output);
      EXPECT_FALSE(ran->succeeded());
      EXPECT_EQ(ran->failed_step, c.step);
      EXPECT_NE(ran->failure.find(c.failure), std::string::npos) << ran->failure;
      EXPECT_EQ(ran->detail(), ran->failure);
      continue;
    }
    ASSERT_TRUE(ran->output) << ran->failure;
    EXPECT_EQ(ran->output->out, *c.out);
    EXPECT_EQ(ran->output->err, c.err);
    EXPECT_EQ(ran->output->status.code, c.code);
    EXPECT_EQ(ran->succeeded(), c.code == 0);
    EXPECT_TRUE(ran->failure.empty());
    EXPECT_EQ(ran->detail(), std::string(text::trim_unicode_space(c.err)));
  }
  ::signal(SIGPIPE, old_pipe);
}

// A cancelled run is not turned into a value: the cancellation reaches the caller and the program is killed.
TEST(Process, ACancelledRunPassesTheCancellationOnAndKillsTheProgram) {
  TempDir dir;
  const auto pidfile = dir / "pid";
  const std::string script =
      fmt::format("echo $$ > {0}.part && mv {0}.part {0} && exec sleep 300", pidfile.string());
  asio::io_context io;
  asio::cancellation_signal cancel;
  Invocation sleeper = invocation({"/bin/sh", "-c", script});
  auto ran = asio::co_spawn(io, run(std::move(sleeper)),
                            asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  pid_t pid = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (pid == 0 && std::chrono::steady_clock::now() < deadline) {
    io.run_for(20ms);
    std::ifstream(pidfile) >> pid;
  }
  ASSERT_GT(pid, 0) << "the program never started";
  cancel.emit(asio::cancellation_type::terminal);
  io.run();
  try {
    ran.get();
    ADD_FAILURE() << "a cancelled run gave a value";
  } catch (const boost::system::system_error& e) {
    EXPECT_TRUE(async::is_cancellation(e)) << e.what();
  }
  EXPECT_TRUE(becomes_dead(pid));
}

TEST(Process, StandardStreamsIntoAGivenDescriptor) {
  TempDir dir;
  auto log = dir / "runtime.log";
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  int second = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(second, 0);
  Command command = sh("echo out; echo err >&2; ls /proc/self/fd | wc -l >&2");
  command.in = Stdio::null;
  command.out = Stdio::descriptor;
  command.out_fd = fd;
  command.err = Stdio::descriptor;
  command.err_fd = second;
  EXPECT_TRUE(spawn(command).wait().success());
  // The caller's descriptors stay open and its own.
  EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ::close(fd);
  ::close(second);
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // 0, 1, 2 and the descriptor `ls` reads /proc/self/fd through: nothing of ours leaked past the wiring.
  EXPECT_EQ(text, "out\nerr\n4\n");

  for (int bad : {-1, 1}) {
    SCOPED_TRACE(bad);
    Command wrong = sh("true");
    wrong.out = Stdio::descriptor;
    wrong.out_fd = bad;
    try {
      spawn(wrong);
      ADD_FAILURE() << "spawned";
    } catch (const fs::OsError& e) {
      EXPECT_EQ(e.errnum(), EBADF);
    }
  }
}

// True while `pid` is our child that has not been reaped yet (running or a zombie).
bool unreaped_child(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

TEST(Process, BackgroundOutputOutlivesAWaiterThatGaveUpAndIsReapedUnwaited) {
  TempDir dir;
  auto release = dir / "release";
  pid_t pid = -1;
  bool alive_after_deadline = false;
  bool gave_up = false;
  testing::run_coroutine([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto run = BackgroundOutput::start(
        executor, sh("echo started; while [ ! -e " + release.string() + " ]; do sleep 0.05; done; echo done >&2; exit 3"));
    pid = run->pid();
    auto first = co_await BackgroundOutput::wait_until(run, std::chrono::steady_clock::now() + 200ms);
    gave_up = !first.has_value();
    alive_after_deadline = !is_dead(pid) && !run->finished();
    std::ofstream(release).put('x');
    // Nobody waits from here on: the collecting task still reaps the child once it ends.
  }());
  EXPECT_TRUE(gave_up);
  EXPECT_TRUE(alive_after_deadline);
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(unreaped_child(pid));
}

TEST(Process, BackgroundOutputServesEveryWaiter) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<Output> outputs = testing::run_coroutine([&]() -> asio::awaitable<std::vector<Output>> {
    auto executor = co_await asio::this_coro::executor;
    auto run = BackgroundOutput::start(executor, sh("sleep 0.2; printf out; printf err >&2; exit 3"));
    auto forever = std::chrono::steady_clock::time_point::max();
    auto both = co_await (BackgroundOutput::wait_until(run, forever) && BackgroundOutput::wait_until(run, forever));
    auto again = co_await BackgroundOutput::wait_until(run, forever);
    std::vector<Output> all;
    all.push_back(*std::get<0>(both));
    all.push_back(*std::get<1>(both));
    all.push_back(*again);
    co_return all;
  }());
  for (const Output& o : outputs) {
    EXPECT_EQ(o.status.code, 3);
    EXPECT_EQ(o.out, "out");
    EXPECT_EQ(o.err, "err");
  }
}

TEST(Process, BackgroundOutputWhoseRuntimeWentAwayFailsItsWaiters) {
  std::shared_ptr<BackgroundOutput> run;
  {
    asio::io_context io;
    run = BackgroundOutput::start(io.get_executor(), cmd({"sleep", "300"}));
    io.run_for(50ms);
  }
  EXPECT_TRUE(run->finished());
  EXPECT_THROW(testing::run_coroutine(BackgroundOutput::wait_until(run, std::chrono::steady_clock::time_point::max())),
               Error);
  // Left running, as every wait here leaves it; gone once killed.
  EXPECT_FALSE(is_dead(run->pid()));
  ::kill(run->pid(), SIGKILL);
  EXPECT_TRUE(becomes_dead(run->pid()));
}

TEST(Process, BackgroundOutputSpawnFailureThrows) {
  testing::run_coroutine([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    EXPECT_THROW(BackgroundOutput::start(executor, cmd({"/nonexistent/program"})), fs::OsError);
    co_return;
  }());
}

TEST(Process, EnvironmentEditing) {
  Environment env;
  env.set("B", "1");
  env.set("A", "2");
  env.set("B", "3");
  env.set("DEAMON_TOKEN", "x");
  env.set("DEAMON_", "y");
  env.set("XDEAMON_", "z");
  env.remove_prefixed("DEAMON_");
  env.remove("nothing");
  EXPECT_EQ(env.to_strings(), (std::vector<std::string>{"A=2", "B=3", "XDEAMON_=z"}));
  ASSERT_NE(env.get("B"), nullptr);
  EXPECT_EQ(*env.get("B"), "3");
  EXPECT_EQ(env.get("C"), nullptr);
}

}  // namespace
}  // namespace wardend::process
