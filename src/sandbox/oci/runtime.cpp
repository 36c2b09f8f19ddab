#include "sandbox/oci/runtime.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/async/wait.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/json/read.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "sandbox/backend.hpp"

namespace wardend::sandbox::oci {

namespace asio = boost::asio;

namespace {

constexpr std::string_view target = "daemon_sandbox::oci";

process::Command runtime_command(RuntimeKind kind, std::vector<std::string> args) {
  process::Command command;
  command.argv.reserve(args.size() + 1);
  command.argv.emplace_back(runtime_program(kind));
  for (auto& arg : args) command.argv.push_back(std::move(arg));
  return command;
}

std::string trimmed(std::string_view bytes) { return std::string(text::trim_unicode_space(text::lossy_utf8(bytes))); }

// The outcome of one captured runtime command: its output, or why it could not be run or waited for.
struct Captured {
  std::optional<process::Output> output;
  std::string failure;
};

// Runs a runtime command with its output captured. A spawn or wait failure comes back as text; the caller's
// cancellation is passed on as it came.
asio::awaitable<Captured> run_captured(RuntimeKind kind, std::vector<std::string> args) {
  Captured captured;
  std::exception_ptr error;
  try {
    auto output = co_await process::async_output(runtime_command(kind, std::move(args)));
    captured.output = std::move(output);
  } catch (...) {
    error = std::current_exception();
  }
  // (rethrown outside the handler: rule 6 of base/async/README.md)
  if (error && async::is_cancellation(error)) std::rethrow_exception(error);
  if (error) captured.failure = error_message(error);
  co_return captured;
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
// over its state, and a wedged container would gather a new runtime process at every pass.
struct PendingDeletes {
  std::mutex mutex;
  std::map<std::pair<RuntimeKind, std::string>, std::shared_ptr<process::BackgroundOutput>> runs;
};

PendingDeletes& pending_deletes() {
  static PendingDeletes instance;
  return instance;
}

}  // namespace


std::string container_name(const Uuid& workspace) { return fmt::format("tw-{}", workspace.to_string()); }

std::optional<std::string> owned_container_name(std::string_view line) {
  auto name = text::trim_unicode_space(line);
  if (name.size() < 3 || !name.starts_with("tw-") || !is_uuid_text(name.substr(3))) return std::nullopt;
  return std::string(name);
}

std::vector<std::string> runtime_create_args(const std::filesystem::path& bundle, std::string_view name) {
  return {"create", "--no-new-keyring", "--bundle", bundle.string(), std::string(name)};
}

asio::awaitable<void> create_container(RuntimeKind kind, std::filesystem::path bundle, std::string name) {
  auto program = runtime_program(kind);
  auto log_path = bundle / "runtime.log";
  int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) throw BackendError::process(fmt::format("creating {}: {}", log_path.string(), fs::describe_os_error(errno)));
  int err = ::fcntl(out, F_DUPFD_CLOEXEC, 3);
  if (err < 0) {
    int error = errno;
    ::close(out);
    throw BackendError::process(fmt::format("duplicating the runtime log handle: {}", fs::describe_os_error(error)));
  }

