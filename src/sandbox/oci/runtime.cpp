#include "sandbox/oci/runtime.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/async/attempt.hpp"
#include "base/async/semaphore.hpp"
#include "base/async/task.hpp"
#include "base/async/time.hpp"
#include "base/async/wait.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/json/read.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "sandbox/error.hpp"
#include "sandbox/log_targets.hpp"
#include "sandbox/oci/runtime_log.hpp"

namespace wardend::sandbox::oci {

namespace asio = boost::asio;

namespace {

constexpr std::string_view target = targets::oci;

process::Command runtime_command(RuntimeKind kind, std::vector<std::string> args) {
  process::Command command;
  command.argv.reserve(args.size() + 1);
  command.argv.emplace_back(runtime_program(kind));
  for (auto& arg : args) command.argv.push_back(std::move(arg));
  return command;
}

std::string trimmed(std::string_view bytes) { return std::string(text::trim_unicode_space(text::lossy_utf8(bytes))); }

// "runc create tw-… did not finish within 30s; it was killed": what a command killed at its deadline says.
std::string killed_at_deadline(RuntimeKind kind, std::string_view command, std::string_view name,
                               std::chrono::seconds limit) {
  return fmt::format("{} {} {} did not finish within {}s; it was killed", runtime_program(kind), command, name,
                     limit.count());
}

// The outcome of one captured runtime command: its output, or why it could not be run or waited for.
struct Captured {
  std::optional<process::Output> output;
  std::string failure;
  bool timed_out = false;  // killed at its deadline; `failure` says so
};

// Runs a runtime command with its output captured, killed when it has not ended after `limit`. A spawn or wait
// failure comes back as text; the caller's cancellation is passed on as it came.
asio::awaitable<Captured> run_captured(RuntimeKind kind, std::vector<std::string> args, std::chrono::seconds limit) {
  Captured captured;
  std::string what = args.empty() ? std::string() : args.front();
  std::string name = args.empty() ? std::string() : args.back();
  process::Invocation invocation;
  invocation.argv = runtime_command(kind, std::move(args)).argv;
  // Cancelled at the deadline, the run kills the runtime.
  auto run = co_await async::within(limit, process::run(std::move(invocation)));
  if (run) {
    captured.output = std::move(run->output);
    captured.failure = std::move(run->failure);
  } else {
    captured.timed_out = true;
    captured.failure = killed_at_deadline(kind, what, name, limit);
  }
  co_return captured;
}

// Reads the pipe into the log until every writer has closed it.
asio::awaitable<void> copy_output(asio::posix::stream_descriptor& pipe, RuntimeLog& log) {
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    log.take(buffer.data(), n);
    if (ec == asio::error::eof) co_return;
    if (ec) throw std::system_error(ec);
  }
}

// What is in the pipe now, without waiting: whatever an exited runtime wrote that the copy had not read yet.
void copy_pending(asio::posix::stream_descriptor& pipe, RuntimeLog& log) {
  boost::system::error_code ec;
  pipe.non_blocking(true, ec);
  if (ec) return;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    std::size_t n = pipe.read_some(asio::buffer(buffer), ec);
    log.take(buffer.data(), n);
    if (ec) return;  // would_block: nothing more for now; eof: nothing more at all
  }
}

// Waits for the runtime's create to exit while its output is copied, then takes what is left in the pipe, so
// that the log holds everything the runtime wrote.
asio::awaitable<process::ExitStatus> wait_copying(process::Child& child, asio::posix::stream_descriptor& pipe,
                                                  RuntimeLog& log) {
  using namespace asio::experimental::awaitable_operators;
  auto raced = co_await (copy_output(pipe, log) || child.async_wait());
  process::ExitStatus status;
  if (raced.index() == 1) {
    status = std::get<1>(raced);
  } else {
    auto exited = co_await child.async_wait();  // every writer closed the pipe before the runtime exited
    status = exited;
  }
  copy_pending(pipe, log);
  co_return status;
}

