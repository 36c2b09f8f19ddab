/*
 * Runs a yamux-framed stream multiplexer over one byte transport: a reader loop parses 12-byte
 * headers and routes payloads into per-stream buffers, a writer loop sends queued frames in
 * batches, and an optional keep-alive loop pings the peer. All connection and stream state lives
 * in `Conn` and is touched only on its strand; the public `Stream`, `ReadHalf`, `WriteHalf` and
 * `Connection` methods reach it through `op` or `on_strand`. Receive windows are credited back as
 * readers consume bytes, and are doubled when refills come faster than two round trips. Ending
 * goes through `fail` or `end`, which wake every waiter; the writer then drains, shuts the
 * transport's writing down, and the last of the reader and writer loops lets the transport go.
 */
#include "tunnel/yamux.hpp"

#include "base/async/notify.hpp"
#include "base/async/task.hpp"
#include "base/async/wait.hpp"
#include "base/async/run_on.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

namespace wardend::tunnel::yamux {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// The type byte at offset 1 of a header; `on_header` treats any other value as a protocol
// violation.
enum : std::uint8_t { type_data = 0, type_window_update = 1, type_ping = 2, type_go_away = 3 };
// Bits of the big-endian 16-bit flags field at offsets 2 and 3.
enum : std::uint16_t { flag_syn = 1, flag_ack = 2, flag_fin = 4, flag_rst = 8 };
// Go-away codes travel in the length field of a go-away frame; only `go_away_normal` is received
// without failing the connection.
enum : std::uint32_t { go_away_normal = 0, go_away_protocol = 1, go_away_internal = 2 };

// Version (1 byte), type (1), flags (2), stream id (4), length (4), all big-endian.
constexpr std::size_t header_size = 12;
// The size of the buffer that each `read_some` of the read loop fills.
constexpr std::size_t read_chunk = 256 * 1024;
// Frames queued for the writer beyond which stream writers wait; control frames never wait.
constexpr std::size_t out_limit = 1024 * 1024;
// `grant` sends a fresh ping once the last round-trip sample is older than this and no ping is
// out.
constexpr auto rtt_refresh = std::chrono::seconds(10);

// Appends one header in wire order. For example, a data frame with flags 0, id 3 and length 5
// gives the bytes 00 00 00 00 00 00 00 03 00 00 00 05.
void put_header(std::vector<std::byte>& out, std::uint8_t type, std::uint16_t flags, std::uint32_t id,
                std::uint32_t length) {
  std::array<std::byte, header_size> h{};
  h[0] = std::byte{0};
  h[1] = std::byte{type};
  h[2] = std::byte(flags >> 8);
  h[3] = std::byte(flags & 0xff);
  for (int i = 0; i < 4; ++i) {
    h[4 + i] = std::byte((id >> (24 - 8 * i)) & 0xff);
    h[8 + i] = std::byte((length >> (24 - 8 * i)) & 0xff);
  }
  out.insert(out.end(), h.begin(), h.end());
}

// Reads four bytes as a big-endian integer; the caller must have four bytes at `p`.
std::uint32_t be32(const std::byte* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

// Stream operations report their failures as asio error codes wrapped in `system_error`.
[[noreturn]] void throw_code(boost::system::error_code ec) { throw boost::system::system_error(ec); }

// A violation by the peer: the connection ends with a go-away carrying `code`.
struct Violation {
  std::uint32_t code;
  std::string text;
};

// Received bytes not yet read, kept as a list of chunks so the reader never moves what it buffered.
class ByteQueue {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Bytes join the last chunk only when its reserved capacity holds them all, so no vector ever
  // reallocates and moves buffered bytes. Example: 10 bytes into an empty queue open a chunk
  // reserving 65536; a following 70000 bytes do not fit the 65526 left and open a chunk reserving
  // 70000.
  void push(std::span<const std::byte> data) {
    if (data.empty()) return;
    if (chunks_.empty() || chunks_.back().capacity() - chunks_.back().size() < data.size()) {
      chunks_.emplace_back();
      chunks_.back().reserve(std::max<std::size_t>(data.size(), 64 * 1024));
    }
    chunks_.back().insert(chunks_.back().end(), data.begin(), data.end());
    size_ += data.size();
  }

  // Copies from the front chunk starting at `offset_`, dropping each chunk once fully read;
  // returns fewer bytes than `into` holds when the queue runs out, and 0 when it is empty.
  std::size_t pop(std::span<std::byte> into) {
    std::size_t done = 0;
    while (done < into.size() && !chunks_.empty()) {
      auto& front = chunks_.front();
      std::size_t n = std::min(into.size() - done, front.size() - offset_);
      std::memcpy(into.data() + done, front.data() + offset_, n);
      done += n;
      offset_ += n;
      if (offset_ == front.size()) {
        chunks_.pop_front();
        offset_ = 0;
      }
    }
    size_ -= done;
    return done;
  }

  void clear() {
    chunks_.clear();
    offset_ = 0;
    size_ = 0;
  }

 private:
  std::deque<std::vector<std::byte>> chunks_;
  // Bytes of the front chunk already popped.
  std::size_t offset_ = 0;
  // Unread bytes across all chunks.
  std::size_t size_ = 0;
};

}  // namespace

namespace detail {

// Shared with every `FailureCause`, so the failure text can be read from any thread, even after
// the connection is gone.
struct FailureCell {
  std::mutex mutex;
  std::optional<std::string> text;
};

struct StreamState {
  explicit StreamState(std::uint32_t i) : id(i) {}
  std::uint32_t id;
  ByteQueue buffer;
  std::uint64_t window = initial_window;       // our receive window: buffered + credit + not yet granted
  std::uint64_t credit = initial_window;       // what the peer may still send
  std::uint64_t incoming = 0;                  // announced by a frame header, not arrived yet
  std::uint64_t send_window = initial_window;  // what we may still send
  bool local_closed = false;   // our FIN is queued
  bool remote_closed = false;  // the peer's FIN arrived
  bool reset = false;
  bool released = false;  // no handle left: incoming bytes are discarded
  bool in_table = true;
  // The moment of the last window update; `grant` compares it against two round trips to decide on
  // doubling.
  Clock::time_point last_grant = Clock::now();
  std::unique_ptr<asio::steady_timer> close_timer;  // armed while our FIN waits for the peer's
  async::Notify readable;
  async::Notify writable;
};

// Shared by the loops, the stream handles and the `Connection`; every member except `failure_cell`
// is used only on `strand`.
struct Conn : std::enable_shared_from_this<Conn> {
  Conn(asio::any_io_executor on, std::unique_ptr<Transport> t, Settings s)
      : strand(std::move(on)),
        transport(std::move(t)),
        settings(s),
        failure_cell(std::make_shared<FailureCell>()) {}

