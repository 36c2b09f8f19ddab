#include "base/log.hpp"

#include "base/clock.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"

namespace wardend::log {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
  }
  return "?";
}

Field::Field(std::string_view n, const std::filesystem::path& v) : name(n), value(text::lossy_utf8(v.native())) {}
Field::Field(std::string_view n, const std::exception& e) : name(n), value(std::string(e.what())) {}

std::string to_text(const Value& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else {
          return fmt::format("{}", v);
        }
      },
      value);
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

namespace {

// Messages are our own fixed texts, but a peer's text can reach one through a formatted message:
// escape line breaks and control bytes so that one event always stays one line.
void append_escaped(std::string& out, std::string_view text) {
  for (unsigned char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

// A directive's level: a level, "off" (passes nothing), or not a level at all.
enum class Parsed { level, off, invalid };

Parsed parse_level(std::string_view s, Level& level) {
  std::string lower;
  for (char c : s) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  static constexpr std::pair<std::string_view, Level> names[] = {
      {"trace", Level::trace}, {"debug", Level::debug}, {"info", Level::info},
      {"warn", Level::warn},   {"warning", Level::warn}, {"error", Level::error}};
  for (const auto& [name, l] : names) {
    if (lower == name) {
      level = l;
      return Parsed::level;
    }
  }
  return lower == "off" ? Parsed::off : Parsed::invalid;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A directive's target matches the event's target itself and every component path below it.
bool target_matches(std::string_view directive, std::string_view target) {
  if (target.substr(0, directive.size()) != directive) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

void write_stdout(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Logging never stops the program: say once per failure on standard error and drop the line.
      static constexpr char note[] = "wardend: a log line could not be written to standard output\n";
      [[maybe_unused]] auto r = ::write(STDERR_FILENO, note, sizeof note - 1);
      return;
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The buffer between the threads that log and the one that writes. Lines keep the order they were queued in;
// a line that finds the buffer full is counted instead, and the count is written, as a line of its own, in the
// place of the lines it stands for.
class Spool {
 public:
  Spool(std::function<void(std::string_view)> writer, std::size_t capacity, bool colour)
      : writer_(std::move(writer)), capacity_(capacity), colour_(colour) {}

  // Starts the writing thread. Detached: a write that never returns must hold up neither a replacement of the
  // logger nor the exit of the process; the thread keeps the spool alive.
  static void start(const std::shared_ptr<Spool>& spool) {
    std::thread([spool] { spool->write_until_closed(); }).detach();
  }

  // Never waits for the writer.
  void push(std::string line) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      if (queue_.size() >= capacity_) {
        ++dropped_;
        return;
      }
      queue_.push_back(Entry{std::move(line), std::exchange(dropped_, 0)});
      ++queued_;
    }
    wake_.notify_one();
  }

  bool flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = queued_;
    return written_cv_.wait_for(lock, limit, [&] { return written_ >= target && dropped_ == 0 && !writing_count_; });
  }

  // The lines queued so far are still written; later ones are not taken.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    wake_.notify_one();
  }

 private:
  struct Entry {
    std::string line;
    std::uint64_t dropped_before;  // lines dropped between the one queued before and this one
  };

  void write_until_closed() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty() || dropped_ > 0 || closed_; });
      std::uint64_t dropped = 0;
      std::optional<std::string> line;
      if (!queue_.empty()) {
        dropped = queue_.front().dropped_before;
        line = std::move(queue_.front().line);
        queue_.pop_front();
      } else if (dropped_ > 0) {
        dropped = std::exchange(dropped_, 0);
      } else {
        return;  // closed, and nothing left
      }
      writing_count_ = dropped > 0;
      lock.unlock();
      if (dropped > 0) writer_(dropped_note(dropped));
      if (line) writer_(*line);
      lock.lock();
      writing_count_ = false;
      if (line) ++written_;
      written_cv_.notify_all();
    }
  }

  std::string dropped_note(std::uint64_t dropped) const {
    const Field fields[] = {{"dropped", dropped}};
    std::string note = format_line(
        Event{Level::warn, "wardend::log", "the log's output did not keep up; lines were dropped", fields}, colour_);
    note.push_back('\n');
    return note;
  }

  const std::function<void(std::string_view)> writer_;
  const std::size_t capacity_;
  const bool colour_;
  std::mutex mutex_;
  std::condition_variable wake_;        // the writing thread: a line queued, a count to write, or closed
  std::condition_variable written_cv_;  // flushes: a line written
  std::deque<Entry> queue_;
  std::uint64_t dropped_ = 0;  // since the last line queued
  std::uint64_t queued_ = 0;
  std::uint64_t written_ = 0;
  bool writing_count_ = false;  // a count of dropped lines has been taken and is being written
  bool closed_ = false;
};

struct Logger {
  Config config;
  std::shared_ptr<Spool> spool;  // a buffered text layer's
  std::mutex write_mutex;        // an unbuffered one's
  Level most_verbose = Level::error;
  bool any_text = false;
};

