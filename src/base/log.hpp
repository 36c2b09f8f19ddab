// The process-wide logger: events with a level, a target (the emitting component), a message and ordered
// fields. One text layer prints the events its filter passes; one optional outer layer (the failure-report
// layer) sees every event whatever the filter says, on the emitting thread. Before `install` every event is
// dropped.
//
// Ownership of a buffered text layer (see `Config::buffered_lines`): its buffer is shared by the logger and a
// detached thread of its own that calls the writer. Replacing the logger closes the buffer; the thread writes
// what is queued and ends. At the process's exit a thread still stuck in a write is simply left behind.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace wardend::log {

enum class Level : std::uint8_t { trace, debug, info, warn, error };

std::string_view level_name(Level level);  // "TRACE" ... "ERROR"

// A field's value keeps its kind: text is quoted in log lines, numbers and booleans are not.
using Value = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

struct Field {
  std::string_view name;
  Value value;

  Field(std::string_view n, std::string_view v) : name(n), value(std::string(v)) {}
  Field(std::string_view n, const char* v) : name(n), value(std::string(v)) {}
  Field(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
  Field(std::string_view n, const std::filesystem::path& v);  // shown as text, invalid bytes replaced
  Field(std::string_view n, const std::exception& e);         // the error's own message
  Field(std::string_view n, bool v) : name(n), value(v) {}
  Field(std::string_view n, double v) : name(n), value(v) {}
  template <std::signed_integral T>
  Field(std::string_view n, T v) : name(n), value(static_cast<std::int64_t>(v)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Field(std::string_view n, T v) : name(n), value(static_cast<std::uint64_t>(v)) {}
};

// The display form of a value: text unchanged, numbers in decimal, booleans as true/false.
std::string to_text(const Value& value);

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

class Layer {
 public:
  virtual ~Layer() = default;
  virtual void on_event(const Event& event) = 0;
};

// A parsed filter: directives "level" or "target=level". No directive at all passes nothing.
class Filter {
 public:
  static Filter parse(std::string_view spec);  // invalid pieces make the whole filter "info"
  static Filter from_env(const char* variable);  // unset or not valid text: "info"
  bool passes(Level level, std::string_view target) const;
  // The most verbose level any directive lets through; nullopt when the filter passes nothing.
  std::optional<Level> most_verbose() const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    std::optional<Level> level;  // nullopt: off
  };
  std::vector<Directive> directives_;
};

struct Config {
  Filter filter = Filter::parse("info");
  bool colour = true;
  std::function<void(std::string_view line)> writer;  // default: standard output
  // 0: the writer is called on the emitting thread. Otherwise lines wait in a buffer of at most this many for a
  // thread of the logger's own that calls the writer, so that a writer that stalls (a standard output nobody
  // reads) never holds up the work that logs: a line that finds the buffer full is dropped, and once the writer
  // takes lines again one line says how many were.
  std::size_t buffered_lines = 0;
  std::shared_ptr<Layer> outer;  // sees every event, after the text layer
};

// Installs the process-wide logger. Meant to be called once; a later call replaces it (tests do).
void install(Config config);

// Waits until every line emitted before the call has been written, or until `limit` has passed (false then).
// For the end of the process: a writer stuck in a pipe nobody reads must not keep it from exiting.
bool flush(std::chrono::milliseconds limit);

// True when some layer may want an event of this level and target: lets hot paths skip building fields.
bool enabled(Level level, std::string_view target);

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::trace, t, m, f); }
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::debug, t, m, f); }
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::info, t, m, f); }
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::warn, t, m, f); }
inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::error, t, m, f); }

// Formats one text line (without the newline) the way the text layer prints it; exposed for tests.
std::string format_line(const Event& event, bool colour);

// The quoted form of a text: double quotes around it; quote, backslash, \n, \r, \t and \0 escaped, other
// control characters as \u{..}. Used for log field values (no value can break or forge a line) and messages.
std::string quote(std::string_view text);

}  // namespace wardend::log