  // `open` until `end`; `closed` for end of stream or shutdown, `failed` with the text in
  // `failure`.
  enum class State { open, closed, failed };

  asio::any_io_executor strand;  // a strand<any_io_executor>, held once: copies share it
  std::unique_ptr<Transport> transport;
  Settings settings;

  // Live streams by id: ours are odd (`next_id` starts at 1 and steps by 2), the relay's are even,
  // as `accept_inbound` enforces.
  std::map<std::uint32_t, std::shared_ptr<StreamState>> streams;
  std::uint32_t next_id = 1;
  // The sum of `window` over the streams in the table; `grant` doubles a window only while this
  // sum plus the increase stays within `settings.connection_window`.
  std::uint64_t total_window = 0;
  // Accepted, not yet handed out. States, not streams: a stream holds the connection, which must not hold
  // itself.
  std::deque<std::shared_ptr<StreamState>> accepted;
  async::Notify inbound_ready;

  std::vector<std::byte> urgent;  // pings, pongs, acknowledgements and window updates: order-free
  std::vector<std::byte> out;     // stream opens, data and FINs, in the order streams queued them
  std::vector<std::uint32_t> blocked;  // streams waiting for room in `out`
  async::Notify writer_wake;
  // Set once the writer has ended; `next` reports the end of the connection only after this, so a
  // failure's go-away has been sent first.
  bool writer_finished = false;

  State state = State::open;
  std::string failure;
  std::shared_ptr<FailureCell> failure_cell;  // `failure`, for readers off the strand
  // The relay sent a normal go-away; `open` refuses new streams from then on.
  bool remote_go_away = false;

  // The latest round-trip sample; until one exists, `grant` never doubles a window.
  std::optional<Clock::duration> rtt;
  Clock::time_point rtt_at{};
  // The id and send time of the one unanswered ping, if any.
  std::optional<std::pair<std::uint32_t, Clock::time_point>> ping_out;
  std::uint32_t next_ping = 1;
  // Counted so the keep-alive can tell whether an answer came during its wait.
  std::uint64_t pings_answered = 0;
  asio::steady_timer* keepalive_timer = nullptr;  // the keep-alive task's, while it runs
  bool awaiting_pong = false;

  // Counts only the reader and writer loops; the keep-alive loop holds no `TaskExit`.
  int tasks_running = 0;
  async::Task reader;
  async::Task writer;
  async::Task keepalive;

