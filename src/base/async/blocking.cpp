/*
 * Grows threads on demand: submit queues a job and either wakes an idle worker or starts a new
 * thread while threads_ is below limit_. A worker that stays idle for keep_idle_ cannot join
 * itself, so it moves its own std::thread into finished_ for the next submit or the destructor to
 * join. One mutex guards the queue and all counters; wake_ rouses idle workers, and changed_ tells
 * waiters that a job ended or a thread left.
 */
#include "base/async/blocking.hpp"

namespace wardend::async {

BlockingPool::BlockingPool(std::size_t limit, std::chrono::milliseconds keep_idle)
    : limit_(limit == 0 ? 1 : limit), keep_idle_(keep_idle) {}

BlockingPool::~BlockingPool() {
  std::list<std::thread> workers;
  {
    std::unique_lock lock(mutex_);
    // Drains the queue before stopping_ is set, so every job already queued still runs.
    changed_.wait(lock, [this] { return jobs_.empty(); });
    stopping_ = true;
    wake_.notify_all();
    changed_.wait(lock, [this] { return threads_ == 0; });
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  // Threads that timed out earlier sit in finished_, not workers_, and are joined here.
  reap_finished();
}

BlockingPool& BlockingPool::shared() {
  // Never destroyed: a job whose awaiter gave up may still be finishing while the process exits.
  static auto* pool = new BlockingPool();
  return *pool;
}

void BlockingPool::submit(std::function<void()> job) {
  reap_finished();
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  // With two idle workers and now one queued job, a wake suffices. With no idle worker and
  // threads_ below limit_, a thread is started. Otherwise the job waits for a busy worker to come
  // back to the queue.
  if (jobs_.size() <= idle_) {
    wake_.notify_one();
  } else if (threads_ < limit_) {
    ++threads_;
    // The list node exists before the thread starts, so the iterator it is given is valid; list
    // iterators also survive inserts and erases of other nodes.
    workers_.emplace_front();
    auto self = workers_.begin();
    *self = std::thread([this, self] { worker(self); });
  }
}

void BlockingPool::reap_finished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mutex_);
    done.swap(finished_);
  }
  for (auto& t : done) t.join();
}

void BlockingPool::wait_idle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return jobs_.empty() && running_ == 0; });
}

std::size_t BlockingPool::wait_idle_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [this] { return jobs_.empty() && running_ == 0; });
  return jobs_.size() + running_;
}

std::size_t BlockingPool::threads() {
  std::lock_guard lock(mutex_);
  return threads_;
}

void BlockingPool::worker(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (jobs_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = wake_.wait_for(lock, keep_idle_, [this] { return !jobs_.empty() || stopping_; });
      --idle_;
      if (!woke) {
        // Idle too long: let this thread go; the next submit (or the destructor) joins it.
        finished_.push_back(std::move(*self));
        workers_.erase(self);
        break;
      }
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    ++running_;
    lock.unlock();
    job();
    // Destroys the job's captures before the mutex is taken again, so a destructor that calls back
    // into the pool cannot block on it.
    job = nullptr;
    lock.lock();
    --running_;
    changed_.notify_all();
  }
  --threads_;
  changed_.notify_all();
}

}  // namespace wardend::async
