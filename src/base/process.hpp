// Child processes for the whole daemon: workspace commands, OCI runtime commands, nvidia-smi, probes.
//
// Every child starts from a clean slate whatever the daemon has done to itself: an empty signal mask,
// every signal disposition back to its default (SIGPIPE above all), and no descriptor but 0, 1 and 2.
// Exits are observed through a pidfd, so nothing here installs a SIGCHLD handler or calls waitpid(-1); SIGCHLD
// is only ever read from a signalfd (`reap_children_as_they_end`).
//
// A command run under a keeper (Command::under_keeper) cannot outlive this process, however this process
// ends, SIGKILL included. The keeper is this same executable started again (/proc/self/exe) under the name
// "wardend-keeper" (its process name too, as ps and top show it), entered before main (see the constructor in
// process.cpp). Ownership, and the order in which things die:
//   - this process holds the write end of a pipe, the lifeline, in the Child handle; the keeper holds the
//     read end and nothing else of ours. The lifeline closes when the handle kills or drops the child, and
//     when this process ends in any way (the kernel closes it).
//   - the keeper is the command's parent and the child subreaper of everything below it: a process whose
//     parent dies is handed to the keeper, never to the host's init, whatever group or session it moved to.
//   - when the lifeline closes, the keeper kills the command's process group (whole, also after the command
//     itself has ended) and, round after round as their ends come in, every process handed to it, until nothing
//     is left below it; then it ends.
//   - when the command ends by itself, the keeper stays as long as anything it started still runs, and then
//     ends with the command's status. The handle's pid, status and waits are the keeper's.
//   - the keeper runs as the command's user, so the command can kill it (SIGKILL cannot be blocked). What it
//     kept is then handed to this process when this process is a child subreaper (`become_child_subreaper`):
//     the keeper's handle tells such a death from an end on its own terms (`keeper_killed`), and the children
//     this process gains then are found among its own (`unspawned_children`) and held as `Adopted` by what they
//     carry in their environment, never by when they started or whose child they were.
// Exits of children nobody waits for (orphans handed to this process, above all as the init of a PID namespace)
// are reaped by `reap_unwaited_children`, which leaves alone every child that a handle or an `Adopted` owns.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async/semaphore.hpp"

namespace wardend::process {

// How a child ended.
struct ExitStatus {
  int code = 0;    // the exit code, when it exited
  int signal = 0;  // the signal that ended it, 0 when it exited

  bool success() const { return signal == 0 && code == 0; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// "exit status 3" or "killed by signal 9".
std::string describe(const ExitStatus& status);

// An environment under construction. Names are kept in byte order, one value each; a later `set`
// replaces an earlier one.
class Environment {
 public:
  Environment() = default;
  // This process's own environment, read once at the call (entries without "=" are skipped).
  static Environment inherited();

  void set(std::string name, std::string value);
  void remove(std::string_view name);
  void remove_prefixed(std::string_view prefix);  // every name that begins with `prefix`
  const std::string* get(std::string_view name) const;
  const std::map<std::string, std::string, std::less<>>& entries() const { return entries_; }

  std::vector<std::string> to_strings() const;  // "NAME=value"

 private:
  std::map<std::string, std::string, std::less<>> entries_;
};

// How one of the child's descriptors 0, 1 and 2 is wired. `descriptor`: a duplicate of the descriptor the
// command names for it (`in_fd`, `out_fd`, `err_fd`, each 3 or more, else the spawn fails with EBADF); the
// caller keeps its own and closes it.
enum class Stdio { inherit, null, pipe, descriptor };

struct Command {
  // argv[0] names the program: a path when it holds a "/", otherwise a name looked up in `search_path`.
  std::vector<std::string> argv;
  // The child's whole environment; absent: this process's environment.
  std::optional<Environment> env;
  // The PATH that a bare program name is looked up in; absent: this process's PATH at spawn time.
  // It is never taken from `env`: what runs is decided by the daemon, not by whoever filled the env.
  std::optional<std::string> search_path;
  std::optional<std::filesystem::path> cwd;
  // The child leads a new process group (its id is the child's pid), so the whole tree it starts
  // can be signalled at once; see Child::kill_group.
  bool new_process_group = false;
  // Dropping the Child handle kills the child (its whole group when it leads one).
  bool kill_on_drop = true;
  // Run under a keeper (see the top of this file): the command leads a new process group, and it and
  // everything it starts end when the handle kills or drops it or when this process ends, SIGKILL included.
  // The handle is the keeper's: SIGKILL through it ends the whole tree, any other signal is passed on to the
  // command's group. Such a child is always killed on drop.
  bool under_keeper = false;
  Stdio in = Stdio::inherit;
  Stdio out = Stdio::inherit;
  Stdio err = Stdio::inherit;
  int in_fd = -1;
  int out_fd = -1;
  int err_fd = -1;
};

// The program a bare name resolves to along `search_path` (":"-separated; empty and relative entries are
// skipped, so that the working directory never decides what runs): the first regular file that this
// process may execute. A name with a "/" is returned unchanged. Absent when nothing matches.
std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view search_path);

// This process's PATH, or the C library's default search path when PATH is unset.
std::string current_search_path();

// A handle on one spawned child. Move-only.
class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  bool leads_group() const { return leads_group_; }
  // The exit status once this handle has reaped the child.
  const std::optional<ExitStatus>& status() const { return status_; }