  template <class T>
  awaitable<T> on_strand(awaitable<T> body) {
    return async::run_on(strand, std::move(body));
  }

  // A stream operation: run in place when the caller is already on the connection's strand (a data task of a
  // relay session is), else on the strand and back. Looked at when awaited, not when the operation is made.
  static bool running_in(const asio::any_io_executor& strand) {
    // True only when the executor is a strand of this type and the current thread is running
    // inside it.
    const auto* typed = strand.target<asio::strand<asio::any_io_executor>>();
    return typed && typed->running_in_this_thread();
  }
  // Running in place skips a hop onto the strand and back; the check happens when the returned
  // awaitable runs.
  static awaitable<std::size_t> op(asio::any_io_executor strand, awaitable<std::size_t> body) {
    if (running_in(strand)) co_return co_await std::move(body);
    auto n = co_await async::run_on(strand, std::move(body));
    co_return n;
  }
  static awaitable<void> op(asio::any_io_executor strand, awaitable<void> body) {
    if (running_in(strand)) {
      co_await std::move(body);
      co_return;
    }
    co_await async::run_on(strand, std::move(body));
  }

  // Runs from the constructor's post, on the strand. The first ping goes out before any data so
  // that a round-trip sample, which window doubling needs, arrives early.
  void start() {
    tasks_running = 2;
    send_ping(Clock::now());
    // A task runs on a strand of its own; the loops run inside it on the connection's strand.
    reader = async::Task::spawn(strand, on_strand(read_loop(shared_from_this())));
    writer = async::Task::spawn(strand, on_strand(write_loop(shared_from_this())));
    if (settings.keepalive_interval > Clock::duration::zero()) {
      keepalive = async::Task::spawn(strand, on_strand(keepalive_loop(shared_from_this())));
    }
  }

  // Each loop holds the connection; the last to end lets the transport go.
  struct TaskExit {
    Conn* conn;
    ~TaskExit() {
      // Dropping the transport here, not in a destructor, ends the transport as soon as both loops
      // stop even while handles still hold the `Conn`.
      if (--conn->tasks_running == 0) conn->transport.reset();
    }
  };

  // ---- the frame writer ----

  void wake_writer() { writer_wake.notify_one(); }

  // Control frames go to `urgent`, which the writer sends ahead of `out` and which never blocks on
  // `out_limit`.
  void queue_control(std::uint8_t type, std::uint16_t flags, std::uint32_t id, std::uint32_t length) {
    put_header(urgent, type, flags, id, length);
    wake_writer();
  }

  // Sends everything queued before it looks at the state, so frames queued by `fail` (such as a
  // go-away) go out before writing is shut down. Errors of that shutdown other than cancellation
  // are ignored, since the connection is ending anyway.
  static awaitable<void> write_loop(std::shared_ptr<Conn> self) {
    TaskExit exit{self.get()};
    std::vector<std::byte> batch;
    try {
      for (;;) {
        while (self->urgent.empty() && self->out.empty()) {
          if (self->state != State::open) {
            try {
              co_await self->transport->shutdown_write();
            } catch (const boost::system::system_error& e) {
              if (async::is_cancellation(e)) throw;
            }
            self->finish_writer();
            co_return;
          }
          co_await self->writer_wake.wait();
        }
        batch.clear();
        // With no control frames, `out` is swapped in whole, without a copy; otherwise it follows
        // the control frames in the same batch.
        batch.swap(self->urgent);
        if (batch.empty()) {
          batch.swap(self->out);
        } else {
          batch.insert(batch.end(), self->out.begin(), self->out.end());
          self->out.clear();
        }
        // Wakes blocked stream writers before the transport write, so they can refill `out` while
        // the batch goes out.
        self->unblock_writers();
        co_await self->transport->write_all(batch);
      }
    } catch (const boost::system::system_error& e) {
      if (async::is_cancellation(e)) throw;
      self->fail(std::nullopt, fmt::format("i/o error: {}", e.code().message()));
    } catch (const std::exception& e) {
      self->fail(std::nullopt, fmt::format("i/o error: {}", e.what()));
    }
    self->urgent.clear();
    self->out.clear();
    self->finish_writer();
  }

  void finish_writer() {
    writer_finished = true;
    inbound_ready.notify_one();
  }

  void unblock_writers() {
    for (auto id : blocked) {
      if (auto it = streams.find(id); it != streams.end()) it->second->writable.notify_one();
    }
    blocked.clear();
  }

  // ---- the frame reader ----

