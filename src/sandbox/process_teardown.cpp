#include "sandbox/process_teardown.hpp"

#include <poll.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "sandbox/process.hpp"

namespace wardend::sandbox {

namespace {

using Look = process::Adopted::Look;

// The view of the processes below this one through /proc; what it holds is let go when it goes.
class HostView final : public TeardownView {
 public:
  std::vector<pid_t> children() override { return process::unspawned_children(); }
  std::vector<pid_t> tree() override { return process::unspawned_tree(); }
  Looked take(pid_t pid, const std::vector<std::string>& entries) override {
    Looked looked;
    auto [look, adopted] = process::Adopted::take(pid, entries, &looked.empty_at, &looked.which);
    looked.look = look;
    if (adopted) held_.insert_or_assign(pid, std::move(*adopted));
    if (look == Look::unsure || look == Look::empty) {
      if (auto stat = process::stat_of(pid)) looked.start = stat->start;
    }
    return looked;
  }
  void kill(pid_t pid) override {
    if (auto it = held_.find(pid); it != held_.end()) it->second.kill();
  }
  bool ended(pid_t pid) override {
    auto it = held_.find(pid);
    if (it == held_.end()) return true;
    if (!it->second.ended()) return false;
    held_.erase(it);
    return true;
  }
  Clock::time_point now() override { return Clock::now(); }
  void pause(std::chrono::milliseconds length) override { ::poll(nullptr, 0, static_cast<int>(length.count())); }

 private:
  std::map<pid_t, process::Adopted> held_;
};

bool any_at(const std::vector<std::vector<pid_t>>& lists, std::size_t i) { return i < lists.size() && !lists[i].empty(); }

}  // namespace

bool Unended::none() const {
  for (std::size_t i = 0; i < std::max({running.size(), unread.size(), handed.size(), unreached.size()}); ++i) {
    if (any_at(running, i) || any_at(unread, i) || any_at(handed, i) || any_at(unreached, i)) return false;
  }
  return true;
}

std::vector<Marked> Unended::kept(const std::vector<Marked>& marks) const {
  std::vector<Marked> out;
  for (std::size_t i = 0; i < marks.size(); ++i) {
    if (any_at(running, i) || any_at(unread, i) || any_at(handed, i) || any_at(unreached, i)) out.push_back(marks[i]);
  }
  return out;
}

Unended end_marked(TeardownView& view, const std::vector<Marked>& marks, std::chrono::milliseconds limit) {
  using Clock = TeardownView::Clock;
  const std::vector<std::vector<pid_t>> none(marks.size());
  Unended left{none, none, none, none};
  if (marks.empty()) return left;
  std::vector<std::string> entries;
  for (const auto& mark : marks) entries.push_back(fmt::format("{}={}", workspace_token_variable, mark.token));
  const auto deadline = view.now() + limit;
  // The last round (begun as the limit passes, or just before) gets a tenth of the limit more for its looks, and no
  // more: one round over thousands of processes takes seconds.
  const auto looks_end = deadline + limit / 10;
  std::map<pid_t, std::size_t> killed;  // killed, not yet seen to end: the index of the token each carried
  // Rounds over the children lists while they find something (each end hands its own children over, and the
  // next round looks for them); but those lists can pass a child over while others leave them, another
  // teardown's included, so only a round over the whole tree below them says that nothing with a mark is left.
  bool whole_tree = false;
  // How long a round that found nothing new waits before the next: doubled each time, up to `longest_pause`, so
  // that a process stuck in the kernel does not have the tree walked flat out until the limit.
  constexpr std::chrono::milliseconds first_pause{10}, longest_pause{200};
  auto pause = first_pause;
  // Per pid, where its environment was first seen empty, and when: found empty at the same place a pause later,
  // it is empty (`env -i`), not being laid out by an exec.
  std::map<pid_t, std::pair<unsigned long long, Clock::time_point>> empty_since;
  for (;;) {
    bool found = false;
    // Running, but with no environment to read just now (between two programs, on its way out): looked at again.
    // Per pid, the tokens it could carry.
    std::map<pid_t, std::vector<std::size_t>> unsure;
    // What this round listed but had no time left to look at.
    std::vector<pid_t> unreached;
    std::set<pid_t> killed_now;  // killed in this round: each may have started more since the listing
    const std::vector<pid_t> listed = whole_tree ? view.tree() : view.children();
    for (pid_t pid : listed) {
      // Killed already: a process that does not end (stuck in the kernel, frozen) must not keep the rounds from
      // what lies below it.
      if (killed.contains(pid)) continue;
      if (!unreached.empty() || view.now() >= looks_end) {
        unreached.push_back(pid);
        continue;
      }
      const Looked looked = view.take(pid, entries);
      if (looked.look == Look::carries) {
        view.kill(pid);
        killed.emplace(pid, std::min(looked.which, marks.size() - 1));
        killed_now.insert(pid);
        found = true;
        continue;
      }
      bool in_doubt = looked.look == Look::unsure;
      if (looked.look == Look::empty) {
        const auto now = view.now();
        auto [seen, first] = empty_since.try_emplace(pid, looked.empty_at, now);
        if (!first && seen->second.first != looked.empty_at) seen->second = {looked.empty_at, now};
        in_doubt = now - seen->second.second < first_pause;
      }
      if (!in_doubt) continue;
      // A token reaches only what its instance's keeper started: nothing that started before that keeper.
      std::vector<std::size_t> could;
      for (std::size_t i = 0; i < marks.size(); ++i) {
        if (!looked.start || marks[i].born == 0 || marks[i].born <= *looked.start) could.push_back(i);
      }
      if (!could.empty()) unsure.emplace(pid, std::move(could));
    }
    // The kills land: those that end hand their children over to the next round. One that has not ended by
    // the end of the pause is looked past, and waited for again after the next round. A round over the whole tree
    // listed the children of one killed before it (a killed process starts nothing more); those of one it killed
    // itself, or of any when it listed only the children, no look has seen yet.
    std::map<pid_t, std::size_t> unseen_below;
    const auto landed = std::min(deadline, view.now() + first_pause);
    for (;;) {
      std::erase_if(killed, [&](const auto& held) {
        if (!view.ended(held.first)) return false;
        if (!whole_tree || killed_now.contains(held.first)) unseen_below.insert(held);
        return true;
      });
      if (killed.empty() || view.now() >= landed) break;
      view.pause(std::chrono::milliseconds(1));
    }
    if (!found && killed.empty() && unsure.empty() && unreached.empty()) {
      if (whole_tree) return left;
      whole_tree = true;
      continue;
    }
    if (view.now() >= deadline) {
      for (const auto& [pid, which] : killed) left.running[which].push_back(pid);
      for (const auto& [pid, could] : unsure) {
        for (std::size_t i : could) left.unread[i].push_back(pid);
      }
      for (const auto& [pid, which] : unseen_below) left.handed[which].push_back(pid);
      for (auto& pids : left.unreached) pids = unreached;
      return left;
    }
    if (found) {
      whole_tree = !unsure.empty();
      pause = first_pause;
      continue;
    }
    // Nothing new: what is left is in doubt, or killed and not ended yet. The next look is over the whole tree.
    whole_tree = true;
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - view.now());
    view.pause(std::clamp(rest, std::chrono::milliseconds(0), pause));
    pause = std::min(pause * 2, longest_pause);
  }
}

std::unique_ptr<TeardownView> host_teardown_view() { return std::make_unique<HostView>(); }

}  // namespace wardend::sandbox