// Both ends of a close-on-exec pipe, each 3 or more (0, 1 and 2 are the daemon's own streams).
std::array<int, 2> output_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw BackendError::process(fmt::format("creating the output pipe: {}", fs::describe_os_error(errno)));
  }
  for (int& fd : fds) {
    if (fd >= 3) continue;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int error = errno;
    ::close(fd);
    fd = moved;
    if (moved < 0) {
      for (int other : fds) {
        if (other >= 0) ::close(other);
      }
      throw BackendError::process(fmt::format("creating the output pipe: {}", fs::describe_os_error(error)));
    }
  }
  return {fds[0], fds[1]};
}

// A "state" answer read as JSON; the parse error's text when it is not JSON.
struct StateDocument {
  std::optional<json::Value> value;
  std::string error;
};

StateDocument parse_state(const std::string& out) {
  StateDocument doc;
  try {
    doc.value = json::parse(out);
  } catch (const std::exception& e) {
    doc.error = e.what();
  }
  return doc;
}

bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

void collect_names(std::string_view text, std::set<std::string>& names) {
  while (!text.empty()) {
    auto eol = text.find('\n');
    if (auto name = owned_container_name(text.substr(0, eol))) names.insert(std::move(*name));
    if (eol == std::string_view::npos) break;
    text.remove_prefix(eol + 1);
  }
}

// The names of one state directory joined by line feeds; an unreadable directory gives nothing.
std::string state_directory_names(const std::filesystem::path& dir) {
  std::string joined;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().filename().native();
    if (!text::is_valid_utf8(name)) continue;
    if (!joined.empty()) joined += '\n';
    joined += name;
  }
  return joined;
}

// Deletes still running after their caller's deadline, by runtime and container name. A later delete of the
// same container waits on the one already running: two runtimes deleting one container at once would race
// over its state, and a wedged container would gather a new runtime process at every pass. It waits only until
// the first caller's deadline: a stop whose closes already gave up on N hung deletes would otherwise spend N
// more deadlines in its sweep.
struct PendingDelete {
  std::shared_ptr<process::BackgroundOutput> run;
  std::chrono::steady_clock::time_point deadline;
};

struct PendingDeletes {
  std::mutex mutex;
  std::map<std::pair<RuntimeKind, std::string>, PendingDelete> runs;
};

PendingDeletes& pending_deletes() {
  static PendingDeletes instance;
  return instance;
}

std::string delete_overran(RuntimeKind kind, std::string_view name) {
  return fmt::format("{} delete --force {} did not finish within {}s (container wedged?)", runtime_program(kind), name,
                     delete_deadline.count());
}

// How many orphan deletes the sweep runs at once: a wedged runtime holds each for its whole deadline, so one
// after another a stop with a few of them outlived a service manager's stop timeout; the bound keeps the
// runtime processes in flight modest when hundreds are left over.
constexpr std::size_t orphan_delete_parallelism = 16;

}  // namespace


std::string container_name(const Uuid& workspace) { return fmt::format("tw-{}", workspace.to_string()); }

std::optional<std::string> owned_container_name(std::string_view line) {
  auto name = text::trim_unicode_space(line);
  if (name.size() < 3 || !name.starts_with("tw-") || !is_uuid_text(name.substr(3))) return std::nullopt;
  return std::string(name);
}

std::vector<std::string> runtime_create_args(const std::filesystem::path& bundle, std::string_view name) {
  return {"create", "--no-new-keyring", "--bundle", bundle.string(), "--pid-file", (bundle / init_pid_file).string(),
          std::string(name)};
}