  static awaitable<void> read_loop(std::shared_ptr<Conn> self) {
    TaskExit exit{self.get()};
    std::vector<std::byte> buf(read_chunk);
    std::array<std::byte, header_size> header{};
    std::size_t have = 0;  // header bytes gathered
    std::uint64_t data_left = 0;
    std::shared_ptr<StreamState> target;  // null: discard the payload
    bool fin_after = false;
    try {
      for (;;) {
        std::size_t n = co_await self->transport->read_some(buf);
        // The transport's end of stream ends the connection as closed, without a go-away.
        if (n == 0) {
          self->end(State::closed);
          co_return;
        }
        std::span<const std::byte> in(buf.data(), n);
        // Stops parsing mid-buffer once a go-away code or other failure has left the open state.
        while (!in.empty() && self->state == State::open) {
          if (data_left > 0) {
            auto take = std::min<std::uint64_t>(data_left, in.size());
            if (target) self->deliver(*target, in.first(take));
            in = in.subspan(take);
            data_left -= take;
            // A FIN takes effect only after the last byte of its frame's payload has been
            // delivered.
            if (data_left == 0 && target && fin_after) self->remote_fin(*target);
            continue;
          }
          auto take = std::min(header_size - have, in.size());
          std::memcpy(header.data() + have, in.data(), take);
          have += take;
          in = in.subspan(take);
          if (have < header_size) break;
          have = 0;
          target.reset();
          fin_after = false;
          data_left = self->on_header(header, target, fin_after);
          // A frame with no payload to wait for takes its FIN at once.
          if (data_left == 0 && target && fin_after) self->remote_fin(*target);
        }
        if (self->state != State::open) co_return;
      }
    } catch (const Violation& v) {
      self->fail(v.code, v.text);
    } catch (const boost::system::system_error& e) {
      if (async::is_cancellation(e)) throw;
      self->fail(std::nullopt, fmt::format("i/o error: {}", e.code().message()));
    } catch (const std::exception& e) {
      self->fail(std::nullopt, fmt::format("i/o error: {}", e.what()));
    }
  }

  // Acts on one header; returns the payload length that follows (Data frames only).
  std::uint64_t on_header(const std::array<std::byte, header_size>& h, std::shared_ptr<StreamState>& target,
                          bool& fin_after) {
    auto version = std::uint8_t(h[0]);
    auto type = std::uint8_t(h[1]);
    auto flags = std::uint16_t((std::uint16_t(h[2]) << 8) | std::uint16_t(h[3]));
    auto id = be32(&h[4]);
    auto length = be32(&h[8]);
    if (version != 0) throw Violation{go_away_protocol, fmt::format("unsupported yamux version {}", version)};
    switch (type) {
      // A SYN ping is echoed as an ACK with the same value in its length field; an ACK counts only
      // when it matches the ping we have out, and any other ACK is ignored.
      case type_ping:
        if (flags & flag_syn) {
          queue_control(type_ping, flag_ack, 0, length);
        } else if ((flags & flag_ack) && ping_out && ping_out->first == length) {
          rtt = Clock::now() - ping_out->second;
          rtt_at = Clock::now();
          ping_out.reset();
          ++pings_answered;
          // Wakes the keep-alive early from its wait for this answer.
          if (awaiting_pong && keepalive_timer) keepalive_timer->cancel();
        }
        return 0;
      case type_go_away:
        if (length == go_away_normal) {
          remote_go_away = true;
          return 0;
        }
        // The relay ended things with an error code: fail without sending a go-away of our own.
        fail(std::nullopt, length == go_away_protocol   ? "the relay ended the session: yamux protocol error"
                           : length == go_away_internal ? "the relay ended the session: internal error"
                                                        : fmt::format("the relay ended the session: code {}", length));
        return 0;
      case type_data:
      case type_window_update:
        break;
      default:
        throw Violation{go_away_protocol, fmt::format("unknown yamux frame type {}", type)};
    }

    // A SYN opens the stream before the frame is applied, so the frame's payload or window already
    // belongs to it.
    if (flags & flag_syn) accept_inbound(id);
    auto it = streams.find(id);
    // A data frame for an unknown stream returns its length with a null target, so its payload is
    // read and discarded.
    if (it == streams.end()) return type == type_data ? length : 0;  // a stream already gone: skip its frame
    auto st = it->second;

    // A reset wakes both the stream's reader and writer and removes the stream; any payload of the
    // frame is discarded.
    if (flags & flag_rst) {
      st->reset = true;
      wake(*st);
      remove(*st);
      return type == type_data ? length : 0;
    }
    if (type == type_window_update) {
      st->send_window += length;
      // Past the largest 32-bit value plus `max_stream_window`, the send window counts as an
      // overflow.
      if (st->send_window > std::numeric_limits<std::uint32_t>::max() + std::uint64_t(max_stream_window)) {
        throw Violation{go_away_protocol, fmt::format("stream {} send window overflow", id)};
      }
      st->writable.notify_one();
      if (flags & flag_fin) remote_fin(*st);
      return 0;
    }
    // Credit is spent when the header arrives, before its payload; `incoming` holds those bytes
    // until `deliver` takes them.
    if (length > st->credit) {
      throw Violation{go_away_protocol, fmt::format("stream {} exceeded its receive window", id)};
    }
    st->credit -= length;
    // After the peer's FIN, a payload still uses up credit but is discarded.
    if (!st->remote_closed) {
      target = st;
      st->incoming += length;
    }
    fin_after = (flags & flag_fin) != 0;
    return length;
  }

