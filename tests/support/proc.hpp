// Observing other processes from tests through /proc.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace wardend::testing {

// A process is gone for good once /proc no longer lists it, or lists it as a zombie (in a container
// whose PID 1 does not reap, orphans stay zombies; they can no longer run either way).
inline bool is_dead(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Waits, up to a generous bound and never asserting on time, for a process to be dead.
inline bool becomes_dead(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    if (is_dead(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace wardend::testing
