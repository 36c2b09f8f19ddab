// The error model shared by every component: one base type with a fixed message, an optional cause
// and the place where it arose. Components derive their own types (FrameError, KeyError, ...).
#pragma once

#include <exception>
#include <source_location>
#include <string>
#include <vector>

namespace wardend {

class Error : public std::exception {
 public:
  explicit Error(std::string message, std::source_location where = std::source_location::current());
  Error(std::string message, std::exception_ptr cause, std::source_location where = std::source_location::current());

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  const std::exception_ptr& cause() const noexcept { return cause_; }
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::string message_;
  std::exception_ptr cause_;
  std::source_location where_;
};

// Wraps the exception being handled in an Error that names what was being done. Call only from a catch block.
[[noreturn]] void throw_with_context(std::string message,
                                     std::source_location where = std::source_location::current());

// Runs `body`; any exception it throws is rethrown wrapped with `message` as context.
template <class F>
decltype(auto) with_context(std::string message, F&& body,
                            std::source_location where = std::source_location::current()) {
  try {
    return body();
  } catch (...) {
    throw_with_context(std::move(message), where);
  }
}

// The messages of an error and of each cause, outermost first.
std::vector<std::string> error_chain(const std::exception_ptr& error);
std::vector<std::string> error_chain(const std::exception& error);

// The whole chain on one line, outermost first, joined by ": ".
std::string error_chain_text(const std::exception_ptr& error);

// The outermost error's message only.
std::string error_message(const std::exception_ptr& error);

// The report printed after "Error: ": the messages (numbered causes) and where the outermost error arose.
std::string render_error_report(const std::exception_ptr& error);

}  // namespace wardend
