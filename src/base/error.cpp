/*
 * Builds error chains and renders them as text. An Error holds a message, an optional cause and
 * the source location where it arose. The chain helpers walk from the outermost exception inward,
 * following both Error causes and std::nested_exception, to list the messages, join them or build
 * a report.
 */
#include "base/error.hpp"

#include <fmt/format.h>

namespace wardend {

Error::Error(std::string message, std::source_location where)
    : message_(std::move(message)), where_(where) {}

Error::Error(std::string message, std::exception_ptr cause, std::source_location where)
    : message_(std::move(message)), cause_(std::move(cause)), where_(where) {}

void throw_with_context(std::string message, std::source_location where) {
  // Outside a catch block std::current_exception is null, so the thrown Error would carry no
  // cause.
  throw Error(std::move(message), std::current_exception(), where);
}

namespace {

// Follows both our own cause pointers and std::nested_exception, so errors from any source chain the same way.
std::exception_ptr next_cause(const std::exception& e) {
  if (auto* own = dynamic_cast<const Error*>(&e)) return own->cause();
  if (auto* nested = dynamic_cast<const std::nested_exception*>(&e)) return nested->nested_ptr();
  return nullptr;
}

void collect(std::exception_ptr p, std::vector<std::string>& out) {
  while (p) {
    try {
      std::rethrow_exception(p);
    } catch (const std::exception& e) {
      out.emplace_back(e.what());
      p = next_cause(e);
    } catch (...) {
      // A thrown value that is not a std::exception has no message and no known cause, so the walk
      // ends there.
      out.emplace_back("unknown error");
      p = nullptr;
    }
  }
}

}  // namespace

std::vector<std::string> error_chain(const std::exception_ptr& error) {
  std::vector<std::string> out;
  collect(error, out);
  return out;
}

std::vector<std::string> error_chain(const std::exception& error) {
  // This overload holds the exception itself rather than a pointer, so its own message starts the
  // chain before its causes are collected.
  std::vector<std::string> out{error.what()};
  collect(next_cause(error), out);
  return out;
}

std::string error_chain_text(const std::exception_ptr& error) {
  std::string out;
  for (const auto& m : error_chain(error)) {
    if (!out.empty()) out += ": ";
    out += m;
  }
  return out;
}

std::string error_message(const std::exception_ptr& error) {
  auto chain = error_chain(error);
  return chain.empty() ? std::string() : chain.front();
}

std::string render_error_report(const std::exception_ptr& error) {
  auto chain = error_chain(error);
  std::string out;
  // A null error gives an empty chain and reads "unknown error", so the rethrow below is never
  // reached with null.
  if (chain.empty()) return "unknown error";
  out += chain.front();
  if (chain.size() > 1) {
    out += "\n\nCaused by:";
    for (std::size_t i = 1; i < chain.size(); ++i) {
      // Causes are numbered from 0, so chain index 1 prints as "0: ...".
      out += fmt::format("\n   {}: {}", i - 1, chain[i]);
    }
  }
  try {
    std::rethrow_exception(error);
  } catch (const Error& e) {
    out += fmt::format("\n\nLocation:\n   {}:{}", e.where().file_name(), e.where().line());
  } catch (...) {
  }
  return out;
}

}  // namespace wardend