  // Relay streams need even, non-zero, unused ids, and a limit breach ends the connection with an
  // internal-error go-away. The stream is acknowledged with a zero-length window update and waits
  // in `accepted` for `next`.
  void accept_inbound(std::uint32_t id) {
    if (id == 0 || id % 2 == 1) {
      throw Violation{go_away_protocol, fmt::format("stream id {} is not the relay's to open", id)};
    }
    if (streams.contains(id)) throw Violation{go_away_protocol, fmt::format("stream {} opened twice", id)};
    if (streams.size() >= settings.max_streams) {
      throw Violation{go_away_internal, "maximum number of streams reached"};
    }
    auto st = add_stream(id);
    queue_control(type_window_update, flag_ack, id, 0);
    accepted.push_back(st);
    inbound_ready.notify_one();
  }

  std::shared_ptr<StreamState> add_stream(std::uint32_t id) {
    auto st = std::make_shared<StreamState>(id);
    streams.emplace(id, st);
    total_window += st->window;
    return st;
  }

  // `in_table` makes removal happen once; destroying the close timer cancels it.
  void remove(StreamState& st) {
    if (!st.in_table) return;
    st.close_timer.reset();
    st.in_table = false;
    total_window -= st.window;
    streams.erase(st.id);
  }

  void remove_if_done(StreamState& st) {
    if (st.local_closed && st.remote_closed) remove(st);
  }

  // A released stream has no reader, so its bytes are credited back at once instead of buffered.
  void deliver(StreamState& st, std::span<const std::byte> data) {
    st.incoming -= data.size();
    if (st.released) {
      grant(st);  // nobody reads it: credit the bytes back at once
      return;
    }
    st.buffer.push(data);
    st.readable.notify_one();
  }

  // Only the first FIN counts; the stream leaves the table once our FIN is queued too.
  void remote_fin(StreamState& st) {
    if (st.remote_closed) return;
    st.remote_closed = true;
    st.readable.notify_one();
    remove_if_done(st);
  }

  static void wake(StreamState& st) {
    st.readable.notify_one();
    st.writable.notify_one();
  }

  // Grants the peer more credit once half the window is free, doubling the window first when it was
  // granted again within two round trips: then the window, not the reader, limits the stream.
  void grant(StreamState& st) {
    // No updates for an ended connection or a stream whose peer can no longer send.
    if (state != State::open || st.remote_closed || st.reset || !st.in_table) return;
    // Bytes of a frame still arriving are not consumed: counting them would grant credit twice.
    std::uint64_t pending = st.window - st.buffer.size() - st.credit - st.incoming;
    if (pending < st.window / 2) return;
    auto now = Clock::now();
    if (rtt && now - st.last_grant < 2 * *rtt && st.window < max_stream_window && !st.released &&
        total_window + st.window <= settings.connection_window) {
      total_window += st.window;
      pending += st.window;
      st.window *= 2;
    }
    st.last_grant = now;
    st.credit += pending;
    queue_control(type_window_update, 0, st.id, static_cast<std::uint32_t>(pending));
    // Grants keep the round-trip sample fresh while data flows.
    if (!ping_out && now - rtt_at > rtt_refresh) send_ping(now);
  }

  // At most one ping is out at a time; its increasing id rides in the length field.
  void send_ping(Clock::time_point now) {
    ping_out.emplace(next_ping, now);
    queue_control(type_ping, flag_syn, 0, next_ping++);
  }

  // ---- the end of the connection ----

  void fail(std::optional<std::uint32_t> go_away_code, std::string text) {
    if (state != State::open) return;
    if (go_away_code) queue_control(type_go_away, 0, 0, *go_away_code);
    failure = std::move(text);
    {
      std::lock_guard lock(failure_cell->mutex);
      failure_cell->text = failure;
    }
    end(State::failed);
  }