std::optional<pid_t> read_init_pid(const std::filesystem::path& bundle) {
  std::string content;
  try {
    content = fs::read_file(bundle / init_pid_file, O_NOFOLLOW);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  auto digits = text::trim_unicode_space(content);
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return pid;
}

asio::awaitable<void> create_container(RuntimeKind kind, std::filesystem::path bundle, std::string name) {
  auto program = runtime_program(kind);
  auto log_path = bundle / "runtime.log";
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (log_fd < 0) {
    throw BackendError::process(fmt::format("creating {}: {}", log_path.string(), fs::describe_os_error(errno)));
  }
  auto kept = std::make_unique<RuntimeLog>(log_fd, runtime_log_cap);
  auto ends = output_pipe();
  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor pipe(executor, ends[0]);

  process::Command command = runtime_command(kind, runtime_create_args(bundle, name));
  command.in = process::Stdio::null;
  command.out = process::Stdio::descriptor;
  command.out_fd = ends[1];
  command.err = process::Stdio::descriptor;
  command.err_fd = ends[1];
  // Its own group, so that a create killed at the deadline takes the init it forked with it; dropping the
  // handle kills the group too.
  command.new_process_group = true;
  std::optional<process::Child> child;
  std::optional<process::ExitStatus> status;
  std::exception_ptr error;
  try {
    child.emplace(process::spawn(command));
    ::close(std::exchange(ends[1], -1));
    auto exited = co_await async::within(create_deadline, wait_copying(*child, pipe, *kept));
    status = exited;
  } catch (...) {
    error = std::current_exception();
  }
  if (ends[1] >= 0) ::close(ends[1]);
  if (error && async::is_cancellation(error)) std::rethrow_exception(error);
  if (error) throw BackendError::process(fmt::format("spawning {}: {}", program, error_message(error)));
  if (!status) {
    try {
      child->kill_group(SIGKILL);
    } catch (const std::exception& e) {
      log::warn(target, "cannot kill a hung runtime create", {{"id", name}, {"error", e.what()}});
    }
    // Reaped here when it goes at once; else the dropped handle leaves it to the orphan reaper.
    co_await async::attempt(async::within(std::chrono::seconds(5), child->async_wait()));
    throw BackendError::process(killed_at_deadline(kind, "create", name, create_deadline));
  }
  if (status->success()) {
    try {
      drain_output(pipe.release(), std::move(kept));  // (see runtime_log.hpp)
    } catch (const std::exception& e) {
      log::warn(target, "cannot copy the container's output into its runtime log; its writes will fail",
                {{"id", name}, {"error", e.what()}});
    }
    co_return;
  }

  kept.reset();  // closes the log: everything the runtime wrote is in it
  std::string log_text;
  {
    std::ifstream in(log_path, std::ios::binary);
    if (in) log_text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) log_text.clear();
  }
  if (!text::is_valid_utf8(log_text)) log_text.clear();
  throw BackendError::process(
      fmt::format("{} create failed: {}", program, text::trim_unicode_space(log_text)));
}

asio::awaitable<void> start_container(RuntimeKind kind, std::string name) {
  auto program = runtime_program(kind);
  std::vector<std::string> args{"start", name};  // (named: rule 2 of base/async/README.md)
  Captured run = co_await run_captured(kind, std::move(args), start_deadline);
  if (run.timed_out) throw BackendError::process(run.failure);
  if (!run.output) throw BackendError::process(fmt::format("spawning {}: {}", program, run.failure));
  if (!run.output->status.success()) {
    throw BackendError::process(fmt::format("{} start failed: {}", program, trimmed(run.output->err)));
  }
}

asio::awaitable<std::optional<std::int64_t>> container_pid(RuntimeKind kind, std::string name) {
  std::vector<std::string> args{"state", name};  // (named: rule 2 of base/async/README.md)
  Captured run = co_await run_captured(kind, std::move(args), query_deadline);
  if (!run.output) {
    log::warn(target, "cannot query container state", {{"error", run.failure}, {"id", name}});
    co_return std::nullopt;
  }
  if (!run.output->status.success()) {
    log::warn(target, "container state query failed", {{"id", name}, {"detail", trimmed(run.output->err)}});
    co_return std::nullopt;
  }
  StateDocument doc = parse_state(run.output->out);
  if (!doc.value) {
    log::warn(target, "unparseable container state", {{"error", doc.error}, {"id", name}});
    co_return std::nullopt;
  }
  const json::Value* pid = doc.value->kind() == json::Kind::object ? doc.value->find("pid") : nullptr;
  if (pid != nullptr && pid->kind() == json::Kind::unsigned_integer && pid->as_unsigned() > 0 &&
      pid->as_unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    co_return static_cast<std::int64_t>(pid->as_unsigned());
  }
  log::warn(target, "container is not running; no pid to enter", {{"id", name}});
  co_return std::nullopt;
}

asio::awaitable<std::optional<pid_t>> container_init_pid(RuntimeKind kind, Uuid workspace) {
  std::string name = container_name(workspace);  // named: rule 3 of base/async/README.md
  auto pid = co_await container_pid(kind, name);
  if (!pid || *pid <= 0 || *pid > std::numeric_limits<pid_t>::max()) co_return std::nullopt;
  co_return static_cast<pid_t>(*pid);
}

