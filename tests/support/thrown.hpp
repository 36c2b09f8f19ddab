// The error chain of whatever a piece of code throws, for tests that check messages and causes; and the
// message of a refused JSON document.
#pragma once

#include <exception>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/json/read.hpp"

namespace wardend::testing {

// The messages of what `body` threw, outermost first; a test failure when it throws nothing.
template <class F>
std::vector<std::string> thrown_chain(F&& body) {
  try {
    body();
  } catch (...) {
    return error_chain(std::current_exception());
  }
  ADD_FAILURE() << "nothing was thrown";
  return {};
}

// The message of the json::ReadError that `read()` throws, or "accepted".
template <class F>
std::string refusal(F&& read) {
  try {
    read();
  } catch (const json::ReadError& e) {
    return e.message();
  }
  return "accepted";
}

}  // namespace wardend::testing
