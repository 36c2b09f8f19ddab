// Runs a program as a child of the test with its standard output and error captured.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace wardend::testing {

struct Finished {
  int exit_code = -1;  // -1 when a signal ended it
  int signal = 0;
  std::string out;
  std::string err;
};

struct Started {
  // Leave a descriptor without close-on-exec open in the child (to prove that it is not passed on).
  bool leak_descriptor = false;
  // Start the child with SIGPIPE ignored and these signals blocked, as a daemon's child might be.
  bool hostile_signal_state = false;
};

class RunningBinary {
 public:
  RunningBinary(const std::vector<std::string>& argv, Started how = {});
  RunningBinary(const RunningBinary&) = delete;
  RunningBinary& operator=(const RunningBinary&) = delete;
  ~RunningBinary();

  pid_t pid() const { return pid_; }
  // Reads both outputs to their end and reaps the child.
  Finished finish();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

inline Finished run_binary(const std::vector<std::string>& argv, Started how = {}) {
  return RunningBinary(argv, how).finish();
}

}  // namespace wardend::testing