asio::awaitable<ContainerLiveness> container_is_alive(RuntimeKind kind, std::string name) {
  std::vector<std::string> args{"state", name};  // (named: rule 2 of base/async/README.md)
  Captured run = co_await run_captured(kind, std::move(args), query_deadline);
  if (!run.output) {
    log::warn(target, "cannot query container state for liveness", {{"error", run.failure}, {"id", name}});
    co_return ContainerLiveness::Indeterminate;
  }
  if (!run.output->status.success()) {
    std::string err = text::lossy_utf8(run.output->err);
    if (err.find("does not exist") != std::string::npos || err.find("No such file") != std::string::npos) {
      co_return ContainerLiveness::Gone;
    }
    log::warn(target, "container state query failed; assuming alive",
              {{"id", name}, {"detail", std::string(text::trim_unicode_space(err))}});
    co_return ContainerLiveness::Indeterminate;
  }
  StateDocument doc = parse_state(run.output->out);
  if (!doc.value) {
    log::warn(target, "unparseable container state", {{"error", doc.error}, {"id", name}});
    co_return ContainerLiveness::Indeterminate;
  }
  if (doc.value->kind() != json::Kind::object) co_return ContainerLiveness::Gone;
  const json::Value* status = doc.value->find("status");
  const json::Value* pid = doc.value->find("pid");
  bool active = status != nullptr && status->kind() == json::Kind::string &&
                (status->as_string() == "running" || status->as_string() == "created" ||
                 status->as_string() == "paused");
  bool has_process = pid != nullptr && pid->kind() == json::Kind::unsigned_integer && pid->as_unsigned() > 0;
  co_return active && has_process ? ContainerLiveness::Alive : ContainerLiveness::Gone;
}

asio::awaitable<Deletion> try_delete_container(RuntimeKind kind, std::string name) {
  auto program = runtime_program(kind);
  auto executor = co_await asio::this_coro::executor;
  auto key = std::make_pair(kind, name);
  auto& pending = pending_deletes();

  std::shared_ptr<process::BackgroundOutput> run;
  auto deadline = std::chrono::steady_clock::now() + delete_deadline;
  bool overran = false;
  std::string spawn_failure;
  {
    // Held across the spawn (a few system calls, no wait) so that two deletes arriving together start one runtime.
    std::lock_guard lock(pending.mutex);
    std::erase_if(pending.runs, [](const auto& entry) { return entry.second.run->finished(); });
    if (auto it = pending.runs.find(key); it != pending.runs.end()) {
      run = it->second.run;
      deadline = it->second.deadline;
      overran = deadline <= std::chrono::steady_clock::now();
    } else {
      try {
        std::vector<std::string> args{"delete", "--force", name};
        run = process::BackgroundOutput::start(executor, runtime_command(kind, std::move(args)));
        pending.runs.emplace(key, PendingDelete{run, deadline});
      } catch (const std::exception& e) {
        spawn_failure = e.what();
      }
    }
  }
  // The runtime never ran (no descriptor, no program): it has said nothing of the container.
  if (!run) co_return Deletion{Deletion::Outcome::not_started, fmt::format("spawning {}: {}", program, spawn_failure)};
  if (overran) co_return Deletion{Deletion::Outcome::refused, delete_overran(kind, name)};

  auto finished = co_await async::attempt(process::BackgroundOutput::wait_until(run, deadline));
  const std::exception_ptr error = finished.error;
  std::optional<process::Output> output;
  if (!error) output = std::move(*finished.value);
  if (!error && !output) co_return Deletion{Deletion::Outcome::refused, delete_overran(kind, name)};
  {
    std::lock_guard lock(pending.mutex);
    if (auto it = pending.runs.find(key); it != pending.runs.end() && it->second.run == run) pending.runs.erase(it);
  }
  // The runtime ran, and what it did is unknown: as good as a refusal.
  if (error) co_return Deletion{Deletion::Outcome::refused, fmt::format("spawning {}: {}", program, error_message(error))};
  if (!output->status.success()) {
    co_return Deletion{Deletion::Outcome::refused, fmt::format("{} delete failed: {}", program, trimmed(output->err))};
  }
  co_return Deletion{Deletion::Outcome::deleted, {}};
}

