// A capturing lambda inside a co_await whose argument list wraps onto the next line (rule 5), as the tree wraps
// long calls: check-coroutine-forms must refuse this file as it refuses the same call on one line.
awaitable<void> copy_tree(std::filesystem::path from, std::filesystem::path to) {
  co_await async::run_blocking(
      [from, to] { copy(from, to); });
}
