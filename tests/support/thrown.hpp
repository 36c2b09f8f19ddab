// The error chain of whatever a piece of code throws, for tests that check messages and causes.
#pragma once

#include <exception>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.hpp"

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

}  // namespace wardend::testing
