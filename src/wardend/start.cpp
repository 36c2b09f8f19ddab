#include "wardend/start.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "base/async/runtime.hpp"

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "wardend/dispatch.hpp"

namespace wardend {
namespace {

namespace asio = boost::asio;

// How long a stopping daemon waits for blocking work (an audit append, a tree copy) still running.
constexpr std::chrono::milliseconds blocking_work_grace{5000};

// The daemon's log lines wait for standard output in a buffer of their own (see log::Config::buffered_lines):
// a reader that stops reading (a paused pager, a terminal on Ctrl-S, a slow journal) costs lines, never the
// daemon's work. The other commands print their results on standard output between their log lines, so they
// write in place, in order, as any program does.
constexpr std::size_t daemon_log_buffer_lines = 4096;

// How long the exit waits for the log's last lines to be written: standard output may never take them.
constexpr std::chrono::milliseconds log_flush_grace{2000};

// An internal fault: print what and where, then abort, so a broken invariant never runs on silently.
[[noreturn]] void crash_report() {
  std::string what = "unknown fault";
  std::string where;
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const Error& err) {
      what = err.what();
      where = fmt::format("{}:{}", err.where().file_name(), err.where().line());
    } catch (const std::exception& err) {
      what = err.what();
    } catch (...) {
    }
  }
  log::flush(log_flush_grace);
  std::string report = "\nThe daemon crashed. This is a bug.\n\nMessage:  " + what + "\n";
  if (!where.empty()) report += "Location: " + where + "\n";
  report += "\nRun with a debugger (gdb -ex run --args wardend ...) for a backtrace.\n";
  std::fputs(report.c_str(), stderr);
  std::abort();
}

}  // namespace

log::Config logging_config_from_env(std::shared_ptr<ReportQueue> reports) {
  log::Config config;
  config.filter = log::Filter::from_env("WARDEND_LOG");
  const char* no_colour = std::getenv("NO_COLOR");
  config.colour = !(no_colour != nullptr && *no_colour != '\0' && text::is_valid_utf8(no_colour));
  config.outer = make_failure_report_layer(std::move(reports));
  return config;
}

void emit_fatal_event(const std::exception_ptr& error) {
  log::error("wardend", "daemon command terminated with an error",
             {{"report_name", "daemon.command_failed"}, {"report_severity", "fatal"}, {"error", error_message(error)}});
}

asio::awaitable<void> async_main(cli::Command command) {
  std::set_terminate(crash_report);
  auto reports = std::make_shared<ReportQueue>();
  auto logging = logging_config_from_env(reports);
  if (std::holds_alternative<cli::Run>(command)) logging.buffered_lines = daemon_log_buffer_lines;
  log::install(std::move(logging));
  std::exception_ptr failure;
  try {
    co_await dispatch_command(std::move(command), reports);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    emit_fatal_event(failure);
    std::rethrow_exception(failure);
  }
}

int run_main(cli::Command command) {
  std::exception_ptr failure;
  std::optional<async::Runtime> runtime;
  // Before the runtime starts any thread, so that all of them inherit it (see `reap_unwaited_children` in run).
  process::block_child_signals();
  try {
    runtime.emplace();
  } catch (const std::system_error& e) {
    // std::thread reports the errno in the generic category; shown like every other OS error.
    const auto& category = e.code().category();
    bool os = category == std::system_category() || category == std::generic_category();
    auto cause = os ? std::make_exception_ptr(fs::OsError(e.code().value())) : std::current_exception();
    failure = std::make_exception_ptr(Error("failed to start the async runtime", cause));
  }
  std::size_t abandoned = 0;
  if (runtime) {
    try {
      runtime->block_on(async_main(std::move(command)));
    } catch (...) {
      failure = std::current_exception();
    }
    // Pending tasks are cancelled; running blocking work gets a bounded wait.
    abandoned = runtime->shutdown(blocking_work_grace);
  }
  log::flush(log_flush_grace);
  int status = 0;
  if (failure) {
    std::string report = "Error: " + render_error_report(failure) + "\n";
    std::fputs(report.c_str(), stderr);
    status = 1;
  }
  if (abandoned > 0) {
    log::warn("wardend", "blocking work still running at exit; abandoning it",
              {{"jobs", static_cast<std::uint64_t>(abandoned)},
               {"waited", fmt::format("{}s", blocking_work_grace.count() / 1000)}});
    // The abandoned jobs still use the process's state: exit without running destructors under them.
    log::flush(log_flush_grace);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
  }
  return status;
}

}  // namespace wardend