std::atomic<Logger*> current{nullptr};

}  // namespace

Filter Filter::parse(std::string_view spec) {
  Filter f;
  std::size_t pos = 0;
  while (pos <= spec.size()) {
    std::size_t comma = spec.find(',', pos);
    if (comma == std::string_view::npos) comma = spec.size();
    std::string_view piece = trim(spec.substr(pos, comma - pos));
    pos = comma + 1;
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    Directive d;
    std::string_view level_text = piece;
    if (eq != std::string_view::npos) {
      d.target = std::string(trim(piece.substr(0, eq)));
      level_text = trim(piece.substr(eq + 1));
      if (!valid_target(d.target)) return parse("info");
    }
    Level level = Level::info;
    Parsed parsed = parse_level(level_text, level);
    if (parsed == Parsed::invalid) return parse("info");
    if (parsed == Parsed::level) d.level = level;
    f.directives_.push_back(std::move(d));
  }
  return f;
}

Filter Filter::from_env(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || !text::is_valid_utf8(value)) return parse("info");
  return parse(value);
}

bool Filter::passes(Level level, std::string_view target) const {
  // The most specific directive wins: a target directive over a bare level, a longer target over a shorter one.
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!d.target.empty() && !target_matches(d.target, target)) continue;
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  if (best == nullptr || !best->level) return false;
  return level >= *best->level;
}

std::optional<Level> Filter::most_verbose() const {
  std::optional<Level> out;
  for (const auto& d : directives_) {
    if (d.level && (!out || *d.level < *out)) out = d.level;
  }
  return out;
}

std::string format_line(const Event& event, bool colour) {
  std::string out = clock::rfc3339_utc(std::chrono::system_clock::now(), clock::Fraction::micros);
  std::string_view level = level_name(event.level);
  out.push_back(' ');
  if (level.size() < 5) out.append(5 - level.size(), ' ');
  if (colour) {
    static constexpr std::string_view colours[] = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m", "\x1b[31m"};
    out += colours[static_cast<int>(event.level)];
    out += level;
    out += "\x1b[0m \x1b[2m";
    append_escaped(out, event.target);
    out += ":\x1b[0m ";
  } else {
    out += level;
    out.push_back(' ');
    append_escaped(out, event.target);
    out += ": ";
  }
  append_escaped(out, event.message);
  for (const auto& field : event.fields) {
    out.push_back(' ');
    if (colour) out += "\x1b[3m";
    append_escaped(out, field.name);
    if (colour) out += "\x1b[0m";
    out.push_back('=');
    if (const auto* s = std::get_if<std::string>(&field.value)) {
      out += quote(*s);
    } else {
      out += to_text(field.value);
    }
  }
  return out;
}

void install(Config config) {
  auto* logger = new Logger();
  if (!config.writer) config.writer = write_stdout;
  logger->config = std::move(config);
  if (auto level = logger->config.filter.most_verbose()) {
    logger->any_text = true;
    logger->most_verbose = *level;
  }
  if (logger->any_text && logger->config.buffered_lines > 0) {
    logger->spool = std::make_shared<Spool>(logger->config.writer, logger->config.buffered_lines,
                                            logger->config.colour);
    try {
      Spool::start(logger->spool);
    } catch (const std::system_error&) {
      // No thread to be had (a pids limit reached): lines are then written in place, as unbuffered.
      logger->spool.reset();
    }
  }
  // The previous logger may still be in use on another thread, so it is kept (reachable) rather than freed;
  // installs happen once per process outside tests.
  static std::mutex retired_mutex;
  static std::vector<std::unique_ptr<Logger>> retired;
  Logger* previous = current.exchange(logger, std::memory_order_acq_rel);
  std::lock_guard lock(retired_mutex);
  if (previous != nullptr) {
    if (previous->spool) previous->spool->close();
    retired.emplace_back(previous);
  }
}

bool flush(std::chrono::milliseconds limit) {
  Logger* logger = current.load(std::memory_order_acquire);
  return logger == nullptr || !logger->spool || logger->spool->flush(limit);
}

bool enabled(Level level, std::string_view target) {
  Logger* logger = current.load(std::memory_order_acquire);
  if (logger == nullptr) return false;
  if (level == Level::error && logger->config.outer) return true;
  if (!logger->any_text || level < logger->most_verbose) return false;
  return logger->config.filter.passes(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  Logger* logger = current.load(std::memory_order_acquire);
  if (logger == nullptr) return;
  Event event{level, target, message, std::span<const Field>(fields.begin(), fields.size())};
  if (logger->any_text && level >= logger->most_verbose && logger->config.filter.passes(level, target)) {
    std::string line = format_line(event, logger->config.colour);
    line.push_back('\n');
    if (logger->spool) {
      logger->spool->push(std::move(line));
    } else {
      std::lock_guard lock(logger->write_mutex);
      logger->config.writer(line);
    }
  }
  if (logger->config.outer) logger->config.outer->on_event(event);
}

}  // namespace wardend::log