  // Drops every close timer so no stream is reset afterwards, wakes every stream waiter so it sees
  // the new state, wakes `next` and the writer, and cancels the keep-alive wait.
  void end(State how) {
    if (state != State::open) return;
    state = how;
    for (auto& [id, st] : streams) {
      st->close_timer.reset();
      wake(*st);
    }
    blocked.clear();
    inbound_ready.notify_one();
    wake_writer();
    if (keepalive_timer) keepalive_timer->cancel();
  }

  // The owner let go: stop every loop at once, without a go-away.
  void shutdown() {
    // Clearing `accepted` drops the states never handed out; the aborts stop the loops wherever
    // they wait.
    end(State::closed);
    accepted.clear();
    reader.abort();
    writer.abort();
    keepalive.abort();
  }

  // ---- keep-alive ----

  // Waits for the timer. Returns when it expires or this connection cancels it; throws when the task is
  // aborted.
  static awaitable<void> pause(asio::steady_timer& timer) {
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));  // expired or cancelled: looked at below
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) async::detail::throw_aborted();
  }

  // Publishes its timer so a matching pong or `end` can cut a wait short; `Forget` clears that on
  // every exit, abort included. Each round waits the interval, makes sure a ping is out, then
  // waits at most the timeout for any answer.
  static awaitable<void> keepalive_loop(std::shared_ptr<Conn> self) {
    asio::steady_timer timer(self->strand);
    self->keepalive_timer = &timer;
    struct Forget {
      Conn* conn;
      ~Forget() {
        conn->keepalive_timer = nullptr;
        conn->awaiting_pong = false;
      }
    } forget{self.get()};
    for (;;) {
      timer.expires_after(self->settings.keepalive_interval);
      co_await pause(timer);
      if (self->state != State::open) co_return;
      auto answered = self->pings_answered;
      if (!self->ping_out) self->send_ping(Clock::now());  // else the ping already out must be answered
      self->awaiting_pong = true;
      timer.expires_after(self->settings.keepalive_timeout);
      co_await pause(timer);
      self->awaiting_pong = false;
      if (self->state != State::open) co_return;
      // No answer counted during the timeout: the peer is taken as gone.
      if (self->pings_answered == answered) {
        self->fail(std::nullopt, keepalive_failure);
        // A peer that stopped may have stopped reading too: nothing waits for the writer to drain.
        self->finish_writer();
        co_return;
      }
    }
  }

  // ---- stream operations, on the strand ----

  void check_writable(const StreamState& st) const {
    if (state != State::open) throw_code(asio::error::not_connected);
    if (st.reset) throw_code(asio::error::connection_reset);
    if (st.local_closed) throw_code(asio::error::broken_pipe);
  }

  // An empty buffer returns 0 without waiting. Buffered bytes are returned while the connection is
  // open, and after it ends only with `read_after_close`; 0 means FIN, reset or the connection's
  // end. Each read grants credit.
  static awaitable<std::size_t> read(std::shared_ptr<Conn> self, std::shared_ptr<StreamState> st,
                                     std::span<std::byte> into) {
    if (into.empty()) co_return 0;
    for (;;) {
      if (!st->buffer.empty() && (self->state == State::open || self->settings.read_after_close)) {
        auto n = st->buffer.pop(into);
        self->grant(*st);
        co_return n;
      }
      if (st->remote_closed || st->reset || self->state != State::open) co_return 0;
      co_await st->readable.wait();
    }
  }

  // The buffers are one run of bytes: frames are cut from it as from one contiguous buffer.
  static awaitable<void> write(std::shared_ptr<Conn> self, std::shared_ptr<StreamState> st,
                               std::span<const asio::const_buffer> data) {
    std::size_t part = 0;    // the buffer being sent
    std::size_t offset = 0;  // bytes of it already sent
    std::size_t left = asio::buffer_size(data);
    while (left > 0) {
      self->check_writable(*st);
      if (st->send_window == 0) {
        co_await st->writable.wait();
        continue;
      }
      // The check comes before a frame is added, so `out` can pass the limit by up to one frame.
      if (self->out.size() >= out_limit) {
        // `unblock_writers` notifies the stream when the writer takes the next batch.
        self->blocked.push_back(st->id);
        co_await st->writable.wait();
        continue;
      }
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>({left, self->settings.split_size, st->send_window}));
      put_header(self->out, type_data, 0, st->id, static_cast<std::uint32_t>(n));
      left -= n;
      st->send_window -= n;
      // Copies the frame's bytes across buffer boundaries, keeping `part` and `offset` for the
      // next frame.
      while (n > 0) {
        auto* from = static_cast<const std::byte*>(data[part].data()) + offset;
        auto take = std::min(n, data[part].size() - offset);
        self->out.insert(self->out.end(), from, from + take);
        n -= take;
        offset += take;
        if (offset == data[part].size()) {
          ++part;
          offset = 0;
        }
      }
      self->wake_writer();
    }
  }

  // The FIN is a zero-length window update queued in `out`, behind the stream's data. The stream
  // leaves the table when both sides are closed, else waits for the peer under the close timer.
  void send_fin(StreamState& st) {
    if (st.local_closed || st.reset || state != State::open) return;
    st.local_closed = true;
    put_header(out, type_window_update, flag_fin, st.id, 0);
    wake_writer();
    remove_if_done(st);
    if (st.in_table) arm_close_timer(st);
  }

  // A peer that never answers our FIN would keep the stream in the table for good; once the close timeout
  // has passed, the stream is reset instead.
  void arm_close_timer(StreamState& st) {
    auto it = streams.find(st.id);
    if (it == streams.end()) return;
    st.close_timer = std::make_unique<asio::steady_timer>(strand, settings.stream_close_timeout);
    // The handler holds only weak pointers, so a pending timer keeps neither the connection nor
    // the stream alive; a destroyed timer completes with an error and the handler returns.
    st.close_timer->async_wait([weak_conn = weak_from_this(), weak_st = std::weak_ptr(it->second)](
                                   boost::system::error_code ec) {
      if (ec) return;
      auto self = weak_conn.lock();
      auto target = weak_st.lock();
      if (self && target) self->close_timed_out(*target);
    });
  }

  void close_timed_out(StreamState& st) {
    if (state != State::open || !st.in_table || st.remote_closed || st.reset) return;
    // Once the reset is queued, the stream is dropped.
    put_header(out, type_window_update, flag_rst, st.id, 0);  // behind whatever the stream queued before
    wake_writer();
    st.reset = true;
    wake(st);
    remove(st);  // (destroys the timer whose handler is running: it touches nothing afterwards)
  }

  // Only queues the FIN; it does not wait for it to be sent or answered.
  static awaitable<void> close(std::shared_ptr<Conn> self, std::shared_ptr<StreamState> st) {
    self->send_fin(*st);
    co_return;
  }

  // Runs once the last handle is gone: the stream sends its FIN, drops unread bytes and credits
  // the freed space back.
  void release(StreamState& st) {
    st.released = true;
    send_fin(st);
    st.buffer.clear();
    grant(st);
  }

  // Our ids are odd and step by 2; the limit keeps `next_id + 2` within 32 bits. The SYN is a
  // zero-length window update in `out`, and the stream is returned without waiting for the relay's
  // acknowledgement.
  static awaitable<Stream> open(std::shared_ptr<Conn> self) {
    if (self->state != State::open) {
      throw Error(self->failure.empty() ? "the connection is closed" : self->failure);
    }
    if (self->remote_go_away) throw Error("the relay sent a go-away; no new streams");
    if (self->streams.size() >= self->settings.max_streams) throw Error("maximum number of streams reached");
    if (self->next_id > std::numeric_limits<std::uint32_t>::max() - 2) throw Error("stream ids exhausted");
    auto id = self->next_id;
    self->next_id += 2;
    auto st = self->add_stream(id);
    put_header(self->out, type_window_update, flag_syn, id, 0);
    self->wake_writer();
    co_return Stream(std::make_shared<Handle>(self, st));
  }

  // Hands out accepted streams in arrival order. After the end, it waits for the writer to finish,
  // then throws the failure text or returns no stream for an orderly close.
  static awaitable<std::optional<Stream>> next(std::shared_ptr<Conn> self) {
    for (;;) {
      if (!self->accepted.empty()) {
        auto st = std::move(self->accepted.front());
        self->accepted.pop_front();
        co_return Stream(std::make_shared<Handle>(self, std::move(st)));
      }
      if (self->state != State::open && self->writer_finished) {
        if (self->state == State::failed) throw Error(self->failure);
        co_return std::nullopt;
      }
      co_await self->inbound_ready.wait();
    }
  }
};

