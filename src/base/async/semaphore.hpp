// A counting semaphore shared by copies of its handle. Permits are RAII values: a permit gives itself
// back when released, from any thread. `acquire` waits in line; `try_acquire` never waits.
#pragma once

#include "base/async/wait.hpp"

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace wardend::async {

class Semaphore {
  struct State;

 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    ~Permit() { release(); }

    void release();
    explicit operator bool() const { return state_ != nullptr; }

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  explicit Semaphore(std::size_t permits);

  std::optional<Permit> try_acquire();
  awaitable<Permit> acquire();  // throws operation_aborted when cancelled, holding nothing
  std::size_t available() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace wardend::async