asio::awaitable<void> delete_container(RuntimeKind kind, std::string name) {
  Deletion deletion = co_await try_delete_container(kind, std::move(name));
  if (deletion.outcome != Deletion::Outcome::deleted) throw BackendError::process(std::move(deletion.error));
}

namespace {

// Every name of ours that the list (when it could be used) and the state directories give, in byte order.
std::set<std::string> orphan_names(RuntimeKind kind, const Captured& list) {
  auto program = runtime_program(kind);
  std::set<std::string> names;
  if (!list.output) {
    log::error(target, "cannot run the runtime's list; reaping from its state directory instead",
               {{"report_name", "daemon.orphan_container_list_failed"}, {"runtime", program}, {"error", list.failure}});
  } else if (!list.output->status.success()) {
    log::error(target, "cannot list containers; reaping from the runtime's state directory instead",
               {{"report_name", "daemon.orphan_container_list_failed"},
                {"runtime", program},
                {"stderr", trimmed(list.output->err)}});
  } else {
    collect_names(text::lossy_utf8(list.output->out), names);
  }

  std::vector<std::filesystem::path> dirs{std::filesystem::path("/run") / program};
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg != '\0' && text::is_valid_utf8(xdg)) {
    dirs.push_back(std::filesystem::path(xdg) / program);
  }
  for (const auto& dir : dirs) collect_names(state_directory_names(dir), names);
  return names;
}

// "a workspace container this run left wedged" (or left otherwise), or "an orphaned workspace container".
std::string leftover_container(const std::optional<OwnLeftover>& own) {
  if (!own) return "an orphaned workspace container";
  return fmt::format("a workspace container {}", own_leftover_text(*own));
}

// One delete of the orphan sweep; the slot goes back when it has ended (or, cancelled, when it is dropped).
// A container whose delete failed is added to `refused` (guarded by `refused_mutex`).
asio::awaitable<void> reap_orphan_container(RuntimeKind kind, std::string name, std::optional<OwnLeftover> own,
                                            std::shared_ptr<std::set<std::string>> refused,
                                            std::shared_ptr<std::mutex> refused_mutex, async::Semaphore::Permit slot) {
  auto deleted = co_await async::attempt(delete_container(kind, name));
  if (deleted.failed()) {
    log::error(target,
               fmt::format("could not delete {}; its processes are killed through its cgroup next",
                           leftover_container(own)),
               {{"report_name", "daemon.orphan_container_reap_failed"},
                {"id", name},
                {"error", error_message(deleted.error)}});
    std::lock_guard lock(*refused_mutex);
    refused->insert(name);
  }
  slot.release();
}

}  // namespace

asio::awaitable<std::set<std::string>> reap_orphan_containers(RuntimeKind kind) {
  OwnLeftovers none;
  auto refused = co_await reap_orphan_containers(kind, std::move(none));
  co_return refused;
}

asio::awaitable<std::set<std::string>> reap_orphan_containers(RuntimeKind kind, OwnLeftovers own) {
  std::vector<std::string> args{"list", "-q"};  // (named: rule 2 of base/async/README.md)
  Captured list = co_await run_captured(kind, std::move(args), query_deadline);
  std::set<std::string> names = orphan_names(kind, list);
  // Started in byte order, a bounded number at once, each in a task of its own.
  auto executor = co_await asio::this_coro::executor;
  async::Semaphore slots(orphan_delete_parallelism);
  std::vector<async::Task> deletes;
  auto refused = std::make_shared<std::set<std::string>>();
  auto refused_mutex = std::make_shared<std::mutex>();
  for (const auto& name : names) {
    async::Semaphore::Permit slot = co_await slots.acquire();
    std::optional<OwnLeftover> whose;
    if (auto it = own.find(name); it != own.end()) whose = it->second;
    log::info(target, fmt::format("reaping {}", leftover_container(whose)), {{"id", name}});
    deletes.push_back(
        async::Task::spawn(executor, reap_orphan_container(kind, name, whose, refused, refused_mutex, std::move(slot))));
  }
  for (const auto& deleting : deletes) co_await deleting.join();
  std::lock_guard lock(*refused_mutex);
  co_return *refused;
}

}  // namespace wardend::sandbox::oci