  // Sends `sig` to the child alone: through its pidfd, else by pid. No effect once reaped. A child under a
  // keeper: SIGKILL ends its whole tree, another signal goes to the command's group. Throws fs::OsError.
  void kill(int sig);
  // Sends `sig` to the child's whole process group when it leads one (else to the child alone).
  // No effect once reaped: the group id could then name someone else's group. A group that has no
  // member left is not an error. Throws fs::OsError.
  void kill_group(int sig);

  // A child under a keeper: kills the keeper itself (SIGKILL), where `kill` only cuts its lifeline. For a keeper
  // that cannot end what lies below it (a process there that does not end on SIGKILL): what it kept is then handed
  // to this process when it is their subreaper, and `keeper_killed` reads true. No effect once reaped, nor on a
  // child not under a keeper. Throws fs::OsError.
  void kill_keeper();

  // A child under a keeper: true once its keeper was killed from outside before it had ended what it kept (the
  // command can: it runs as the same user), which was then handed to this process if it is their subreaper;
  // false once the keeper ended on its own terms, with nothing left below it. Absent while the keeper runs,
  // and for a child not under a keeper. Does not reap.
  std::optional<bool> keeper_killed();

  // A descriptor of the caller's own (a pidfd, close-on-exec) that turns readable once the child has exited;
  // -1 once reaped, or where the kernel has no pidfds.
  int exit_descriptor() const;

  // Reaps the child if it has exited, without waiting.
  std::optional<ExitStatus> try_wait();
  // Blocks until the child exits and reaps it. Throws fs::OsError.
  ExitStatus wait();
  // Waits on the calling coroutine's executor without blocking a thread, then reaps the child.
  // Cancellable; a cancelled wait leaves the child running and unreaped.
  boost::asio::awaitable<ExitStatus> async_wait();

  // The parent's ends of the pipes asked for with Stdio::pipe (-1 otherwise, or once taken).
  // Taking one hands over its ownership: the caller closes it.
  int take_stdin();
  int take_stdout();
  int take_stderr();