  process::Command command = runtime_command(kind, runtime_create_args(bundle, name));
  command.in = process::Stdio::null;
  command.out = process::Stdio::descriptor;
  command.out_fd = out;
  command.err = process::Stdio::descriptor;
  command.err_fd = err;
  std::optional<process::ExitStatus> status;
  std::exception_ptr error;
  try {
    process::Child child = process::spawn(command);
    ::close(out);
    ::close(err);
    out = err = -1;
    auto exited = co_await child.async_wait();
    status = exited;
  } catch (...) {
    error = std::current_exception();
  }
  if (out >= 0) ::close(out);
  if (err >= 0) ::close(err);
  if (error && async::is_cancellation(error)) std::rethrow_exception(error);
  if (error) throw BackendError::process(fmt::format("spawning {}: {}", program, error_message(error)));
  if (status->success()) co_return;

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
  Captured run = co_await run_captured(kind, std::move(args));
  if (!run.output) throw BackendError::process(fmt::format("spawning {}: {}", program, run.failure));
  if (!run.output->status.success()) {
    throw BackendError::process(fmt::format("{} start failed: {}", program, trimmed(run.output->err)));
  }
}

asio::awaitable<std::optional<std::int64_t>> container_pid(RuntimeKind kind, std::string name) {
  std::vector<std::string> args{"state", name};  // (named: rule 2 of base/async/README.md)
  Captured run = co_await run_captured(kind, std::move(args));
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

asio::awaitable<ContainerLiveness> container_is_alive(RuntimeKind kind, std::string name) {
  std::vector<std::string> args{"state", name};  // (named: rule 2 of base/async/README.md)
  Captured run = co_await run_captured(kind, std::move(args));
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

asio::awaitable<void> delete_container(RuntimeKind kind, std::string name) {
  auto program = runtime_program(kind);
  auto deadline = std::chrono::steady_clock::now() + delete_deadline;
  auto executor = co_await asio::this_coro::executor;
  auto key = std::make_pair(kind, name);
  auto& pending = pending_deletes();

  std::shared_ptr<process::BackgroundOutput> run;
  std::string spawn_failure;
  {
    // Held across the spawn (a few system calls, no wait) so that two deletes arriving together start one runtime.
    std::lock_guard lock(pending.mutex);
    std::erase_if(pending.runs, [](const auto& entry) { return entry.second->finished(); });
    if (auto it = pending.runs.find(key); it != pending.runs.end()) {
      run = it->second;
    } else {
      try {
        std::vector<std::string> args{"delete", "--force", name};
        run = process::BackgroundOutput::start(executor, runtime_command(kind, std::move(args)));
        pending.runs.emplace(key, run);
      } catch (const std::exception& e) {
        spawn_failure = e.what();
      }
    }
  }
  if (!run) throw BackendError::process(fmt::format("spawning {}: {}", program, spawn_failure));

  std::optional<process::Output> output;
  std::exception_ptr error;
  try {
    auto finished = co_await process::BackgroundOutput::wait_until(run, deadline);
    output = std::move(finished);
  } catch (...) {
    error = std::current_exception();
  }
  if (error && async::is_cancellation(error)) std::rethrow_exception(error);
  if (!error && !output) {
    throw BackendError::process(fmt::format("{} delete --force {} did not finish within {}s (container wedged?)",
                                            program, name, delete_deadline.count()));
  }
  {
    std::lock_guard lock(pending.mutex);
    if (auto it = pending.runs.find(key); it != pending.runs.end() && it->second == run) pending.runs.erase(it);
  }
  if (error) throw BackendError::process(fmt::format("spawning {}: {}", program, error_message(error)));
  if (!output->status.success()) {
    throw BackendError::process(fmt::format("{} delete failed: {}", program, trimmed(output->err)));
  }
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

void log_reaping(const std::string& name) {
  log::info(target, "reaping an orphaned workspace container", {{"id", name}});
}

void log_reap_failure(const std::string& name, const std::exception_ptr& error) {
  log::error(target, "could not delete an orphaned workspace container; its processes are killed through its cgroup next",
             {{"report_name", "daemon.orphan_container_reap_failed"}, {"id", name}, {"error", error_message(error)}});
}

}  // namespace

asio::awaitable<void> reap_orphan_containers(RuntimeKind kind) {
  std::vector<std::string> args{"list", "-q"};  // (named: rule 2 of base/async/README.md)
  Captured list = co_await run_captured(kind, std::move(args));
  std::set<std::string> found = orphan_names(kind, list);
  std::vector<std::string> names(found.begin(), found.end());
  for (std::size_t i = 0; i < names.size(); ++i) {
    log_reaping(names[i]);
    std::exception_ptr error;
    try {
      auto deleted = delete_container(kind, names[i]);
      co_await std::move(deleted);
    } catch (...) {
      error = std::current_exception();
    }
    if (error && async::is_cancellation(error)) std::rethrow_exception(error);
    if (error) log_reap_failure(names[i], error);
  }
}

}  // namespace wardend::sandbox::oci
