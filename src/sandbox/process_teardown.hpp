// The process tier's search for what carries a workspace's tokens below the daemon once a keeper no longer holds
// it (a keeper killed from outside, or one the daemon killed because it could not end its tree), and the kills.
// The rounds and what they decide from each look are here; what they see of the processes comes through a
// `TeardownView`, the host's (`host_teardown_view`, which reads /proc) or one a test scripts.
//
// Ownership: the view holds every process a look found carrying a token (by a pidfd) until it is seen to end or
// the view goes; `end_marked` owns nothing past its return.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/process.hpp"

namespace wardend::sandbox {

// One token a teardown ends what carries, and when the keeper of its instance started (clock ticks after boot, as
// /proc/<pid>/stat tells): nothing that started before that keeper can descend from the instance. 0: not known.
struct Marked {
  std::string token;
  std::uint64_t born = 0;
  friend bool operator==(const Marked&, const Marked&) = default;
};

// What one look at a process found.
struct Looked {
  process::Adopted::Look look = process::Adopted::Look::lacks;
  std::size_t which = 0;               // with `carries`: the index of the entry it carries
  unsigned long long empty_at = 0;     // with `empty`: where its environment starts and ends
  std::optional<std::uint64_t> start;  // with `unsure` and `empty`: when it started, where that could be read
};

class TeardownView {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~TeardownView() = default;
  // The processes the daemon did not spawn among its children (cheap, not whole), and those and all below them.
  virtual std::vector<pid_t> children() = 0;
  virtual std::vector<pid_t> tree() = 0;
  // Looks at `pid` for one of `entries` ("NAME=value"); one found carrying it is held from then on.
  virtual Looked take(pid_t pid, const std::vector<std::string>& entries) = 0;
  virtual void kill(pid_t pid) = 0;   // SIGKILL to one held
  virtual bool ended(pid_t pid) = 0;  // whether one held has ended; it is let go then
  virtual Clock::time_point now() = 0;
  virtual void pause(std::chrono::milliseconds length) = 0;
};

// What a teardown could not end or rule out, per token in the order given: the processes carrying it that it killed
// and that still run after SIGKILL; the running processes it could not read (no environment to read at any look till
// the limit) that started no earlier than that token's keeper, so that they may be that instance's; the processes
// carrying it that were killed and ended as the limit passed, whose children (handed over at their end) no look has
// seen; and the processes the last round listed but had no time left to look at (under every token).
struct Unended {
  std::vector<std::vector<pid_t>> running;
  std::vector<std::vector<pid_t>> unread;
  std::vector<std::vector<pid_t>> handed;
  std::vector<std::vector<pid_t>> unreached;
  bool none() const;
  // The tokens with something left, and every pid named.
  std::vector<Marked> kept(const std::vector<Marked>& marks) const;
};

// Kills every process the view shows whose environment holds one of the tokens' entries (under
// `workspace_token_variable`), round after round (each end hands its own children over), until a look at the whole
// tree finds none left and none in doubt, or `limit` has passed (a round's looks end a tenth of it later at the
// most). A process a look
// could not read is looked at again until then; one that started before every keeper of the tokens it could carry is
// not in doubt, as it cannot carry them. Only that last, whole look makes the result empty: when the limit ends the
// rounds first, what was not looked at since counts (`Unended`). Blocks; other teardowns may run beside it (each
// sees every process, whoever else looks).
Unended end_marked(TeardownView& view, const std::vector<Marked>& marks, std::chrono::milliseconds limit);

// The view of the processes below this one, from /proc.
std::unique_ptr<TeardownView> host_teardown_view();

}  // namespace wardend::sandbox
