/*
 * Two DuplexPipe ends share one PipeShared holding two rings. An end reads dirs[in_] and writes
 * dirs[1 - in_], so end 0 writes what end 1 reads. Each ring is a circular buffer tracked by head
 * and size, and every access holds the shared mutex. A side that made progress wakes the other
 * side's parked cell, taken with exchange so it is woken once. Data moves by copy (try_write_some,
 * try_read_some) or in place (writable then commit, readable then consume).
 */
#include "base/async/pipe.hpp"

#include <algorithm>
#include <cstring>

namespace wardend::async {

namespace detail {

std::size_t PipeDirection::put(asio::const_buffer b) {
  std::size_t cap = ring.size();
  // n is clipped to the free room, so a write into a full ring stores 0 bytes.
  std::size_t n = std::min(b.size(), cap - size);
  auto* src = static_cast<const char*>(b.data());
  std::size_t tail = (head + size) % cap;
  // With cap 8, head 4, size 2 and 5 bytes to write, n is 5, tail is 6, first is 2 bytes at 6..7,
  // and the other 3 go to 0..2.
  std::size_t first = std::min(n, cap - tail);
  std::memcpy(ring.data() + tail, src, first);
  std::memcpy(ring.data(), src + first, n - first);
  size += n;
  return n;
}

std::size_t PipeDirection::get(asio::mutable_buffer b) {
  std::size_t cap = ring.size();
  std::size_t n = std::min(b.size(), size);
  auto* dst = static_cast<char*>(b.data());
  // Mirrors put: up to the end of the ring first, then the wrapped rest from index 0.
  std::size_t first = std::min(n, cap - head);
  std::memcpy(dst, ring.data() + head, first);
  std::memcpy(dst + first, ring.data(), n - first);
  head = (head + n) % cap;
  size -= n;
  // (the head is not moved back to the start when the ring empties: an end filling the room in place holds a
  // pointer to it)
  return n;
}

asio::const_buffer PipeDirection::readable() const {
  // Only the contiguous part up to the ring's end; once it is consumed, a second call returns the
  // wrapped rest.
  return {ring.data() + head, std::min(size, ring.size() - head)};
}

asio::mutable_buffer PipeDirection::writable() {
  std::size_t cap = ring.size();
  std::size_t tail = (head + size) % cap;
  std::size_t room = cap - size;
  // With cap 8, head 2 and size 3, tail is 5 and room is 5, but only 3 bytes (5..7) are returned;
  // the 2 bytes at 0..1 follow after a commit.
  return {ring.data() + tail, std::min(room, cap - tail)};
}

}  // namespace detail

std::pair<DuplexPipe, DuplexPipe> DuplexPipe::make(const asio::any_io_executor& ex, std::size_t capacity) {
  auto shared = std::make_shared<detail::PipeShared>(capacity == 0 ? 1 : capacity);
  return {DuplexPipe(ex, shared, 0), DuplexPipe(ex, shared, 1)};
}

DuplexPipe& DuplexPipe::operator=(DuplexPipe&& other) noexcept {
  if (this != &other) {
    // Closes the end this object held before taking over the other's, so the old peer sees it go.
    close();
    ex_ = std::move(other.ex_);
    shared_ = std::move(other.shared_);
    in_ = other.in_;
  }
  return *this;
}

void DuplexPipe::shutdown_write() {
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  auto& out = shared_->dirs[1 - in_];
  out.eof = true;
  // Wakes a parked reader so it finds eof instead of sleeping on.
  if (out.reader_wait) std::exchange(out.reader_wait, nullptr)->wake();
}

std::size_t DuplexPipe::try_write_some(asio::const_buffer data, error_code& ec) {
  ec = {};
  if (!shared_) {
    ec = asio::error::bad_descriptor;
    return 0;
  }
  std::lock_guard lock(shared_->mutex);
  auto& out = shared_->dirs[1 - in_];
  // Writing after shutdown_write, or after the peer closed, fails with broken_pipe.
  if (out.reader_gone || out.eof) {
    ec = asio::error::broken_pipe;
    return 0;
  }
  std::size_t n = out.put(data);
  if (n > 0 && out.reader_wait) std::exchange(out.reader_wait, nullptr)->wake();
  return n;
}

std::size_t DuplexPipe::try_read_some(asio::mutable_buffer into, error_code& ec) {
  ec = {};
  if (!shared_) {
    ec = asio::error::bad_descriptor;
    return 0;
  }
  std::lock_guard lock(shared_->mutex);
  auto& in = shared_->dirs[in_];
  std::size_t n = in.get(into);
  if (n > 0) {
    if (in.writer_wait) std::exchange(in.writer_wait, nullptr)->wake();
  } else if (in.eof && into.size() > 0) {
    ec = asio::error::eof;
  }
  return n;
}

asio::const_buffer DuplexPipe::readable(error_code& ec) const {
  ec = {};
  if (!shared_) {
    ec = asio::error::bad_descriptor;
    return {};
  }
  std::lock_guard lock(shared_->mutex);
  auto& in = shared_->dirs[in_];
  if (in.size == 0 && in.eof) ec = asio::error::eof;
  return in.readable();
}

void DuplexPipe::consume(std::size_t n) {
  if (!shared_ || n == 0) return;
  std::lock_guard lock(shared_->mutex);
  auto& in = shared_->dirs[in_];
  // Clamped to the contiguous readable span, as readable returned it.
  n = std::min(n, in.readable().size());
  in.head = (in.head + n) % in.ring.size();
  in.size -= n;
  if (in.writer_wait) std::exchange(in.writer_wait, nullptr)->wake();
}

asio::mutable_buffer DuplexPipe::writable(error_code& ec) {
  ec = {};
  if (!shared_) {
    ec = asio::error::bad_descriptor;
    return {};
  }
  std::lock_guard lock(shared_->mutex);
  auto& out = shared_->dirs[1 - in_];
  if (out.reader_gone || out.eof) {
    ec = asio::error::broken_pipe;
    return {};
  }
  return out.writable();
}

void DuplexPipe::commit(std::size_t n) {
  if (!shared_ || n == 0) return;
  std::lock_guard lock(shared_->mutex);
  auto& out = shared_->dirs[1 - in_];
  if (out.reader_gone || out.eof) return;  // nobody will read it
  n = std::min(n, out.writable().size());
  out.size += n;
  if (out.reader_wait) std::exchange(out.reader_wait, nullptr)->wake();
}

void DuplexPipe::close() {
  if (!shared_) return;
  shutdown_write();
  std::lock_guard lock(shared_->mutex);
  auto& in = shared_->dirs[in_];
  in.reader_gone = true;
  // Unread data is dropped; reader_gone makes later commits no-ops, so resetting head here cannot
  // move data under an in-place writer.
  in.size = 0;
  in.head = 0;
  if (in.writer_wait) std::exchange(in.writer_wait, nullptr)->wake();
  if (in.reader_wait) std::exchange(in.reader_wait, nullptr)->abandon();
}

}  // namespace wardend::async
