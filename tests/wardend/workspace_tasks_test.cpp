#include "wardend/workspace_tasks.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace wardend {
namespace {

using sandbox::BackendError;

// Whatever a tier operation throws, the task reports it as a failure of the workspace, never as a crash.
TEST(WorkspaceTasks, EveryFailureBecomesABackendError) {
  struct Case {
    const char* name;
    std::exception_ptr thrown;
    BackendError::Kind kind;
    std::string message;
    proto::OpenFailureCode code;
  };
  const Case cases[] = {
      {"a backend error is kept", std::make_exception_ptr(BackendError::unsupported("no GPUs here")),
       BackendError::Kind::Unsupported, "unsupported on this backend: no GPUs here", proto::OpenFailureCode::Unsupported},
      {"any other exception", std::make_exception_ptr(std::runtime_error("pipe: Too many open files")),
       BackendError::Kind::Process, "workspace process error: pipe: Too many open files",
       proto::OpenFailureCode::RuntimeError},
      {"an error with causes keeps the whole chain",
       std::make_exception_ptr(Error("spawning sh", std::make_exception_ptr(Error("Out of memory (os error 12)")))),
       BackendError::Kind::Process, "workspace process error: spawning sh: Out of memory (os error 12)",
       proto::OpenFailureCode::RuntimeError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = as_backend_error(c.thrown);
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.open_failure_code(), c.code);
  }
}

}  // namespace
}  // namespace wardend