// One per stream handle; both halves of a split share it, so the stream is released only when both
// are gone. Its destructor can run on any thread, hence the post to the strand.
struct Handle {
  Handle(std::shared_ptr<Conn> c, std::shared_ptr<StreamState> s) : conn(std::move(c)), st(std::move(s)) {}
  ~Handle() {
    // Copied first, because the capture below moves `conn` out.
    auto strand = conn->strand;
    asio::post(strand, [conn = std::move(conn), st = std::move(st)] { conn->release(*st); });
  }
  std::shared_ptr<Conn> conn;
  std::shared_ptr<StreamState> st;
};

}  // namespace detail

// ---- public surface ----

namespace {
// A moved-from handle (as after `split`) reports `bad_descriptor`.
awaitable<std::size_t> read_on(const std::shared_ptr<detail::Handle>& h, std::span<std::byte> into) {
  if (!h) throw_code(asio::error::bad_descriptor);
  return detail::Conn::op(h->conn->strand, detail::Conn::read(h->conn, h->st, into));
}
awaitable<void> write_on(const std::shared_ptr<detail::Handle>& h, std::span<const asio::const_buffer> data) {
  if (!h) throw_code(asio::error::bad_descriptor);
  return detail::Conn::op(h->conn->strand, detail::Conn::write(h->conn, h->st, data));
}
awaitable<void> close_on(const std::shared_ptr<detail::Handle>& h) {
  if (!h) throw_code(asio::error::bad_descriptor);
  return detail::Conn::op(h->conn->strand, detail::Conn::close(h->conn, h->st));
}
awaitable<void> write_one(const std::shared_ptr<detail::Handle>& h, std::span<const std::byte> data) {
  // (a coroutine: the buffer description must live as long as the write)
  asio::const_buffer one(data.data(), data.size());
  co_await write_on(h, std::span(&one, 1));
}
}  // namespace

