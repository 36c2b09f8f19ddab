#include "base/async/lane.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <thread>

namespace wardend::async {

namespace asio = boost::asio;

namespace {

class Lane final : public asio::execution_context::service {
 public:
  using key_type = Lane;
  static inline asio::execution_context::id id;

  explicit Lane(asio::execution_context& owner)
      : service(owner), context_(1), guard_(context_.get_executor()), thread_([this] { context_.run(); }) {}
  // The lane's pending work (coroutine frames holding sockets and timers) is destroyed with `context_`, once the
  // owner has shut every service down: the owner's own pending work, destroyed in its shutdown, may still hand
  // something to the lane (a stream handle releasing its stream), and the lane must be there to take it.
  ~Lane() override { stop(); }

  asio::any_io_executor executor() { return context_.get_executor(); }

  void stop() {
    guard_.reset();
    context_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void shutdown() override { stop(); }

  asio::io_context context_;  // concurrency hint 1: a single thread, never a wake-up
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::thread thread_;
};

}  // namespace

asio::any_io_executor lane_of(const asio::any_io_executor& executor) {
  return asio::use_service<Lane>(asio::query(executor, asio::execution::context)).executor();
}

void stop_lane(asio::execution_context& context) {
  if (asio::has_service<Lane>(context)) asio::use_service<Lane>(context).stop();
}

}  // namespace wardend::async