 private:
  friend Child spawn(const Command& command);
  Child() = default;
  void reset() noexcept;

  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool leads_group_ = false;
  bool kill_on_drop_ = true;
  bool kept_ = false;  // runs under a keeper
  int lifeline_ = -1;  // the keeper's lifeline (its write end); closing it ends the tree
  int farewell_ = -1;  // read end of the pipe on which the keeper says it ends on its own terms
  std::optional<bool> keeper_killed_;
  std::optional<ExitStatus> status_;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
};

// Starts a child. Throws fs::OsError carrying the failing step's errno (ENOENT when the
// program cannot be found). An empty argv is EINVAL.
Child spawn(const Command& command);

// What a finished command printed.
struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Runs `command` to its end with its standard output and error collected (each kept up to `cap`
// bytes, the rest read and dropped) and standard input from /dev/null; the Stdio fields of `command`
// are ignored. The async form is cancellable: cancelling it (a timeout raced against it, say) kills
// the child. Spawn failures throw fs::OsError.
boost::asio::awaitable<Output> async_output(Command command, std::size_t cap = 1 << 20);
Output output(Command command, std::size_t cap = 1 << 20);

// A helper program (mount, umount, ip, nft, the OCI runtime) to run to its end, and what it is given.
struct Invocation {
  // argv[0] names the program as in Command: looked up on this process's PATH unless it holds a "/".
  std::vector<std::string> argv;
  // Written to its standard input, which is then closed; absent: standard input is /dev/null.
  std::optional<std::string> input;
  // Bytes kept of each of its standard output and error; the rest is read and dropped.
  std::size_t cap = 1 << 20;
};

// The step at which a run that came to no end failed.
enum class RunStep { spawn, write, read, wait };

// What came of one run: the program's output once it ended and was reaped, else the step that failed and why.
struct RunResult {
  std::optional<Output> output;
  RunStep failed_step = RunStep::spawn;  // meaningful only without `output`
  std::string failure;                   // empty with `output`

  bool succeeded() const { return output && output->status.success(); }
  // The standard error of a run that ended (invalid UTF-8 replaced, white space trimmed), else `failure`.
  std::string detail() const;
};

// Runs `invocation` to its end: its input written while both outputs are read, so that neither side stalls the
// other on a full pipe. Every failure (a missing program, a failed write, read or wait) comes back as a value;
// only a cancellation is thrown, and it kills the program as a dropped Child does.
boost::asio::awaitable<RunResult> run(Invocation invocation);

// A child run to its end by a task of its own, apart from whoever waits for it: a waiter may give up (a
// deadline passing) and the child runs on, untouched, and is reaped when it ends, whether anyone still waits
// or not. Output is collected as by `async_output`. Several waiters may wait on one run.
//
// Ownership: the collecting task owns the child and its pipes and is not owned by anyone (it ends with the
// child); handles share the result. When the io_context is destroyed first, the child is left running and is
// reaped with the other dropped children (see Child).
class BackgroundOutput {
 public:
  // Spawns now, on `executor`'s io_context; spawn failures throw fs::OsError as `spawn` does.
  static std::shared_ptr<BackgroundOutput> start(const boost::asio::any_io_executor& executor, Command command,
                                                 std::size_t cap = 1 << 20);

  pid_t pid() const { return pid_; }
  bool finished() const;

  // The output once the child has ended, or nullopt when `deadline` passed first (the child is not
  // signalled). A failure to collect or reap is rethrown to every waiter. Cancellable.
  static boost::asio::awaitable<std::optional<Output>> wait_until(std::shared_ptr<BackgroundOutput> run,
                                                                  std::chrono::steady_clock::time_point deadline);

  struct Result;  // shared with the collecting task

 private:
  BackgroundOutput() = default;
  pid_t pid_ = -1;
  std::shared_ptr<Result> result_;
  async::Semaphore gate_{1};  // held by the collecting task until the child has been reaped
};

// Raises this process's soft RLIMIT_NOFILE to its hard limit, as long-running daemons do: the soft limit a
// service manager hands out (1024, kept low for programs that still use select) is reached by a daemon that
// holds many connections and walks trees at once. Returns the soft limit in force afterwards; a failure leaves
// the limit as it was. Commands run under a keeper get the soft limit this process had before (the first
// raise's), as if it had never been raised.
std::uint64_t raise_open_file_limit();

// Makes this process the child subreaper of everything it starts: a process whose parent dies (a keeper killed
// from outside, say) is handed to this process, never to the host's init, so that it can still be found and
// ended. False when the kernel refused.
bool become_child_subreaper();

// What /proc/<pid>/stat tells of a process.
struct ProcessStat {
  char state = 0;
  pid_t parent = 0;
  std::uint64_t start = 0;  // clock ticks after boot
};
// Absent once the process is gone.
std::optional<ProcessStat> stat_of(pid_t pid);

// This process's children that it did not spawn: those it inherited at exec, and those handed to it as their
// subreaper (or as the init of a PID namespace). Read from the children lists of its own threads where the
// kernel keeps them, else from every /proc/<pid>/stat. Never makes a spawn or a reap wait: the list is taken
// again when one overlapped it. Cheap, but not whole while other children end or move between this process's
// threads: the kernel walks those lists by position, so a child can be passed over (see `unspawned_tree`).
std::vector<pid_t> unspawned_children();

// This process's unspawned children and every process below them, from a walk of /proc by pid number: a process
// that lives through the walk is in it, whatever ends or is handed over meanwhile (one whose parent ended during
// the walk is placed by where it was handed). What the spawned children started is theirs, and left out. Costs a
// read of /proc/<pid>/stat for every process on the host.
std::vector<pid_t> unspawned_tree();

// Reaps every child of this process that has ended and that nothing else here waits for: the unspawned ones
// (orphans handed to it, what it inherited) that no `Adopted` holds, and spawned ones whose handle went before
// they ended. A child a handle still owns is never touched. Returns how many unspawned ones it reaped.
std::size_t reap_unwaited_children();

// Sets SIGCHLD to its default action and blocks it in the calling thread, which every thread it starts later
// inherits: called before the process starts any thread, it lets `reap_children_as_they_end` read the ends from
// a descriptor, with no handler that could interrupt a blocking call anywhere.
void block_child_signals();

// Runs `reap_unwaited_children` at once and again whenever a child ends (a SIGCHLD, read from a signalfd; see
// `block_child_signals`), until cancelled. Throws fs::OsError when the signalfd cannot be made.
boost::asio::awaitable<void> reap_children_as_they_end();

// A process this process did not spawn, found among its unspawned children or below them and held by a pidfd,
// so that it is named exactly however its pid is reused. A child is held until it is reaped: while held, no
// reaping pass of this process takes it, so its pid cannot be given to another process. Any number of holders
// may hold one process at once (a teardown that only looks holds it too while it reads), so a look never hides a
// process from another. Move-only; dropping the handle leaves the process as it is (a child to the reaping
// passes once it ends).
class Adopted {
 public:
  // What a look at a process's environment found.
  enum class Look {
    carries,  // it holds the entry: the process is taken
    lacks,    // it does not, it has ended, it is one of this process's spawned children, or its environment cannot
              // be read by this process (a process that made itself non-dumpable, under another user)
    unsure,   // it runs, but has no environment to read just now (it is replacing its program, or ending), or it
              // replaced its program while its environment was read: look again
    empty,    // it runs with an empty environment where its environment starts and ends at one address, and its
              // memory there holds none of the entries looked for: one started with none (`env -i`). An exec lays
              // the new environment out from that one address after copying its strings there, so one caught doing
              // so is found carrying by those strings, and one whose memory cannot be read is `unsure`. A later
              // look that finds it empty at the same address (see `take`) confirms it
  };

  // Takes `pid`, found by `unspawned_children` or `unspawned_tree`, when it is not one of this process's spawned
  // children and its environment (/proc/<pid>/environ; once its main thread has ended, that of a thread still
  // running) holds `environment_entry` ("NAME=value") as one of its entries. A process has ended only once all
  // of its threads have. With `empty_at`, an `empty` look leaves there the address its environment is empty at.
  static std::pair<Look, std::optional<Adopted>> take(pid_t pid, std::string_view environment_entry,
                                                      unsigned long long* empty_at = nullptr);
  // The same for several entries at once, in one read: with `carries`, `which` tells the index of the entry found.
  static std::pair<Look, std::optional<Adopted>> take(pid_t pid, const std::vector<std::string>& environment_entries,
                                                      unsigned long long* empty_at, std::size_t* which);

  Adopted(Adopted&& other) noexcept;
  Adopted& operator=(Adopted&& other) noexcept;
  Adopted(const Adopted&) = delete;
  Adopted& operator=(const Adopted&) = delete;
  ~Adopted();

  pid_t pid() const { return pid_; }  // -1 once it has ended (reaped, when it was this process's child)
  void kill();    // SIGKILL; no effect once it has ended
  // Without waiting: true once it has ended. A child of this process is reaped here; another process is left to
  // its parent (or to the reaping passes, should it be handed to this process).
  bool ended();

 private:
  Adopted() = default;
  void release() noexcept;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool child_ = false;  // this process's child, held in the registry until reaped
};

}  // namespace wardend::process
