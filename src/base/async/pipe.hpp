// DuplexPipe: an in-memory, bounded byte pipe between two ends, each an Asio async stream
// (async_read_some / async_write_some with any completion token), e.g. to join a WebSocket to a multiplexer.
// Each direction buffers at most `capacity` bytes; a writer waits while its direction is full.
// `shutdown_write` ends this end's sending: the other end reads what is buffered, then end of file.
// Releasing or closing an end does that and also makes the other end's writes fail with broken_pipe.
// Operations honour cancellation (operation_aborted). One read and one write may be pending per end.
#pragma once

#include "base/async/wait.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace wardend::async {

namespace detail {

// One direction of a pipe: a ring buffer with its reader and writer wake-ups.
struct PipeDirection {
  explicit PipeDirection(std::size_t capacity) : ring(capacity) {}
  std::vector<char> ring;
  std::size_t head = 0;  // first buffered byte
  std::size_t size = 0;
  bool eof = false;           // the writer has finished
  bool reader_gone = false;   // the reader has closed
  std::shared_ptr<WaitCell> reader_wait;
  std::shared_ptr<WaitCell> writer_wait;

  std::size_t put(asio::const_buffer b);
  std::size_t get(asio::mutable_buffer b);
  // The first contiguous piece of the buffered bytes, and of the free room after them.
  asio::const_buffer readable() const;
  asio::mutable_buffer writable();
};

struct PipeShared {
  explicit PipeShared(std::size_t capacity) : dirs{PipeDirection(capacity), PipeDirection(capacity)} {}
  std::mutex mutex;
  PipeDirection dirs[2];
};

}  // namespace detail

class DuplexPipe {
 public:
  using executor_type = asio::any_io_executor;

  static std::pair<DuplexPipe, DuplexPipe> make(const asio::any_io_executor& ex, std::size_t capacity = 256 * 1024);

  DuplexPipe(DuplexPipe&&) noexcept = default;
  DuplexPipe& operator=(DuplexPipe&& other) noexcept;
  ~DuplexPipe() { close(); }

  executor_type get_executor() const { return ex_; }

  void shutdown_write();
  void close();

  // Without waiting: as many bytes as fit now (0 when the direction is full); broken_pipe once the other end
  // is gone or this end shut its writing down. Wakes a reader waiting on the other end.
  std::size_t try_write_some(asio::const_buffer data, error_code& ec);
  // Without waiting: the bytes buffered now, up to the buffer's size (0 when none); eof once the other end
  // has finished and everything is read. Wakes a writer waiting on the other end.
  std::size_t try_read_some(asio::mutable_buffer into, error_code& ec);

  // In-place access, for an end served from or into another buffer (a WebSocket's): no copy through a
  // buffer of the caller's. One piece is contiguous; the ring may hold or have room for more past its end.
  //
  // `readable`: the buffered bytes this end may read now (empty when none; eof once the other end has
  // finished and everything is read). They stay valid and unchanged until `consume`, which frees them and
  // wakes a writer waiting on the other end.
  asio::const_buffer readable(error_code& ec) const;
  void consume(std::size_t n);
  // `writable`: room this end may fill now (empty when full; broken_pipe once the other end is gone or this
  // end shut its writing down). Nobody else writes there until `commit`, which hands the first `n` bytes to
  // the reader and wakes it; room not committed is given back.
  asio::mutable_buffer writable(error_code& ec);
  void commit(std::size_t n);
  // Wait until `readable` / `writable` has something to give (or an error to tell).
  template <class Token>
  auto async_wait_readable(Token&& token) {
    return asio::async_compose<Token, void(error_code, std::size_t)>(
        Op<asio::mutable_buffer, true>(shared_, &shared_->dirs[in_], asio::mutable_buffer(), true), token, ex_);
  }
  template <class Token>
  auto async_wait_writable(Token&& token) {
    return asio::async_compose<Token, void(error_code, std::size_t)>(
        Op<asio::const_buffer, false>(shared_, &shared_->dirs[1 - in_], asio::const_buffer(), true), token, ex_);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(error_code, std::size_t)>(
        Op<MutableBuffers, true>(shared_, &shared_->dirs[in_], buffers), token, ex_);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(error_code, std::size_t)>(
        Op<ConstBuffers, false>(shared_, &shared_->dirs[1 - in_], buffers), token, ex_);
  }

 private:
  DuplexPipe(asio::any_io_executor ex, std::shared_ptr<detail::PipeShared> shared, int in)
      : ex_(std::move(ex)), shared_(std::move(shared)), in_(in) {}

  // One read (IsRead) or write attempt, parked on the direction's wake-up until it can make progress.
  template <class Buffers, bool IsRead>
  struct Op {
    Op(std::shared_ptr<detail::PipeShared> s, detail::PipeDirection* d, const Buffers& b, bool wait_only = false)
        : shared(std::move(s)), dir(d), buffers(b), wait_only(wait_only) {}
    std::shared_ptr<detail::PipeShared> shared;
    detail::PipeDirection* dir;
    Buffers buffers;
    bool wait_only;  // moves no bytes: completes once the direction can make progress
    bool started = false;
    bool done = false;
    error_code result;
    std::size_t transferred = 0;

    template <class Self>
    void operator()(Self& self, error_code wait_error = {}) {
      if (wait_error) return self.complete(wait_error, 0);
      if (!done) attempt();
      if (done) {
        if (!started) {
          started = true;
          return asio::post(std::move(self));  // never complete inside the initiating call
        }
        return self.complete(result, transferred);
      }
      started = true;
      auto cell = detail::WaitCell::make();
      {
        std::lock_guard lock(shared->mutex);
        // Re-check under the lock: progress may have become possible since the attempt.
        if (IsRead ? (dir->size > 0 || dir->eof) : (dir->size < dir->ring.size() || dir->reader_gone)) {
          cell->wake();
        }
        (IsRead ? dir->reader_wait : dir->writer_wait) = cell;
      }
      cell->async_wait(std::move(self));
    }

    void attempt() {
      std::lock_guard lock(shared->mutex);
      if (wait_only) {
        if constexpr (IsRead) {
          done = dir->size > 0 || dir->eof;
          if (dir->size == 0 && dir->eof) result = asio::error::eof;
        } else {
          done = dir->size < dir->ring.size() || dir->reader_gone || dir->eof;
          if (dir->reader_gone || dir->eof) result = asio::error::broken_pipe;
        }
        return;
      }
      if (asio::buffer_size(buffers) == 0) {
        done = true;
        return;
      }
      if constexpr (IsRead) {
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
          std::size_t n = dir->get(*it);
          transferred += n;
          if (n < it->size()) break;
        }
        if (transferred > 0) {
          done = true;
          if (dir->writer_wait) std::exchange(dir->writer_wait, nullptr)->wake();
        } else if (dir->eof) {
          done = true;
          result = asio::error::eof;
        }
      } else {
        if (dir->reader_gone || dir->eof) {
          done = true;
          result = asio::error::broken_pipe;
          return;
        }
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
          std::size_t n = dir->put(*it);
          transferred += n;
          if (n < it->size()) break;
        }
        if (transferred > 0) {
          done = true;
          if (dir->reader_wait) std::exchange(dir->reader_wait, nullptr)->wake();
        }
      }
    }
  };

  asio::any_io_executor ex_;
  std::shared_ptr<detail::PipeShared> shared_;
  int in_ = 0;  // index of the direction this end reads
};

}  // namespace wardend::async
