#include "wardend/workspace_tasks.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/error.hpp"
#include "sandbox/oci/state.hpp"
#include "support/coroutine.hpp"
#include "support/temp_dir.hpp"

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

// A container open that fails (here: the operator's root filesystem is missing) is answered with the failure
// code of its error and that code's fixed reason, never with the error's own text.
TEST(WorkspaceTasks, AFailedContainerOpenIsAnsweredWithItsCode) {
  testing::TempDir dir;
  async::Runtime rt{2};
  sandbox::oci::OciSettings settings;
  settings.bundles_dir = dir / "bundles";
  settings.rootfs = dir / "missing-rootfs";
  auto backend = sandbox::make_oci_backend(std::move(settings), sandbox::oci::UsernsBaseTable{});
  auto audit = AuditLog::open(dir.path());
  auto workspace = Uuid::parse("00000000-0000-4000-8000-000000000001");
  auto reply = testing::run(rt, [](std::shared_ptr<sandbox::WorkspaceBackend> backend, std::shared_ptr<AuditLog> audit,
                                   Uuid workspace) -> boost::asio::awaitable<std::optional<proto::ControlMessage>> {
    auto [tx, rx] = async::BoundedQueue<proto::ControlMessage>::open(4);
    auto sender = std::move(tx);  // (no structured binding across a suspension: rule 4)
    auto receiver = std::move(rx);
    async::Semaphore limit(1);
    auto permit = limit.try_acquire();
    co_await open_workspace_task(backend, audit, std::move(sender), std::move(*permit),
                                 OpenRequest{workspace, std::nullopt, std::nullopt, {}});
    co_return co_await receiver.recv();
  }(backend, audit, workspace));
  ASSERT_TRUE(reply);
  auto* opened = std::get_if<proto::WorkspaceOpened>(&*reply);
  ASSERT_TRUE(opened);
  EXPECT_FALSE(opened->ok);
  EXPECT_EQ(opened->code, proto::OpenFailureCode::RuntimeError);
  EXPECT_EQ(opened->reason, "workspace could not be started");
  EXPECT_EQ(sandbox::isolation_tier(*backend), proto::IsolationTier::Container);
}

}  // namespace
}  // namespace wardend