// 0 for a stream without a handle.
std::uint32_t Stream::id() const { return handle_ ? handle_->st->id : 0; }
awaitable<std::size_t> Stream::read_some(std::span<std::byte> buffer) { return read_on(handle_, buffer); }
awaitable<void> Stream::write_all(std::span<const std::byte> data) { return write_one(handle_, data); }
awaitable<void> Stream::write_all(std::span<const asio::const_buffer> data) { return write_on(handle_, data); }
awaitable<void> Stream::close() { return close_on(handle_); }

// Both halves share the one handle; this stream is left without one.
std::pair<ReadHalf, WriteHalf> Stream::split() && {
  ReadHalf r;
  WriteHalf w;
  r.handle_ = handle_;
  w.handle_ = std::move(handle_);
  return {std::move(r), std::move(w)};
}

awaitable<std::size_t> ReadHalf::read_some(std::span<std::byte> buffer) { return read_on(handle_, buffer); }
awaitable<void> WriteHalf::write_all(std::span<const std::byte> data) { return write_one(handle_, data); }
awaitable<void> WriteHalf::write_all(std::span<const asio::const_buffer> data) { return write_on(handle_, data); }
awaitable<void> WriteHalf::close() { return close_on(handle_); }

// Each connection made this way gets a new strand of its own.
Connection::Connection(const asio::any_io_executor& executor, std::unique_ptr<Transport> transport,
                       Settings settings)
    : Connection(ShareStrand{}, asio::any_io_executor(asio::make_strand(executor)), std::move(transport), settings) {}

// The given executor is used as is when it already is a strand of this type, else wrapped in a new
// one. `start` is posted so the loops begin on the strand once `conn_` is fully owned.
Connection::Connection(ShareStrand, const asio::any_io_executor& strand, std::unique_ptr<Transport> transport,
                       Settings settings)
    : conn_(std::make_shared<detail::Conn>(
          strand.target<asio::strand<asio::any_io_executor>>() ? strand
                                                               : asio::any_io_executor(asio::make_strand(strand)),
          std::move(transport), settings)) {
  asio::post(conn_->strand, [c = conn_] { c->start(); });
}

asio::any_io_executor Connection::executor() const { return conn_->strand; }

// A moved-from connection has no `conn_` and does nothing; otherwise the shutdown runs later on
// the strand.
Connection::~Connection() {
  if (!conn_) return;
  auto strand = conn_->strand;
  asio::post(strand, [c = std::move(conn_)] { c->shutdown(); });
}

awaitable<Stream> Connection::open_stream() { return conn_->on_strand(detail::Conn::open(conn_)); }

awaitable<std::optional<Stream>> Connection::next_inbound() { return conn_->on_strand(detail::Conn::next(conn_)); }

// The cause shares the failure cell and keeps it alive beyond the connection.
FailureCause Connection::failure_cause() const { return FailureCause(conn_->failure_cell); }

// No text when there is no cell or nothing has failed yet.
std::optional<std::string> FailureCause::get() const {
  if (!cell_) return std::nullopt;
  std::lock_guard lock(cell_->mutex);
  return cell_->text;
}

}  // namespace wardend::tunnel::yamux
