// The yamux frame reader on arbitrary bytes from the relay, driven the way the tunnel drives it: every stream
// the relay opens is taken and read to its end (or dropped at once, or after one read), answered and closed,
// as is one stream of our own. The first input byte sets how the bytes arrive: its low 7 bits are the most one
// read returns (0: all that fits), its top bit turns off reading what was buffered once the connection ends.
// However the bytes go, the connection must end, every stream with it, and the event loop must run dry.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "check.hpp"
#include "tunnel/yamux.hpp"

namespace {

namespace asio = boost::asio;
using namespace wardend::tunnel::yamux;

// The relay's end of the link: reads hand out the input, each after a turn of the event loop so that stream
// readers run between them; the input's end is the end of the link. Whatever the connection writes is dropped.
class InputTransport final : public Transport {
 public:
  InputTransport(std::span<const std::byte> input, std::size_t chunk) : input_(input), chunk_(chunk) {}

  awaitable<std::size_t> read_some(std::span<std::byte> buffer) override {
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
    std::size_t n = std::min(input_.size(), buffer.size());
    if (chunk_ != 0) n = std::min(n, chunk_);
    if (n == 0) co_return 0;
    std::memcpy(buffer.data(), input_.data(), n);
    input_ = input_.subspan(n);
    co_return n;
  }

  awaitable<void> write_all(std::span<const std::byte>) override { co_return; }
  awaitable<void> shutdown_write() override { co_return; }

 private:
  std::span<const std::byte> input_;
  std::size_t chunk_;
};

struct Tally {
  int streams_running = 0;
  bool drained = false;
};

enum class Use { read_all, drop, read_once };

awaitable<void> use_stream(Stream stream, Use use, Tally* tally) {
  struct Done {
    Tally* tally;
    ~Done() { --tally->streams_running; }
  } done{tally};
  if (use == Use::drop) co_return;  // released unread: what still arrives for it is discarded and credited back
  std::array<std::byte, 512> buffer{};
  const std::array<std::byte, 16> reply{};
  try {
    for (;;) {
      std::size_t n = co_await stream.read_some(buffer);
      if (n == 0) break;
      if (use == Use::read_once) co_return;
    }
    co_await stream.write_all(reply);
    co_await stream.close();
  } catch (const boost::system::system_error&) {
    // the stream was reset or the connection ended: writes refuse, as on a socket
  }
}

void spawn_stream(const asio::any_io_executor& ex, Stream stream, Use use, Tally* tally) {
  ++tally->streams_running;
  auto crash_on_failure = [](const std::exception_ptr& e) { check(!e); };
  asio::co_spawn(ex, use_stream(std::move(stream), use, tally), crash_on_failure);
}

awaitable<void> drive(std::span<const std::byte> input, std::uint8_t mode, Tally* tally) {
  auto ex = co_await asio::this_coro::executor;
  Settings settings;
  settings.max_streams = 16;
  settings.read_after_close = (mode & 0x80) == 0;
  // Nothing here may wait on the clock: a run ends when the input does. No keep-alive pings, and no closed
  // stream is ever reset for want of the peer's FIN (the end of the connection disarms that timer).
  settings.keepalive_interval = std::chrono::steady_clock::duration::zero();
  settings.stream_close_timeout = std::chrono::hours(1);
  Connection conn(ex, std::make_unique<InputTransport>(input, mode & 0x7f), settings);

  // One stream of our own, so that frames for odd ids find one.
  std::optional<Stream> mine;
  try {
    mine = co_await conn.open_stream();
  } catch (const Error& e) {
    check(!e.message().empty());
  }
  if (mine) spawn_stream(ex, std::move(*mine), Use::read_all, tally);

  for (;;) {
    std::optional<Stream> next;
    try {
      next = co_await conn.next_inbound();
    } catch (const Error& e) {
      check(!e.message().empty());
      break;
    }
    if (!next) break;
    check(next->id() != 0 && next->id() % 2 == 0);
    auto use = static_cast<Use>((next->id() / 2) % 3);
    spawn_stream(ex, std::move(*next), use, tally);
  }
  tally->drained = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::byte> input(reinterpret_cast<const std::byte*>(data) + 1, size - 1);
  Tally tally;
  {
    asio::io_context context;
    auto crash_on_failure = [](const std::exception_ptr& e) { check(!e); };
    asio::co_spawn(context, drive(input, data[0], &tally), crash_on_failure);
    context.run();
  }
  check(tally.drained && tally.streams_running == 0);
  return 0;
}
