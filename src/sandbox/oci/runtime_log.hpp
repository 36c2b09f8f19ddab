// A created container's output: what "runtime.log" keeps of it, and the one drain that reads the output of
// every container.
//
// Ownership: a `RuntimeLog` owns the open log file. `drain_output` takes the read end of a container's output
// pipe and its log; the drain owns both from then on and closes them once every writer of the pipe has gone
// (the container's processes are gone: the delete of a teardown kills them). The drain itself is one thread
// for the whole process, started by the first container and never stopped; between containers it holds only
// its epoll and "/dev/null" descriptors. Being a thread, it is on neither the worker pool nor the relay's lane,
// and keeps no io_context running. Up to the cap it copies what it reads into the log; past it, it splices the
// pipe's pages into "/dev/null", so that a workload flooding its output costs the daemon no copy.
#pragma once

#include <cstddef>
#include <memory>

namespace wardend::sandbox::oci {

// The first `cap` bytes of a container's output, then one line saying the rest was dropped. A write that fails
// ends the log (the disk is full, most likely); the output is still read.
class RuntimeLog {
 public:
  RuntimeLog(int fd, std::size_t cap) : fd_(fd), cap_(cap) {}
  RuntimeLog(const RuntimeLog&) = delete;
  RuntimeLog& operator=(const RuntimeLog&) = delete;
  ~RuntimeLog() { close(); }

  void take(const char* data, std::size_t n);
  // Nothing more goes into the log: the cap was passed or a write failed.
  bool ended() const { return fd_ < 0; }

 private:
  bool write_all(const char* data, std::size_t n);
  void close();

  int fd_;
  std::size_t cap_;
  std::size_t written_ = 0;
};

// Hands the read end of a created container's output pipe and its log over to the drain (see above), which
// reads the pipe until every writer has gone. Throws std::system_error when the drain cannot be started or
// cannot take the pipe; both are closed then too.
void drain_output(int pipe_fd, std::unique_ptr<RuntimeLog> log);

}  // namespace wardend::sandbox::oci
